#include "derive/credentials.h"

#include <cinttypes>

#include "crypto/crypto.h"
#include "derive/constants.h"
#include "derive/identity.h"
#include "derive/mnemonic.h"
#include "derive/wordlists.h"
#include "util/byte_reader.h"
#include "util/text.h"

namespace murl::derive {
namespace {

// One parameter set for every per-run credential: 64 MiB, one pass, 4 lanes.
constexpr crypto::Argon2Params kCredentialArgon2{
    .passes = 1, .memoryKiB = 65536, .lanes = 4, .tagLength = 64};

Result<SecretBytes> credentialKey(std::span<const SecretString> words, std::string_view salt) {
  const SecretString password = mnemonicPassword(words);
  return crypto::argon2id(password.bytes(), asBytes(salt), kCredentialArgon2);
}

}  // namespace

std::string knockSaltText(int64_t serverIndex, int64_t userIndex) {
  return format("%.*s%07" PRId64 "%.*s%03" PRId64, static_cast<int>(kKnockSaltPrefix.size()),
                kKnockSaltPrefix.data(), serverIndex, static_cast<int>(kKnockSaltUser.size()),
                kKnockSaltUser.data(), userIndex);
}

std::string pepperSaltText(int64_t serverIndex) {
  return format("%.*s%07" PRId64, static_cast<int>(kPepperSaltPrefix.size()),
                kPepperSaltPrefix.data(), serverIndex);
}

std::string pepperSuffixText(int64_t serverIndex) {
  return format("%.*s%" PRId64, static_cast<int>(kPepperSuffixPrefix.size()),
                kPepperSuffixPrefix.data(), serverIndex);
}

std::string sessionSaltText(int64_t serverIndex, int64_t userIndex) {
  return format("%.*s%07" PRId64 "-%03" PRId64, static_cast<int>(kSessionSaltPrefix.size()),
                kSessionSaltPrefix.data(), serverIndex, userIndex);
}

std::vector<SecretString> splitWords(std::string_view mnemonic) {
  std::vector<SecretString> words;
  for (std::string_view w : text::splitFields(mnemonic)) words.emplace_back(w);
  return words;
}

SecretString mnemonicPassword(std::span<const SecretString> words) {
  SecretString out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i].view());
  }
  return out;
}

Result<std::vector<SecretString>> deriveKnockWords(std::span<const SecretString> words,
                                                   int64_t serverIndex, int64_t userIndex) {
  if (auto s = EnsureWordlistLoaded(); !s) return s.error().wrap("failed to load wordlist");
  auto key = credentialKey(words, knockSaltText(serverIndex, userIndex));
  if (!key) return key.error();
  const std::vector<std::string>& list = FingerprintWords();
  std::vector<SecretString> knock;
  knock.reserve(kKnockWordCount);
  for (size_t i = 0; i < kKnockWordCount; ++i) {
    const std::string n = std::to_string(i);
    crypto::Sha3Digest d = crypto::sha3_512({*key, asBytes(n)});
    knock.emplace_back(list[loadU32be(d.data()) % list.size()]);  // words may repeat
    secureWipe(d.data(), d.size());
  }
  return knock;
}

Result<SecretBytes> derivePepper(std::span<const SecretString> words, int64_t serverIndex) {
  auto key = credentialKey(words, pepperSaltText(serverIndex));
  if (!key) return key.error();
  const std::string suffix = pepperSuffixText(serverIndex);
  crypto::Sha3Digest d = crypto::sha3_512({*key, asBytes(suffix)});
  SecretBytes pepper(d.begin(), d.begin() + 32);
  secureWipe(d.data(), d.size());
  return pepper;
}

std::string knockHash(std::span<const uint8_t> pepper, std::string_view word) {
  return crypto::hexLower(crypto::hmacSha256(pepper, asBytes(word)));
}

Result<SessionKeys> deriveSessionKeys(std::span<const SecretString> words, int64_t serverIndex,
                                      int64_t userIndex) {
  auto key = credentialKey(words, sessionSaltText(serverIndex, userIndex));
  if (!key) return key.error();
  SessionKeys keys;
  keys.clientToServer.assign(key->begin(), key->begin() + 32);
  keys.serverToClient.assign(key->begin() + 32, key->end());
  return keys;
}

Result<std::string> deriveUsername(std::span<const SecretString> words, int64_t userIndex) {
  auto id = DeriveIdentityFromMnemonic(words, userIndex);
  if (!id) return id.error().wrap("failed to derive identity");
  return std::move(id->UserIdentity);
}

}  // namespace murl::derive
