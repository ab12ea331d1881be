// Text helpers shared by the protocol, derivation and option code: UTF-8
// decoding, splitting and trimming at Unicode white space, Go-style quoting
// and strict decimal parsing. Character categories come from utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murl::text {

// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length (1 to 4),
// or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
// and code points above U+10FFFF are invalid).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);

// The Unicode White_Space characters: ASCII blanks and controls
// \t\n\v\f\r, U+0085, U+00A0 and the space separators.
bool isWhiteSpace(char32_t c);

// Length of the white-space character at s[i], or 0. Bytes that are not
// valid UTF-8 are never white space.
size_t whiteSpaceAt(std::string_view s, size_t i);

// Removes white space from both ends.
std::string_view trimSpace(std::string_view s);

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// A double-quoted literal with backslash escapes: quotes, backslashes,
// control and invalid bytes escaped, printable UTF-8 kept as it is.
std::string quote(std::string_view s);

// Text from a peer made safe to show: control characters, escape sequences,
// format characters (category Cf, the bidirectional controls among them)
// and invalid UTF-8 escaped as quote() escapes them, everything printable
// (quotes and backslashes included) left as it is, and no quotes added. With
// `keepLineFeeds`, line feeds stay line feeds (for replies shown as lines).
std::string escapeUnprintable(std::string_view s, bool keepLineFeeds = false);

// A decimal integer: an optional sign and digits within the signed 64-bit
// range, nothing before or after.
bool parseDecimal(std::string_view s, int64_t& out);

}  // namespace murl::text
