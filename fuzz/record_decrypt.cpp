// Decrypt on its own: any body (sequence field and sealed bytes) opens or is
// refused; a refused body leaves the receive counter where it was.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = murl::fuzz::clientSession();
  const uint64_t before = size > 0 ? data[0] : 0;
  session->restoreSequenceNumbers(before, 0);
  auto opened = session->Decrypt(std::span<const uint8_t>(data, size));
  if (!opened && session->readSeq() != before) std::abort();
  return 0;
}
