// The one place that talks to the cryptographic libraries (OpenSSL libcrypto,
// the Argon2id engine, utf8proc). Everything above uses these functions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace murl::crypto {

using Bytes = std::vector<uint8_t>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha3Digest = std::array<uint8_t, 64>;

// Loads libcrypto without its clean-up at exit. Call first thing in main():
// session tasks are detached and may still be sealing or opening a record
// while the process exits, and a clean-up under them would free the
// algorithms they use (and what they fetch again afterwards would leak).
void initLibrary();

Sha256Digest sha256(std::span<const uint8_t> data);
// SHA-256 over several pieces, as if concatenated.
Sha256Digest sha256(std::initializer_list<std::span<const uint8_t>> parts);
Sha3Digest sha3_512(std::span<const uint8_t> data);
Sha3Digest sha3_512(std::initializer_list<std::span<const uint8_t>> parts);
Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF-SHA256 (RFC 5869). An empty salt means "no salt": HMAC keyed with
// HashLen zero bytes, as RFC 5869 section 2.2 prescribes.
Result<SecretBytes> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length);

// X25519 (RFC 7748). Private keys live only in wiping containers; OpenSSL's
// own copy is freed (and cleared by it) before each call returns.
inline constexpr size_t kX25519KeySize = 32;
using X25519Public = std::array<uint8_t, kX25519KeySize>;
struct X25519KeyPair {
  SecretBytes privateKey;  // 32 bytes
  X25519Public publicKey{};
};
// A fresh key pair from the secure random source.
Result<X25519KeyPair> x25519Generate();
// The key pair of a given 32-byte private key (fixed test vectors).
Result<X25519KeyPair> x25519FromPrivate(std::span<const uint8_t> privateKey);
// The shared secret X25519(privateKey, peerPublic). A peer key of low order
// (an all-zero result, RFC 7748 section 6.1) is an error.
Result<SecretBytes> x25519(std::span<const uint8_t> privateKey, const X25519Public& peerPublic);

struct Argon2Params {
  uint32_t passes;
  uint32_t memoryKiB;
  uint32_t lanes;
  uint32_t tagLength;
};

// Argon2id, version 0x13 (RFC 9106), no secret key, no associated data.
Result<SecretBytes> argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& params);

// Fills the buffer from the operating system's secure random source.
Status randomBytes(std::span<uint8_t> out);

// Frees what the crypto library holds for the calling thread (its random
// generator, error queue). A thread that used it calls this before it tells
// anyone it is done; the library would otherwise free it only once the
// thread has fully exited.
void releaseThreadState();

// Unicode NFKD of UTF-8 text. Invalid UTF-8 is an error.
Result<SecretString> nfkd(std::string_view text);

std::string hexLower(std::span<const uint8_t> data);
std::string base64Encode(std::span<const uint8_t> data);
// Standard alphabet with padding; CR and LF in the text are skipped.
Result<Bytes> base64Decode(std::string_view text);
// The same for text that encodes a secret: every buffer it uses is wiped.
Result<SecretBytes> base64DecodeSecret(std::string_view text);

// ChaCha20-Poly1305 (RFC 8439) with a fixed key. Not thread-safe: one
// instance per direction, used by one task at a time.
class ChaCha20Poly1305 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  static Result<std::unique_ptr<ChaCha20Poly1305>> create(std::span<const uint8_t> key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Writes plaintext.size() + kTagSize bytes to out (ciphertext then tag).
  // out may alias plaintext exactly (in-place).
  Status seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> plaintext, uint8_t* out);
  // Opens ciphertext||tag into out (ciphertext.size() - kTagSize bytes).
  // Fails with "chacha20poly1305: message authentication failed".
  Status open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, uint8_t* out);

 private:
  struct Impl;
  explicit ChaCha20Poly1305(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// AES-256-GCM with a 12-byte IV and 16-byte tag; output is ciphertext||tag.
Result<Bytes> aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                            std::span<const uint8_t> plaintext);
// Fails with "cipher: message authentication failed" when the tag does not verify.
Result<SecretBytes> aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> sealed);

}  // namespace murl::crypto
