// Bootstrap file reader: any bytes give a record or an error, never a crash;
// whatever it accepts encodes and reads back to the same text.
#include "custody/bootstrap_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = murl::custody::DecodeBootstrap(text);
  if (!record) return 0;
  const auto encoded = murl::custody::EncodeBootstrap(*record);
  auto again = murl::custody::DecodeBootstrap(encoded.view());
  if (!again || murl::custody::EncodeBootstrap(*again) != encoded) std::abort();
  return 0;
}
