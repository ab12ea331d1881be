// Unicode normalisation of typed secrets that never rejects them. Splitting
// at white space lives in util/text.h.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace murl::derive {

// Unicode NFKD of `text`. Valid UTF-8 runs are normalised; bytes that are not
// valid UTF-8 pass through unchanged, so a secret typed in another encoding
// still derives (deterministically) instead of being refused.
Result<SecretString> normalizeNFKD(std::string_view text);

}  // namespace murl::derive
