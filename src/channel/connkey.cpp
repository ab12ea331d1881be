#include "channel/connkey.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "util/text.h"

namespace murl::channel {
namespace {

constexpr std::string_view kModePrefix = "SERVER_MODE:";
constexpr size_t kKeySize = 32;

int lowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly 64 lower-case hex digits.
std::optional<ConnKeyNonce> parseNonceHex(std::string_view hex) {
  if (hex.size() != 2 * kConnKeyNonceSize) return std::nullopt;
  ConnKeyNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) {
    const int hi = lowerHexDigit(hex[2 * i]);
    const int lo = lowerHexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    nonce[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return nonce;
}

}  // namespace

Result<ConnKeyNonce> freshConnKeyNonce() {
  ConnKeyNonce nonce{};
  if (Status s = crypto::randomBytes(nonce); !s) return s.error().wrap("failed to make a nonce");
  return nonce;
}

std::string connKeyOfferToken(const ConnKeyNonce& serverNonce) {
  return std::string(kConnKeyOfferPrefix) + crypto::hexLower(serverNonce);
}

std::optional<ConnKeyNonce> findConnKeyOffer(std::string_view modeLine) {
  const size_t at = modeLine.find(kModePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  for (const std::string_view field : text::splitFields(modeLine.substr(at + kModePrefix.size()))) {
    if (!field.starts_with(kConnKeyOfferPrefix)) continue;
    if (auto nonce = parseNonceHex(field.substr(kConnKeyOfferPrefix.size()))) return nonce;
  }
  return std::nullopt;
}

std::string connKeyLine(const ConnKeyNonce& clientNonce) {
  return std::string(kConnKeyLinePrefix) + crypto::hexLower(clientNonce) + "\n";
}

Result<ConnKeyNonce> parseConnKeyLine(std::span<const uint8_t> line) {
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.size() != kConnKeyLineSize || !text.starts_with(kConnKeyLinePrefix) ||
      text.back() != '\n') {
    return Error("malformed per-connection key line");
  }
  auto nonce = parseNonceHex(text.substr(kConnKeyLinePrefix.size(), 2 * kConnKeyNonceSize));
  if (!nonce) return Error("malformed per-connection key line");
  return *nonce;
}

Result<ConnectionKeys> deriveConnectionKeys(std::span<const uint8_t> clientToServer,
                                            std::span<const uint8_t> serverToClient,
                                            const ConnKeyNonces& nonces) {
  if (clientToServer.size() != kKeySize || serverToClient.size() != kKeySize) {
    return Error("session keys must be 32 bytes each");
  }
  SecretBytes ikm;
  ikm.reserve(2 * kKeySize);
  ikm.insert(ikm.end(), clientToServer.begin(), clientToServer.end());
  ikm.insert(ikm.end(), serverToClient.begin(), serverToClient.end());
  std::array<uint8_t, 2 * kConnKeyNonceSize> salt{};
  std::copy(nonces.server.begin(), nonces.server.end(), salt.begin());
  std::copy(nonces.client.begin(), nonces.client.end(), salt.begin() + kConnKeyNonceSize);

  auto okm = crypto::hkdfSha256(ikm, salt, asBytes(kConnKeyInfo), 2 * kKeySize);
  if (!okm) return okm.error().wrap("failed to derive per-connection keys");
  ConnectionKeys keys;
  keys.clientToServer.assign(okm->begin(), okm->begin() + kKeySize);
  keys.serverToClient.assign(okm->begin() + kKeySize, okm->end());
  return keys;
}

}  // namespace murl::channel
