// Per-connection keys: an extension of the shell-server handshake that both
// ends opt into. The session keys depend only on the mnemonic and the two
// indices, and both counters start at 1 on every connection, so without it
// every connection of a user reuses the same keys with the same nonces.
//
// The server offers it with a token in its mode line carrying a fresh
// server nonce; a client that takes the offer answers with one plain line
// carrying a fresh client nonce before its first record, and both ends key
// the connection with HKDF over the session keys and the two nonces. A peer
// that does not know the extension never sees a difference: the token is
// text the mode-line check ignores, and the client line is sent only in
// answer to the token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/extensions.h"
#include "crypto/crypto.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::channel {

inline constexpr size_t kConnKeyNonceSize = 32;
using ConnKeyNonce = std::array<uint8_t, kConnKeyNonceSize>;

// HKDF info of the connection keys.
inline constexpr std::string_view kConnKeyInfo = "murl-connkey-v1";
// The offer token in the mode line is this prefix and 64 lower-case hex digits.
inline constexpr std::string_view kConnKeyOfferPrefix = "CONNKEY=1:";
// The client's answer is this prefix, 64 lower-case hex digits and a line feed.
inline constexpr std::string_view kConnKeyLinePrefix = "CONNKEY:";
inline constexpr size_t kConnKeyLineSize = kConnKeyLinePrefix.size() + 2 * kConnKeyNonceSize + 1;

// The two nonces of one connection.
struct ConnKeyNonces {
  ConnKeyNonce server{};
  ConnKeyNonce client{};
};

// A fresh nonce from the secure random source.
Result<ConnKeyNonce> freshConnKeyNonce();

// "CONNKEY=1:<hex>", the token a server adds to its mode line.
std::string connKeyOfferToken(const ConnKeyNonce& serverNonce);

// The server nonce of the first well-formed offer token among the
// white-space-separated fields after "SERVER_MODE:" in a mode line. Tokens of
// any other form (another version, upper-case or too few or too many digits)
// are ignored; without a well-formed one the answer is nullopt.
std::optional<ConnKeyNonce> findConnKeyOffer(std::string_view modeLine);

// "CONNKEY:<hex>\n", the client's answer.
std::string connKeyLine(const ConnKeyNonce& clientNonce);

// Reads the client nonce from exactly one answer line (kConnKeyLineSize
// bytes, line feed included); anything else is an error.
Result<ConnKeyNonce> parseConnKeyLine(std::span<const uint8_t> line);

// The keys of one connection.
struct ConnectionKeys {
  SecretBytes clientToServer;  // 32 bytes
  SecretBytes serverToClient;  // 32 bytes
};

// OKM = HKDF-SHA256(IKM = clientToServer ‖ serverToClient,
//                   salt = server nonce ‖ client nonce, info = kConnKeyInfo, L = 64);
// the client-to-server key is OKM[0..31], the server-to-client key OKM[32..63].
// Both session keys must be 32 bytes.
Result<ConnectionKeys> deriveConnectionKeys(std::span<const uint8_t> clientToServer,
                                            std::span<const uint8_t> serverToClient,
                                            const ConnKeyNonces& nonces);

// ---- Version 2: forward-secret connection keys ---------------------------
//
// The offer carries a server nonce, an ephemeral X25519 public key and the
// features the server offers; the answer the client's nonce, its ephemeral
// public key and the features it takes. Both sides key the connection with
// HKDF over the session keys, the X25519 result and a hash of the mode line
// and the answer exactly as they crossed the wire, so a connection recorded
// today cannot be opened by whoever learns the session keys later, and a
// change to anything said in clear makes the first record fail to open.

// HKDF info prefix of the version-2 connection keys (followed by th).
inline constexpr std::string_view kConnKeyV2Info = "murl-connkey-v2";
inline constexpr std::string_view kConnKeyV2OfferPrefix = "CONNKEY=2:";
inline constexpr std::string_view kConnKeyV2LinePrefix = "CONNKEY2:";
// An answer line, line feed included, is never longer than this.
inline constexpr size_t kConnKeyV2MaxLineSize = 512;
// The shortest answer line: no features ("-") and a bare line feed.
inline constexpr size_t kConnKeyV2MinLineSize =
    kConnKeyV2LinePrefix.size() + 2 * kConnKeyNonceSize + 1 + 2 * crypto::kX25519KeySize + 3;
inline constexpr size_t kMaxFeatures = 16;
inline constexpr size_t kMaxFeatureNameSize = 32;

struct ConnKeyV2Offer {
  ConnKeyNonce serverNonce{};
  crypto::X25519Public serverPublic{};
  std::vector<std::string> features;
};

struct ConnKeyV2Answer {
  ConnKeyNonce clientNonce{};
  crypto::X25519Public clientPublic{};
  std::vector<std::string> features;
};

// "CONNKEY=2:<nonce hex>:<public key hex>:<features or ->".
std::string connKeyV2OfferToken(const ConnKeyV2Offer& offer);

// One token exactly of the offer's form: 64 lower-case hex digits twice and
// 1 to 16 distinct names of [a-z0-9-] (1 to 32 characters), comma-separated,
// or "-". Anything else is nullopt.
std::optional<ConnKeyV2Offer> parseConnKeyV2OfferToken(std::string_view token);

// The first valid version-2 offer among the fields after "SERVER_MODE:";
// invalid ones are ignored, as for version 1.
std::optional<ConnKeyV2Offer> findConnKeyV2Offer(std::string_view modeLine);

