// Text helpers for the plain-text parts of the protocol (knock reply, mode
// line, negotiation lines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murl::channel {

// Removes Unicode white space (ASCII blanks and controls \t\n\v\f\r, U+0085,
// U+00A0 and the Unicode space separators) from both ends.
std::string_view trimSpace(std::string_view s);

// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// A double-quoted literal with backslash escapes: quotes, backslashes,
// control and invalid bytes escaped, printable UTF-8 kept as it is.
std::string quote(std::string_view s);

// A decimal integer: an optional sign and digits within the signed 64-bit
// range, nothing before or after.
bool parseDecimal(std::string_view s, int64_t& out);

}  // namespace murl::channel
