#include "derive/mnemonic.h"

#include <algorithm>
#include <mutex>

#include "crypto/crypto.h"
#include "derive/constants.h"
#include "derive/text.h"
#include "derive/wordlists.h"
#include "util/byte_reader.h"

namespace murl::derive {
namespace {

// Argon2id parameters of the master mnemonic: the one expensive step, run
// once per server and user (later runs read the stored mnemonic).
constexpr crypto::Argon2Params kMnemonicArgon2{
    .passes = 8, .memoryKiB = 262144, .lanes = 4, .tagLength = 64};

// HKDF-SHA256 can expand to at most 255 blocks of 32 bytes.
constexpr int64_t kMaxWordCount = 255 * 32 / 4;

}  // namespace

const std::map<Mode, int>& modeWordCounts() {
  static const std::map<Mode, int> table{{kModeORB37, 9}, {kModeBIP39, 24}};
  return table;
}

Status EnsureWordlistLoaded() {
  static const Status result = []() -> Status {
    if (auto s = VerifyWordlists(); !s) {
      return s.error().wrap("🔐 CRITICAL: Wordlist integrity check failed");
    }
    if (FingerprintWords().empty())
      return Error("🔐 CRITICAL: Wordlist is empty after verification");
    return {};
  }();
  return result;
}

bool IsNumbersOnly(std::string_view text) {
  // A byte outside '0'..'9' (including every byte of a multi-byte or
  // invalid sequence) is a character that is not an ASCII digit.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status ValidateSecret(std::string_view secret) {
  // Bytes, not characters: four three-byte characters are long enough.
  if (secret.size() < kMinSecretBytes) {
    return errorf("secret must be at least %zu characters", kMinSecretBytes);
  }
  if (IsNumbersOnly(secret)) {
    return Error("secret cannot be numbers only - please include letters or symbols");
  }
  return {};
}

Result<SecretString> DeriveBaseIdentityMnemonic(std::string_view secret,
                                                std::string_view passphrase) {
  if (auto s = ValidateSecret(secret); !s) return s.error();
  if (auto s = EnsureWordlistLoaded(); !s) return s.error().wrap("wordlist integrity check failed");
  return deriveMnemonicWithContext(secret, passphrase, kMasterWordCount, 0, kBaseIdentityContext);
}

Result<SecretString> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                               int64_t wordCount, int64_t stretchIterations,
                                               std::string_view context) {
  if (auto s = ValidateSecret(secret); !s) return s.error();
  if (FingerprintWords().empty()) return Error("wordlist not loaded - integrity check required");
  auto salt = deriveDerivationSalt(secret, passphrase, wordCount, stretchIterations, context);
  if (!salt) return salt.error().wrap("salt derivation failed");
  auto entropy = expandEntropy(secret, passphrase, *salt, wordCount, stretchIterations);
  if (!entropy) return entropy.error().wrap("entropy expansion failed");
  auto words = generateWordsFromEntropy(*entropy, wordCount);
  if (!words) return words.error().wrap("word generation failed");
  SecretString mnemonic;
  for (size_t i = 0; i < words->size(); ++i) {
    if (i > 0) mnemonic.push_back(' ');
    mnemonic.append((*words)[i].view());
  }
  return mnemonic;
}

Result<SecretString> derivationSaltText(std::string_view secret, std::string_view passphrase,
                                        int64_t wordCount, int64_t stretchIterations,
                                        std::string_view context) {
  auto s = normalizeNFKD(secret);
  if (!s) return s.error();
  auto p = normalizeNFKD(passphrase);
  if (!p) return p.error();
  SecretString text;
  text.append(kSaltLabel);
  text.push_back('|');
  text.append(s->view());
  text.push_back('|');
  text.append(std::to_string(wordCount));
  text.push_back('|');
  text.append(context);  // not normalised
  text.push_back('|');
  text.append(p->view());
  text.push_back('|');
  text.append(std::to_string(stretchIterations));
  return text;
}

Result<SecretBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                         int64_t wordCount, int64_t stretchIterations,
                                         std::string_view context) {
  auto text = derivationSaltText(secret, passphrase, wordCount, stretchIterations, context);
  if (!text) return text.error();
  // No HKDF salt: RFC 5869 then keys the extract step with 32 zero bytes.
  return crypto::hkdfSha256(text->bytes(), {}, asBytes(kSaltDerivationInfo), 32);
}

Result<SecretBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                  std::span<const uint8_t> salt, int64_t wordCount,
                                  int64_t stretchIterations) {
  if (wordCount < 1 || wordCount > kMaxWordCount) {
    return errorf("invalid word count %lld", static_cast<long long>(wordCount));
  }
  auto s = normalizeNFKD(secret);
  if (!s) return s.error();
  auto p = normalizeNFKD(passphrase);
  if (!p) return p.error();
  SecretString password = std::move(*s);
  password.append(p->view());  // no separator
  auto key = crypto::argon2id(password.bytes(), salt, kMnemonicArgon2);
  password.wipe();
  if (!key) return key.error();
  SecretBytes stretched = stretchEntropy(std::move(*key), stretchIterations);
  auto entropy = crypto::hkdfSha256(stretched, salt, asBytes(kWordDerivationInfo),
                                    static_cast<size_t>(4 * wordCount));
  if (!entropy) return entropy.error().wrap("hkdf expansion failed");
  return entropy;
}

SecretBytes stretchEntropy(SecretBytes key, int64_t iterations) {
  for (int64_t i = 0; i < iterations; ++i) {
    uint8_t counter[4];
    storeU32be(counter, static_cast<uint32_t>(i));
    crypto::Sha256Digest d = crypto::sha256({key, counter});
    const size_t n = std::min(key.size(), d.size());
    key.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    secureWipe(d.data(), d.size());  // a stack copy of key material
  }
  return key;
}

Result<std::vector<SecretString>> generateWordsFromEntropy(std::span<const uint8_t> entropy,
                                                           int64_t count) {
  if (count < 0 || count > kMaxWordCount)
    return errorf("invalid word count %lld", static_cast<long long>(count));
  if (entropy.size() < static_cast<uint64_t>(count) * 4) {
    return errorf("insufficient entropy: need %lld bytes, have %zu",
                  static_cast<long long>(count) * 4, entropy.size());
  }
  const std::vector<std::string>& list = FingerprintWords();
  if (list.empty()) return Error("wordlist not loaded");
  const auto n = static_cast<uint32_t>(list.size());
  std::vector<SecretString> words;
  words.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t v = loadU32be(entropy.data() + 4 * i);
    // Knuth's multiplicative hashing constant (golden ratio), mod 2^32.
    const uint32_t m = static_cast<uint32_t>(i) * 2654435761u;
    words.emplace_back(list[(v ^ m) % n]);
  }
  return words;
}

}  // namespace murl::derive
