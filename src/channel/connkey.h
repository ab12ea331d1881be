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

}  // namespace murl::channel
