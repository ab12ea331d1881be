// The hybrid connection-key exchange's messages and its combiner: X25519
// and ML-KEM-768 together, so that the connection keys stay secret as long
// as either of the two holds.
//
//   client share (1,216 bytes) = client X25519 public key (32)
//                                ‖ ML-KEM-768 encapsulation key (1,184)
//   server share (1,120 bytes) = server X25519 public key (32)
//                                ‖ ML-KEM-768 ciphertext (1,088)
//
// Both sides end with two shared secrets, K_x = X25519(client, server) and
// K_m (ML-KEM-768), and combine them with every public value of the
// exchange:
//
//   th_pq  = SHA-256("murl-pq-hybrid-v1" ‖ th ‖ client share ‖ server share)
//   shared = HKDF-SHA256(IKM = K_m ‖ K_x, salt = th_pq,
//                        info = "murl-pq-hybrid-v1 shared", L = 32)
//
// where th is the transcript hash of what was said in clear before the
// shares. Why this is sound: HKDF-Extract keyed by th_pq over K_m ‖ K_x is
// a pseudorandom function of its input as long as any part of the input is
// secret and uniform, so an attacker must break both X25519 (e.g. with a
// quantum computer) and ML-KEM-768 to learn `shared`. Every field has a
// fixed length, so the concatenations are unambiguous. th_pq covers both
// public keys and the ciphertext, so a share replaced or replayed from
// another exchange changes th_pq and with it every key derived after;
// neither KEM's own binding is relied on. `shared` and th_pq then take the
// place of the X25519 result and th in the connection-key derivation.
//
// These are pure functions of their inputs (apart from the fresh keys that
// pqHybridClientStart and pqHybridServerRespond draw); sending the shares
// is the handshake's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "channel/connkey.h"
#include "crypto/crypto.h"
#include "crypto/mlkem.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::channel {

inline constexpr size_t kPqClientShareSize =
    crypto::kX25519KeySize + crypto::mlkem768::kEncapsulationKeySize;  // 1216
inline constexpr size_t kPqServerShareSize =
    crypto::kX25519KeySize + crypto::mlkem768::kCiphertextSize;  // 1120
static_assert(kPqClientShareSize == 1216 && kPqServerShareSize == 1120);

inline constexpr std::string_view kPqHybridLabel = "murl-pq-hybrid-v1";
inline constexpr std::string_view kPqHybridSharedInfo = "murl-pq-hybrid-v1 shared";

using PqClientShareBytes = std::array<uint8_t, kPqClientShareSize>;
using PqServerShareBytes = std::array<uint8_t, kPqServerShareSize>;

struct PqClientShare {
  crypto::X25519Public x25519{};
  crypto::mlkem768::EncapsulationKey encapsulationKey{};
};

struct PqServerShare {
  crypto::X25519Public x25519{};
  crypto::mlkem768::Ciphertext ciphertext{};
};

PqClientShareBytes encodePqClientShare(const PqClientShare& share);
PqServerShareBytes encodePqServerShare(const PqServerShare& share);

// Exactly kPqClientShareSize bytes whose encapsulation key passes the
// modulus check; anything else is an error.
Result<PqClientShare> parsePqClientShare(std::span<const uint8_t> bytes);
// Exactly kPqServerShareSize bytes (every ciphertext of that length is
// well-formed; a forged one only yields a secret nobody else knows).
Result<PqServerShare> parsePqServerShare(std::span<const uint8_t> bytes);

// The two shared secrets of one exchange, 32 bytes each.
struct PqHybridSecrets {
  SecretBytes mlkem;
  SecretBytes x25519;
};

// th_pq as above; the shares exactly as they crossed the wire.
crypto::Sha256Digest pqHybridTranscriptHash(const crypto::Sha256Digest& th,
                                            std::span<const uint8_t> clientShare,
                                            std::span<const uint8_t> serverShare);

// `shared` as above.
Result<SecretBytes> combinePqHybrid(const PqHybridSecrets& secrets,
                                    const crypto::Sha256Digest& thPq);

// The client's side: fresh key pairs, then its share.
struct PqHybridClient {
  crypto::X25519KeyPair x25519;
  crypto::mlkem768::KeyPair kem;
  PqClientShareBytes share() const;
};
Result<PqHybridClient> pqHybridClientStart();

// The server's side: parses the client's share, agrees with its X25519
// key and encapsulates to its ML-KEM key. `m` (32 bytes) fixes the
// encapsulation for known answers; empty draws it fresh.
struct PqHybridServerReply {
  PqServerShareBytes share{};
  PqHybridSecrets secrets;
};
Result<PqHybridServerReply> pqHybridServerRespond(std::span<const uint8_t> clientShare,
                                                  const crypto::X25519KeyPair& serverX25519,
                                                  std::span<const uint8_t> m = {});

// The client's side again: the secrets of the server's share.
Result<PqHybridSecrets> pqHybridClientFinish(const PqHybridClient& client,
                                             std::span<const uint8_t> serverShare);

// ---- Either group ----------------------------------------------------------
//
// ML-KEM-768 alone ("pq-only") is the hybrid exchange without its X25519
// half: the client share is the encapsulation key (1,184 bytes), the server
// share the ciphertext (1,088 bytes), and the combiner takes K_m alone:
//
//   th_pq  = SHA-256("murl-pq-only-v1" ‖ th ‖ client share ‖ server share)
//   shared = HKDF-SHA256(IKM = K_m, salt = th_pq,
//                        info = "murl-pq-only-v1 shared", L = 32)
//
// The functions below serve both groups; for the hybrid one they give
// exactly what the functions above give.

inline constexpr std::string_view kPqOnlyLabel = "murl-pq-only-v1";
inline constexpr std::string_view kPqOnlySharedInfo = "murl-pq-only-v1 shared";

constexpr size_t pqClientShareSize(PqGroup group) {
  return group == PqGroup::Hybrid ? kPqClientShareSize : crypto::mlkem768::kEncapsulationKeySize;
}
constexpr size_t pqServerShareSize(PqGroup group) {
  return group == PqGroup::Hybrid ? kPqServerShareSize : crypto::mlkem768::kCiphertextSize;
}

// The client's share of `group` (its X25519 key unused for ML-KEM alone).
std::vector<uint8_t> pqClientShare(PqGroup group, const PqHybridClient& client);

// The server's side for `group`; for ML-KEM alone `serverX25519` is unused
// and the secrets' x25519 member stays empty.
struct PqServerReply {
  std::vector<uint8_t> share;
  PqHybridSecrets secrets;
};
Result<PqServerReply> pqServerRespond(PqGroup group, std::span<const uint8_t> clientShare,
                                      const crypto::X25519KeyPair& serverX25519,
                                      std::span<const uint8_t> m = {});

// The client's side again, for `group`.
Result<PqHybridSecrets> pqClientFinish(PqGroup group, const PqHybridClient& client,
                                       std::span<const uint8_t> serverShare);

// th_pq and `shared` of `group`.
crypto::Sha256Digest pqTranscriptHash(PqGroup group, const crypto::Sha256Digest& th,
                                      std::span<const uint8_t> clientShare,
                                      std::span<const uint8_t> serverShare);
Result<SecretBytes> combinePq(PqGroup group, const PqHybridSecrets& secrets,
                              const crypto::Sha256Digest& thPq);

}  // namespace murl::channel
