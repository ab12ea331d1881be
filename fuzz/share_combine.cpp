// Share rebuild: any set of shares (first byte = count, then equal slices)
// gives bytes or an error, never a crash or a read out of bounds.
#include <cstdint>
#include <vector>

#include "custody/shamir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 16;
  const size_t rest = size - 1;
  if (count == 0) return 0;
  std::vector<murl::SecretBytes> parts;
  const size_t each = rest / count;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + 1 + i * each;
    // The last share takes the remainder, so lengths may differ.
    const size_t len = i + 1 == count ? rest - i * each : each;
    parts.emplace_back(p, p + len);
  }
  (void)murl::custody::shamir::Combine(parts);
  return 0;
}
