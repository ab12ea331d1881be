#include "derive/text.h"

#include <cstdint>

#include "crypto/crypto.h"

namespace murl::derive {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// the first byte does not begin one. Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
size_t validSequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return 0;
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

size_t whiteSpaceLength(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](size_t i) { return i < t.size() ? static_cast<uint8_t>(t[i]) : 0; };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085 NEL, U+00A0 NO-BREAK SPACE
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680 OGHAM SPACE MARK
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                      // U+3000 IDEOGRAPHIC SPACE
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    const size_t ws = whiteSpaceLength(text.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) {
        fields.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

Result<SecretString> normalizeNFKD(std::string_view text) {
  SecretString out;
  out.reserve(text.size() * 2);
  size_t i = 0;
  while (i < text.size()) {
    // Longest run of valid UTF-8, normalised as one piece.
    size_t j = i;
    while (j < text.size()) {
      const size_t n = validSequenceLength(text.substr(j));
      if (n == 0) break;
      j += n;
    }
    if (j > i) {
      auto piece = crypto::nfkd(text.substr(i, j - i));
      if (!piece) return piece.error();
      out.append(piece->view());
      i = j;
    } else {
      out.push_back(text[i]);  // invalid byte: kept as it is
      ++i;
    }
  }
  return out;
}

}  // namespace murl::derive
