// The master mnemonic: nine fingerprint words derived from the master secret
// and an optional passphrase with a memory-hard function. Everything else the
// client presents is derived from the mnemonic, never from the secret.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace murl::derive {

// A mnemonic scheme. Only "orb37" mnemonics are derived or accepted; the
// table names the lengths of the known schemes.
using Mode = std::string;
inline const Mode kModeORB37 = "orb37";
inline const Mode kModeBIP39 = "bip39";
const std::map<Mode, int>& modeWordCounts();

inline constexpr int64_t kMasterWordCount = 9;
inline constexpr size_t kMinSecretBytes = 8;

// Once per process: the built-in lists verified again and the fingerprint
// list loaded. Every call returns the result of the first.
Status EnsureWordlistLoaded();

// Whether every byte is an ASCII digit "0"-"9" (an empty text counts as
// digits only).
bool IsNumbersOnly(std::string_view text);
// At least 8 bytes, and not digits only.
Status ValidateSecret(std::string_view secret);

// The master mnemonic for (secret, passphrase).
Result<SecretString> DeriveBaseIdentityMnemonic(std::string_view secret,
                                                std::string_view passphrase);

Result<SecretString> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                               int64_t wordCount, int64_t stretchIterations,
                                               std::string_view context);

// The salt text "label|NFKD(secret)|count|context|NFKD(passphrase)|iterations".
Result<SecretString> derivationSaltText(std::string_view secret, std::string_view passphrase,
                                        int64_t wordCount, int64_t stretchIterations,
                                        std::string_view context);
// HKDF-SHA256 of the salt text: 32 bytes.
Result<SecretBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                         int64_t wordCount, int64_t stretchIterations,
                                         std::string_view context);
// Argon2id (256 MiB, 8 passes, 4 lanes) over NFKD(secret) || NFKD(passphrase),
// optionally stretched, expanded with HKDF to 4 bytes per word.
Result<SecretBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                  std::span<const uint8_t> salt, int64_t wordCount,
                                  int64_t stretchIterations);
// key <- first min(len, 32) bytes of SHA-256(key || i as 4 bytes big-endian).
SecretBytes stretchEntropy(SecretBytes key, int64_t iterations);
// One fingerprint word per 4 bytes of entropy.
Result<std::vector<SecretString>> generateWordsFromEntropy(std::span<const uint8_t> entropy,
                                                           int64_t count);

}  // namespace murl::derive
