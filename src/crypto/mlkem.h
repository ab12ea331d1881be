// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203
// (final text, August 2024), parameter set k = 3, eta1 = eta2 = 2, du = 10,
// dv = 4. Written here because the libcrypto of this platform has none;
// SHA3-256, SHA3-512, SHAKE-128 and SHAKE-256 come from libcrypto.
//
// What each side holds:
//   generate()        -> decapsulation key (2,400 bytes, secret) and
//                        encapsulation key (1,184 bytes, public)
//   encapsulate(ek)   -> shared secret (32 bytes) and ciphertext (1,088 bytes)
//   decapsulate(dk,c) -> the same shared secret, or, when the ciphertext is
//                        not the one the key's owner would have produced,
//                        the implicit-rejection secret J(z || c): a value
//                        the sender cannot know, and never an error, so a
//                        forged ciphertext learns nothing from the answer.
//
// Input checks (FIPS 203 section 7): encapsulate() refuses an encapsulation
// key whose coefficients are not all below q = 3329 (section 7.2, the
// "modulus check"); decapsulate() refuses a decapsulation key whose stored
// hash of its encapsulation key is wrong (section 7.3) and inputs of the
// wrong length. Lengths and those checks are the only things the functions
// branch on; everything derived from a secret (the key's polynomials, the
// message, the comparison with the re-encryption) is computed without
// secret-dependent branches, memory indices or divisions
// (tests/crypto/ct/mlkem_ct.cpp checks this under valgrind).
//
// The deterministic forms (fromSeed, encapsulateWith) are FIPS 203's
// KeyGen_internal and Encaps_internal, for known-answer tests; connections
// use generate() and encapsulate(), which draw their seeds from the secure
// random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.h"
#include "util/secret.h"

namespace murl::crypto::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;  // each of d, z and the message m

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;

struct KeyPair {
  SecretBytes decapsulationKey;  // kDecapsulationKeySize bytes
  EncapsulationKey encapsulationKey{};
};

struct Encapsulation {
  SecretBytes sharedSecret;  // kSharedSecretSize bytes
  Ciphertext ciphertext{};
};

// A fresh key pair (ML-KEM.KeyGen).
Result<KeyPair> generate();
// The key pair of seeds d and z, 32 bytes each (ML-KEM.KeyGen_internal).
Result<KeyPair> fromSeed(std::span<const uint8_t> d, std::span<const uint8_t> z);

// The modulus check of an encapsulation key: its length, and every 12-bit
// coefficient below q.
Status checkEncapsulationKey(std::span<const uint8_t> encapsulationKey);

// A shared secret and its ciphertext for the key's owner (ML-KEM.Encaps).
// The key is checked first.
Result<Encapsulation> encapsulate(std::span<const uint8_t> encapsulationKey);
// The same with a given 32-byte message m (ML-KEM.Encaps_internal).
Result<Encapsulation> encapsulateWith(std::span<const uint8_t> encapsulationKey,
                                      std::span<const uint8_t> m);

// The shared secret of a ciphertext (ML-KEM.Decaps, implicit rejection).
// Errors only for a malformed decapsulation key or a wrong length.
Result<SecretBytes> decapsulate(std::span<const uint8_t> decapsulationKey,
                                std::span<const uint8_t> ciphertext);

}  // namespace murl::crypto::mlkem768
