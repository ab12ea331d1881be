// Credentials derived from the master mnemonic and the two indices. These
// are pure functions shared by the client and the reference server; the
// client's MURLClient operations wrap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace murl::derive {

// The mnemonic split at runs of white space.
std::vector<SecretString> splitWords(std::string_view mnemonic);
// The Argon2id password of every per-run derivation: the words joined by
// single spaces (irregular spacing in a stored mnemonic does not matter).
SecretString mnemonicPassword(std::span<const SecretString> words);

// A client knocks with this many words (their hashes, in order).
inline constexpr size_t kKnockWordCount = 12;

// Twelve knock words for (server, user).
Result<std::vector<SecretString>> deriveKnockWords(std::span<const SecretString> words,
                                                   int64_t serverIndex, int64_t userIndex);
// The 32-byte pepper for a server.
Result<SecretBytes> derivePepper(std::span<const SecretString> words, int64_t serverIndex);
// HMAC-SHA256 of the word keyed with the pepper, 64 lower-case hex digits.
std::string knockHash(std::span<const uint8_t> pepper, std::string_view word);

struct SessionKeys {
  SecretBytes clientToServer;  // 32 bytes
  SecretBytes serverToClient;  // 32 bytes
};
Result<SessionKeys> deriveSessionKeys(std::span<const SecretString> words, int64_t serverIndex,
                                      int64_t userIndex);

// The user identity string (first.last:word-word.wexa) for a user index.
Result<std::string> deriveUsername(std::span<const SecretString> words, int64_t userIndex);

}  // namespace murl::derive
