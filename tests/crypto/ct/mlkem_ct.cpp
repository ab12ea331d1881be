// Constant time of ML-KEM-768, checked by valgrind's memcheck: the secret
// inputs (the seeds d and z, the message m, and the secret parts of the
// decapsulation key) are marked undefined, and memcheck reports every
// branch and every memory address that depends on an undefined value.
// Public values (the encapsulation key, the ciphertext) are marked defined
// as they leave the side that made them, as they do on the wire. Run by
// run-under-valgrind.sh; outside valgrind the marks do nothing.
//
//   mlkem_ct            key generation, encapsulation, decapsulation of the
//                       ciphertext and of a corrupted one (implicit rejection)
//   mlkem_ct --control  the same, plus one branch on a secret byte, which
//                       memcheck must report (the check is not blind)
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "crypto/mlkem.h"

namespace mlkem = murl::crypto::mlkem768;

namespace {

void secret(const void* p, size_t n) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void published(const void* p, size_t n) {
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

int fail(const char* what) {
  std::fprintf(stderr, "mlkem_ct: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
  std::array<uint8_t, 32> d{}, z{}, m{};
  for (size_t i = 0; i < 32; ++i) {
    d[i] = static_cast<uint8_t>(i * 7 + 1);
    z[i] = static_cast<uint8_t>(i * 13 + 2);
    m[i] = static_cast<uint8_t>(i * 29 + 3);
  }
  secret(d.data(), d.size());
  secret(z.data(), z.size());
  secret(m.data(), m.size());

  auto pair = mlkem::fromSeed(d, z);
  if (!pair) return fail("key generation failed");
  // The key's public parts: ek, and in dk the copy of ek and its hash.
  published(pair->encapsulationKey.data(), pair->encapsulationKey.size());
  published(pair->decapsulationKey.data() + 1152, mlkem::kEncapsulationKeySize + 32);

  auto enc = mlkem::encapsulateWith(pair->encapsulationKey, m);
  if (!enc) return fail("encapsulation failed");
  published(enc->ciphertext.data(), enc->ciphertext.size());

  auto shared = mlkem::decapsulate(pair->decapsulationKey, enc->ciphertext);
  if (!shared) return fail("decapsulation failed");
  mlkem::Ciphertext bad = enc->ciphertext;
  bad[100] ^= 0x10;
  auto rejected = mlkem::decapsulate(pair->decapsulationKey, bad);
  if (!rejected) return fail("decapsulation of a corrupted ciphertext failed");

  if (control && (pair->decapsulationKey[0] & 1) != 0) std::printf("odd\n");

  // Only now, to check the results, are the secrets looked at.
  published(enc->sharedSecret.data(), enc->sharedSecret.size());
  published(shared->data(), shared->size());
  published(rejected->data(), rejected->size());
  if (*shared != enc->sharedSecret) return fail("decapsulation gave another secret");
  if (*rejected == enc->sharedSecret) return fail("a corrupted ciphertext was accepted");
  std::printf(
      "mlkem_ct: key generation, encapsulation and decapsulation ran on undefined secrets\n");
  return 0;
}
