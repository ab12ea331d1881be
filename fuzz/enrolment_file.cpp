// Enrolment file reader: any bytes give a record or an error, never a crash;
// whatever it accepts encodes and reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "derive/enrolment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = murl::derive::decodeEnrolment(text);
  if (!record) return 0;
  auto encoded = murl::derive::encodeEnrolment(*record);
  if (!encoded) std::abort();
  auto again = murl::derive::decodeEnrolment(encoded->view());
  if (!again) std::abort();
  auto twice = murl::derive::encodeEnrolment(*again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