// "CONNKEY2:<nonce hex>:<public key hex>:<features or ->\n".
std::string connKeyV2Line(const ConnKeyV2Answer& answer);

// Parses one answer line as received: the line feed (with an optional CR
// before it) ends it; the features follow the offer's rules.
Result<ConnKeyV2Answer> parseConnKeyV2Line(std::span<const uint8_t> line);

// The offered names the client wants, in the server's order.
std::vector<std::string> chooseFeatures(const std::vector<std::string>& offered,
                                        const std::vector<std::string>& wanted);

// The server's check of an answer: every name offered, none twice, in the
// offer's order.
Status checkAnsweredFeatures(const std::vector<std::string>& offered,
                             const std::vector<std::string>& answered);

// th = SHA-256(mode line bytes ‖ answer line bytes), each exactly as on the
// wire, line feeds (and any CR) included.
crypto::Sha256Digest connKeyTranscriptHash(std::span<const uint8_t> modeLine,
                                           std::span<const uint8_t> answerLine);

// How one connection is keyed, as its handshake settled it. For version 2
// it holds everything the derivation takes besides the session keys, so
// further secrets of the same exchange can be derived with another HKDF
// info without a second X25519 operation.
struct ConnKeyAgreement {
  int version = 1;  // 1, 2 or 3
  ConnKeyNonces nonces;
  SecretBytes shared;         // version 2: the X25519 result; 3: the combined secret
  crypto::Sha256Digest th{};  // version 2: the transcript hash; 3: th_pq
};

// HKDF-SHA256(IKM = clientToServer ‖ serverToClient ‖ shared,
//             salt = server nonce ‖ client nonce, info = infoPrefix ‖ th, L = length)
// for a version-2 or version-3 agreement.
Result<SecretBytes> deriveConnKeyV2Secret(std::span<const uint8_t> clientToServer,
                                          std::span<const uint8_t> serverToClient,
                                          const ConnKeyAgreement& agreement,
                                          std::string_view infoPrefix, size_t length);

// The connection keys of an agreement: version 1 as deriveConnectionKeys
// above, version 2 with info kConnKeyV2Info and version 3 with
// kConnKeyV3Info (OKM[0..31] client to server, OKM[32..63] server to client).
Result<ConnectionKeys> deriveConnectionKeys(std::span<const uint8_t> clientToServer,
                                            std::span<const uint8_t> serverToClient,
                                            const ConnKeyAgreement& agreement);

// ---- Version 3: post-quantum connection keys ------------------------------
//
// Version 2 with the X25519 exchange replaced by a post-quantum one: the
// hybrid X25519 + ML-KEM-768 exchange, or ML-KEM-768 alone. The offer
// carries the server nonce and the features; the client's line its nonce,
// the group it chose, its key share and the features it takes; the server
// answers that line with one of its own carrying its share. The combined
// secret and th_pq (channel/pq_hybrid.h) then take the place of the X25519
// result and th of version 2.

inline constexpr std::string_view kConnKeyV3Info = "murl-connkey-v3";
inline constexpr std::string_view kConnKeyV3OfferPrefix = "CONNKEY=3:";
inline constexpr std::string_view kConnKeyV3LinePrefix = "CONNKEY3:";
// The groups a client may choose.
inline constexpr std::string_view kPqGroupHybrid = "x25519-mlkem768";
inline constexpr std::string_view kPqGroupMlkem = "mlkem768";
// The client's line, line feed included, is never longer than this; the
// server's line is exactly its prefix, the share in hex and a line feed.
inline constexpr size_t kConnKeyV3MaxLineSize = 3072;

enum class PqGroup { Hybrid, MlkemOnly };

struct ConnKeyV3Offer {
  ConnKeyNonce serverNonce{};
  std::vector<std::string> features;
};

struct ConnKeyV3Answer {
  ConnKeyNonce clientNonce{};
  PqGroup group = PqGroup::Hybrid;
  std::vector<uint8_t> share;  // the client share of the group, as sent
  std::vector<std::string> features;
  std::optional<std::array<uint8_t, 16>> resume;  // a resuming connection's session
};

// "CONNKEY=3:<nonce hex>:<features or ->".
std::string connKeyV3OfferToken(const ConnKeyV3Offer& offer);
// Exactly of that form (features as for version 2), else nullopt.
std::optional<ConnKeyV3Offer> parseConnKeyV3OfferToken(std::string_view token);
// The first valid version-3 offer after "SERVER_MODE:".
std::optional<ConnKeyV3Offer> findConnKeyV3Offer(std::string_view modeLine);

// "CONNKEY3:<nonce hex>:<group>:<share hex>:<features or ->[:<resume id hex>]\n".
std::string connKeyV3Line(const ConnKeyV3Answer& answer);
// One client line as received (an optional CR before the line feed). The
// share must have its group's size; its contents are the exchange's to
// check. A resume field requires the "resume" feature.
Result<ConnKeyV3Answer> parseConnKeyV3Line(std::span<const uint8_t> line);

// "CONNKEY3:<server share hex>\n", the server's answer.
std::string connKeyV3ServerLine(std::span<const uint8_t> serverShare);
// Exactly that form with a share of the group's size.
Result<std::vector<uint8_t>> parseConnKeyV3ServerLine(std::span<const uint8_t> line, PqGroup group);

}  // namespace murl::channel
