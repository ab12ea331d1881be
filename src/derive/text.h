// Text helpers of the derivation code: splitting at white space and Unicode
// normalisation that never rejects a typed secret.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace murl::derive {

// Whether the byte sequence at the start of `text` is a white-space
// character (ASCII and the Unicode White_Space characters); returns its
// length in bytes, or 0.
size_t whiteSpaceLength(std::string_view text);

// Splits at runs of white space; leading and trailing white space and empty
// lines give no fields. Bytes that are not valid UTF-8 are never white space.
std::vector<std::string_view> splitFields(std::string_view text);

// Unicode NFKD of `text`. Valid UTF-8 runs are normalised; bytes that are not
// valid UTF-8 pass through unchanged, so a secret typed in another encoding
// still derives (deterministically) instead of being refused.
Result<SecretString> normalizeNFKD(std::string_view text);

}  // namespace murl::derive
