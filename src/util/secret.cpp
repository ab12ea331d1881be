#include "util/secret.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

namespace murl {

void secureWipe(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void lockMemory(const void* p, size_t n) noexcept {
  // mlock rounds to whole pages itself; EPERM and ENOMEM are expected where
  // the limit is low and leave the memory as it was.
  if (p != nullptr && n > 0) (void)::mlock(p, n);
}

void unlockMemory(const void* p, size_t n) noexcept {
  if (p != nullptr && n > 0) (void)::munlock(p, n);
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace murl
