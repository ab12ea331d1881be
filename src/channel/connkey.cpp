#include "channel/connkey.h"

#include <algorithm>

#include "channel/pq_hybrid.h"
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

// "-" or 1 to kMaxFeatures distinct names of [a-z0-9-], 1 to
// kMaxFeatureNameSize characters each, comma-separated. A lone "-" means
// none, so it is not a name of its own.
std::optional<std::vector<std::string>> parseFeatures(std::string_view text) {
  std::vector<std::string> names;
  if (text == "-") return names;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (name.empty() || name.size() > kMaxFeatureNameSize || name == "-") return std::nullopt;
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    if (names.size() == kMaxFeatures) return std::nullopt;
    names.emplace_back(name);
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

std::string featuresText(const std::vector<std::string>& names) {
  if (names.empty()) return "-";
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::optional<crypto::X25519Public> parseKeyHex(std::string_view hex) {
  auto bytes = parseNonceHex(hex);
  if (!bytes) return std::nullopt;
  crypto::X25519Public key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// "<nonce hex>:<key hex>:<features>", the common body of offer and answer.
struct V2Body {
  ConnKeyNonce nonce{};
  crypto::X25519Public key{};
  std::vector<std::string> features;
};

std::optional<V2Body> parseV2Body(std::string_view body) {
  constexpr size_t kHex = 2 * kConnKeyNonceSize;
  constexpr size_t kKeyHex = 2 * crypto::kX25519KeySize;
  if (body.size() < kHex + 1 + kKeyHex + 2 || body[kHex] != ':' ||
      body[kHex + 1 + kKeyHex] != ':') {
    return std::nullopt;
  }
  V2Body out;
  auto nonce = parseNonceHex(body.substr(0, kHex));
  auto key = parseKeyHex(body.substr(kHex + 1, kKeyHex));
  auto features = parseFeatures(body.substr(kHex + 1 + kKeyHex + 1));
  if (!nonce || !key || !features) return std::nullopt;
  out.nonce = *nonce;
  out.key = *key;
  out.features = std::move(*features);
  return out;
}

// Lower-case hex of exactly `size` bytes.
std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view hex, size_t size) {
  if (hex.size() != 2 * size) return std::nullopt;
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    const int hi = lowerHexDigit(hex[2 * i]);
    const int lo = lowerHexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Splits `text` at its colons into at most `max` fields.
std::vector<std::string_view> splitColons(std::string_view text, size_t max) {
  std::vector<std::string_view> fields;
  for (;;) {
    if (fields.size() == max) return {};
    const size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    text.remove_prefix(colon + 1);
  }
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

std::string connKeyV2OfferToken(const ConnKeyV2Offer& offer) {
  return std::string(kConnKeyV2OfferPrefix) + crypto::hexLower(offer.serverNonce) + ":" +
         crypto::hexLower(offer.serverPublic) + ":" + featuresText(offer.features);
}

std::optional<ConnKeyV2Offer> parseConnKeyV2OfferToken(std::string_view token) {
  if (!token.starts_with(kConnKeyV2OfferPrefix)) return std::nullopt;
  auto body = parseV2Body(token.substr(kConnKeyV2OfferPrefix.size()));
  if (!body) return std::nullopt;
  return ConnKeyV2Offer{body->nonce, body->key, std::move(body->features)};
}

std::optional<ConnKeyV2Offer> findConnKeyV2Offer(std::string_view modeLine) {
  const size_t at = modeLine.find(kModePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  for (const std::string_view field : text::splitFields(modeLine.substr(at + kModePrefix.size()))) {
    if (auto offer = parseConnKeyV2OfferToken(field)) return offer;
  }
  return std::nullopt;
}

std::string connKeyV2Line(const ConnKeyV2Answer& answer) {
  return std::string(kConnKeyV2LinePrefix) + crypto::hexLower(answer.clientNonce) + ":" +
         crypto::hexLower(answer.clientPublic) + ":" + featuresText(answer.features) + "\n";
}

Result<ConnKeyV2Answer> parseConnKeyV2Line(std::span<const uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.size() > kConnKeyV2MaxLineSize || !text.starts_with(kConnKeyV2LinePrefix) ||
      !text.ends_with('\n')) {
    return Error("malformed forward-secret key line");
  }
  text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto body = parseV2Body(text.substr(kConnKeyV2LinePrefix.size()));
  if (!body) return Error("malformed forward-secret key line");
  return ConnKeyV2Answer{body->nonce, body->key, std::move(body->features)};
}

std::vector<std::string> chooseFeatures(const std::vector<std::string>& offered,
                                        const std::vector<std::string>& wanted) {
  std::vector<std::string> chosen;
  for (const std::string& name : offered) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) chosen.push_back(name);
  }
  return chosen;
}

Status checkAnsweredFeatures(const std::vector<std::string>& offered,
                             const std::vector<std::string>& answered) {
  // Walking the offer once in step with the answer accepts exactly the
  // ordered subsets without repeats.
  size_t next = 0;
  for (const std::string& name : answered) {
    while (next < offered.size() && offered[next] != name) ++next;
    if (next == offered.size()) {
      const bool known = std::find(offered.begin(), offered.end(), name) != offered.end();
      return Error(known ? "answer repeats a feature or breaks the offer's order"
                         : "answer names a feature that was not offered");
    }
    ++next;
  }
  return {};
}

crypto::Sha256Digest connKeyTranscriptHash(std::span<const uint8_t> modeLine,
                                           std::span<const uint8_t> answerLine) {
  return crypto::sha256({modeLine, answerLine});
}

std::string connKeyV3OfferToken(const ConnKeyV3Offer& offer) {
  return std::string(kConnKeyV3OfferPrefix) + crypto::hexLower(offer.serverNonce) + ":" +
         featuresText(offer.features);
}

std::optional<ConnKeyV3Offer> parseConnKeyV3OfferToken(std::string_view token) {
  if (!token.starts_with(kConnKeyV3OfferPrefix)) return std::nullopt;
  const auto fields = splitColons(token.substr(kConnKeyV3OfferPrefix.size()), 2);
  if (fields.size() != 2) return std::nullopt;
  auto nonce = parseNonceHex(fields[0]);
  auto features = parseFeatures(fields[1]);
  if (!nonce || !features) return std::nullopt;
  return ConnKeyV3Offer{*nonce, std::move(*features)};
}

std::optional<ConnKeyV3Offer> findConnKeyV3Offer(std::string_view modeLine) {
  const size_t at = modeLine.find(kModePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  for (const std::string_view field : text::splitFields(modeLine.substr(at + kModePrefix.size()))) {
    if (auto offer = parseConnKeyV3OfferToken(field)) return offer;
  }
  return std::nullopt;
}

std::string connKeyV3Line(const ConnKeyV3Answer& answer) {
  std::string line(kConnKeyV3LinePrefix);
  line += crypto::hexLower(answer.clientNonce);
  line += ':';
  line += answer.group == PqGroup::Hybrid ? kPqGroupHybrid : kPqGroupMlkem;
  line += ':';
  line += crypto::hexLower(answer.share);
  line += ':';
  line += featuresText(answer.features);
  if (answer.resume) {
    line += ':';
    line += crypto::hexLower(*answer.resume);
  }
  line += '\n';
  return line;
}

Result<ConnKeyV3Answer> parseConnKeyV3Line(std::span<const uint8_t> line) {
  const Error malformed("malformed post-quantum key line");
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.size() > kConnKeyV3MaxLineSize || !text.starts_with(kConnKeyV3LinePrefix) ||
      !text.ends_with('\n')) {
    return malformed;
  }
  text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const auto fields = splitColons(text.substr(kConnKeyV3LinePrefix.size()), 5);
  if (fields.size() < 4) return malformed;
  ConnKeyV3Answer answer;
  if (fields[1] == kPqGroupHybrid) {
    answer.group = PqGroup::Hybrid;
  } else if (fields[1] == kPqGroupMlkem) {
    answer.group = PqGroup::MlkemOnly;
  } else {
    return Error("post-quantum key line names an unknown group");
  }
  auto nonce = parseNonceHex(fields[0]);
  auto share = parseHexBytes(fields[2], pqClientShareSize(answer.group));
  auto features = parseFeatures(fields[3]);
  if (!nonce || !share || !features) return malformed;
  answer.clientNonce = *nonce;
  answer.share = std::move(*share);
  answer.features = std::move(*features);
  if (fields.size() == 5) {
    auto id = parseHexBytes(fields[4], 16);
    if (!id) return Error("malformed resume field");
    if (std::find(answer.features.begin(), answer.features.end(), "resume") ==
        answer.features.end()) {
      return Error("a resume field without the resume feature");
    }
    answer.resume.emplace();
    std::copy(id->begin(), id->end(), answer.resume->begin());
  }
  return answer;
}

std::string connKeyV3ServerLine(std::span<const uint8_t> serverShare) {
  return std::string(kConnKeyV3LinePrefix) + crypto::hexLower(serverShare) + "\n";
}

Result<std::vector<uint8_t>> parseConnKeyV3ServerLine(std::span<const uint8_t> line,
                                                      PqGroup group) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (!text.starts_with(kConnKeyV3LinePrefix) || !text.ends_with('\n')) {
    return Error("malformed post-quantum key answer");
  }
  text.remove_suffix(1);
  auto share = parseHexBytes(text.substr(kConnKeyV3LinePrefix.size()), pqServerShareSize(group));
  if (!share) return Error("malformed post-quantum key answer");
  return std::move(*share);
}

Result<SecretBytes> deriveConnKeyV2Secret(std::span<const uint8_t> clientToServer,
                                          std::span<const uint8_t> serverToClient,
                                          const ConnKeyAgreement& agreement,
                                          std::string_view infoPrefix, size_t length) {
  if (clientToServer.size() != kKeySize || serverToClient.size() != kKeySize) {
    return Error("session keys must be 32 bytes each");
  }
  if ((agreement.version != 2 && agreement.version != 3) ||
      agreement.shared.size() != crypto::kX25519KeySize) {
    return Error("no forward-secret key exchange to derive from");
  }
  SecretBytes ikm;
  ikm.reserve(2 * kKeySize + agreement.shared.size());
  ikm.insert(ikm.end(), clientToServer.begin(), clientToServer.end());
  ikm.insert(ikm.end(), serverToClient.begin(), serverToClient.end());
  ikm.insert(ikm.end(), agreement.shared.begin(), agreement.shared.end());
  std::array<uint8_t, 2 * kConnKeyNonceSize> salt{};
  std::copy(agreement.nonces.server.begin(), agreement.nonces.server.end(), salt.begin());
  std::copy(agreement.nonces.client.begin(), agreement.nonces.client.end(),
            salt.begin() + kConnKeyNonceSize);
  std::vector<uint8_t> info(infoPrefix.begin(), infoPrefix.end());
  info.insert(info.end(), agreement.th.begin(), agreement.th.end());
  auto okm = crypto::hkdfSha256(ikm, salt, info, length);
  if (!okm) return okm.error().wrap("failed to derive forward-secret keys");
  return okm;
}

Result<ConnectionKeys> deriveConnectionKeys(std::span<const uint8_t> clientToServer,
                                            std::span<const uint8_t> serverToClient,
                                            const ConnKeyAgreement& agreement) {
  if (agreement.version == 1) {
    return deriveConnectionKeys(clientToServer, serverToClient, agreement.nonces);
  }
  auto okm =
      deriveConnKeyV2Secret(clientToServer, serverToClient, agreement,
                            agreement.version == 3 ? kConnKeyV3Info : kConnKeyV2Info, 2 * kKeySize);
  if (!okm) return okm.error();
  ConnectionKeys keys;
  keys.clientToServer.assign(okm->begin(), okm->begin() + kKeySize);
  keys.serverToClient.assign(okm->begin() + kKeySize, okm->end());
  return keys;
}

}  // namespace murl::channel
