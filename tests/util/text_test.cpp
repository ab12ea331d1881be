// UTF-8 white space, quoting and decimal parsing.
#include "util/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace murl::text {
namespace {

TEST(Text, TrimAndFields) {
  EXPECT_EQ(trimSpace("  Authorization successful \r\n"), "Authorization successful");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(trimSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not white space
  EXPECT_EQ(trimSpace("\xA0x"), "\xA0x");                  // a stray byte is not either
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(splitFields(" a \t b\xE2\x80\x83"
                        "c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Text, QuoteEscapes) {
  EXPECT_EQ(quote("Authorization successful"), "\"Authorization successful\"");
  EXPECT_EQ(quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xff\"");
  EXPECT_EQ(quote("\xC2\xA0"), "\"\\u00a0\"");
  EXPECT_EQ(quote("\a\b\f\v"), "\"\\a\\b\\f\\v\"");
}

TEST(Text, EscapeUnprintableKeepsPrintableTextAndAddsNoQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization successful", "Authorization successful"},
      {"say \"hi\" C:\\dir", "say \"hi\" C:\\dir"},              // printable: untouched
      {"caf\xC3\xA9 \xE2\x9C\x85", "caf\xC3\xA9 \xE2\x9C\x85"},  // valid UTF-8 stays
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},   // escape sequences
      {"a\r\nb\tc\x7f", "a\\r\\nb\\tc\\x7f"},
      {"bad \xFF\xC3 byte", "bad \\xff\\xc3 byte"},
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},  // the one-byte CSI of C1
      // Format characters: bidirectional embeddings, overrides and isolates
      // would reorder what is shown around them.
      {"invoice\xE2\x80\xAEtxt.exe", "invoice\\u202etxt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\xD8\x9C\xE2\x80\x8E\xC2\xAD", "\\u061c\\u200e\\u00ad"},  // ALM, LRM, soft hyphen
      {"tag\xF3\xA0\x80\x81", "tag\\U000e0001"},                  // a tag character
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // letters of a RTL script stay
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapeUnprintable(in), out) << in;
  // Inside quotes the same text reads as quote() shows it.
  for (const auto& [in, out] : cases) {
    if (std::string_view(in).find_first_of("\"\\") != std::string_view::npos) continue;
    std::string quoted(1, '"');
    quoted += escapeUnprintable(in);
    quoted += '"';
    EXPECT_EQ(quote(in), quoted) << in;
  }
  EXPECT_EQ(escapeUnprintable("one\ntwo\r\n\x1b[m", true), "one\ntwo\\r\n\\x1b[m");
}

TEST(Text, Decimal) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    int64_t v = 42;
    const bool ok = parseDecimal(text, v);
    EXPECT_EQ(ok, want.has_value()) << text;
    if (want) {
      EXPECT_EQ(v, *want) << text;
    }
  }
}

TEST(Text, SplitFieldsAtUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> out;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"a  b", {"a", "b"}},
      {"\n\na\n", {"a"}},
      {"a\xe3\x80\x80"
       "b\xe2\x80\x82"
       "c\xc2\x85"
       "d",
       {"a", "b", "c", "d"}},
      {"a\xc2\xa9"
       "b",
       {"a\xc2\xa9"
        "b"}},                      // © is not white space
      {"a\xff b", {"a\xff", "b"}},  // invalid byte is part of a word
  };
  for (const auto& c : cases) EXPECT_EQ(splitFields(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace murl::text
