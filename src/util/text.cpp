#include "util/text.h"

#include <utf8proc.h>

#include <cstdio>
#include <limits>

namespace murl::text {
namespace {

// Code points shown escaped: controls, separators other than the ASCII
// blank, format characters and private-use characters. Format characters
// (category Cf) are invisible yet act on what is shown: the bidirectional
// embeddings, overrides and isolates (U+202A-202E, U+2066-2069) reorder
// the text around them, so that a peer could make its reply read as
// something else.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  if (c != ' ' && isWhiteSpace(c)) return false;
  if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

// Length of the white-space sequence ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp = 0;
    if (decodeUtf8(s, end - len, cp) == len) return isWhiteSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t whiteSpaceAt(std::string_view s, size_t i) {
  char32_t cp = 0;
  const size_t len = decodeUtf8(s, i, cp);
  return len != 0 && isWhiteSpace(cp) ? len : 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t len = whiteSpaceAt(s, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t len = spaceBefore(s, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const size_t len = whiteSpaceAt(s, i);
    if (len != 0) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += len;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

namespace {

// Appends s to out with control characters, invalid bytes and unprintable
// code points escaped; `inQuotes` escapes quotes and backslashes as well.
void appendEscaped(std::string& out, std::string_view s, bool inQuotes, bool keepLineFeeds) {
  char hex[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += hex;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += inQuotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += inQuotes ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += keepLineFeeds ? "\n" : "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(cp));
          out += hex;
        } else if (cp <= 0xFFFF) {
          std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
          out += hex;
        } else {
          std::snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(cp));
          out += hex;
        }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true, false);
  out += '"';
  return out;
}

std::string escapeUnprintable(std::string_view s, bool keepLineFeeds) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false, keepLineFeeds);
  return out;
}

bool parseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

}  // namespace murl::text
