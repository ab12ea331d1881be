// The enrolment file: what a server needs to admit one user on one server
// index (username, knock hashes, session keys) and nothing that opens any
// other server or user. The client writes it from the mnemonic it holds; the
// server reads a directory of them instead of holding the mnemonic.
//
// The text is one JSON object:
//   {
//     "server_index": 1234,
//     "user_index": 1,
//     "username": "first.last:word-word.wexa",
//     "knock_hashes": ["<64 hex>", ... twelve in all],
//     "session_keys": {"client_to_server": "<64 hex>", "server_to_client": "<64 hex>"}
//   }
// The reader is strict: every member above is required, each exactly once,
// and no other member is allowed (a file that carries more than these, say a
// mnemonic, is refused rather than half-read); hashes and keys are exactly
// 64 lower-case hexadecimal digits; string values are plain printable ASCII
// without escapes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "derive/credentials.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::derive {

// An enrolment file is about a kilobyte; anything much larger is not one.
inline constexpr size_t kMaxEnrolmentFileSize = 16 * 1024;

struct Enrolment {
  int64_t serverIndex = 0;
  int64_t userIndex = 0;
  std::string username;
  // As the client sends them: 64 lower-case hexadecimal digits each, in order.
  std::array<SecretString, kKnockWordCount> knockHashes;
  SessionKeys sessionKeys;  // 32 bytes each way
};

// The file content, members in the order above, two blanks of indentation
// and a final line feed. The record must be complete (see checkEnrolment).
Result<SecretString> encodeEnrolment(const Enrolment& e);

// Parses a file content by the rules above.
Result<Enrolment> decodeEnrolment(std::string_view text);

// The checks the reader applies to a decoded record: index ranges, the
// username's form, the hashes' and keys' lengths and digits.
Status checkEnrolment(const Enrolment& e);

}  // namespace murl::derive
