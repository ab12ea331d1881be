// Pure rules of the handshake and the plain-text helpers.
#include <limits>

#include "channel/channel_test_support.h"
#include "channel/handshake.h"
#include "channel/wire_text.h"

namespace murl::channel {
namespace {

using namespace testing;

TEST(Negotiation, LineRules) {
  struct Case {
    const char* response;
    std::optional<std::string> mode;
    std::optional<int64_t> padding;
    bool ready;
    const char* printed;
  };
  const Case cases[] = {
      {"PROTOCOL_ACCEPTED:MURL/2.0-PQ-ONLY\nPADDING_ACCEPTED:PADDING 256", "MURL/2.0-PQ-ONLY", 256,
       false, "✓ Protocol: MURL/2.0-PQ-ONLY\n✓ Padding: 256 bytes\n"},
      {"PADDING_ACCEPTED:LEGACY", std::nullopt, 0, false, "✓ Padding: LEGACY mode\n"},
      {"PADDING_ACCEPTED:512", std::nullopt, 512, false, "✓ Padding: 512 bytes\n"},
      {"PADDING_ACCEPTED: 512", std::nullopt, std::nullopt, false, ""},
      {"PADDING_ACCEPTED:+64", std::nullopt, 64, false, "✓ Padding: 64 bytes\n"},
      {"PADDING_ACCEPTED:-3", std::nullopt, -3, false, "✓ Padding: -3 bytes\n"},
      {"PADDING_ACCEPTED:9223372036854775808", std::nullopt, std::nullopt, false, ""},
      {"PADDING_ACCEPTED:0x40", std::nullopt, std::nullopt, false, ""},
      {"PADDING_ACCEPTED:PADDING 256 extra", std::nullopt, std::nullopt, false, ""},
      {"PADDING_ACCEPTED:PADDING  \t 128", std::nullopt, 128, false, "✓ Padding: 128 bytes\n"},
      {"PADDING_ACCEPTED:legacy", std::nullopt, std::nullopt, false, ""},
      // The last padding line wins.
      {"PADDING_ACCEPTED:64\nPADDING_ACCEPTED:LEGACY", std::nullopt, 0, false,
       "✓ Padding: 64 bytes\n✓ Padding: LEGACY mode\n"},
      // A blank after the colon stays part of the mode; an empty mode is taken.
      {"PROTOCOL_ACCEPTED: X", " X", std::nullopt, false, "✓ Protocol:  X\n"},
      {"PROTOCOL_ACCEPTED:", "", std::nullopt, false, "✓ Protocol: \n"},
      // Lines are trimmed; the shell signal may sit anywhere in a line ...
      {"  PADDING_ACCEPTED:64 \r\n  now READY_FOR_SHELL!  ", std::nullopt, 64, true,
       "✓ Padding: 64 bytes\n✓ Shell initialization signal received\n"},
      // ... but never in a line with one of the two prefixes.
      {"PROTOCOL_ACCEPTED:READY_FOR_SHELL", "READY_FOR_SHELL", std::nullopt, false,
       "✓ Protocol: READY_FOR_SHELL\n"},
      {"PADDING_ACCEPTED:READY_FOR_SHELL", std::nullopt, std::nullopt, false, ""},
      {"unknown line\n\n", std::nullopt, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    const Negotiation n = parseNegotiation(c.response);
    EXPECT_EQ(n.protocolMode, c.mode);
    EXPECT_EQ(n.paddingSize, c.padding);
    EXPECT_EQ(n.shellReady, c.ready);
    EXPECT_EQ(n.printed, c.printed);
  }
}

TEST(Negotiation, AppliesToTheSession) {
  auto s = makeSession(Role::Client);
  s->setProtocolMode("MURL/2.0-PQ-HYBRID");
  s->SetPaddingSize(128);
  applyNegotiation(parseNegotiation("READY_FOR_SHELL"), *s);
  EXPECT_EQ(s->protocolMode(), "MURL/2.0-PQ-HYBRID");
  EXPECT_EQ(s->GetPaddingSize(), 128);
  applyNegotiation(parseNegotiation("PROTOCOL_ACCEPTED:M\nPADDING_ACCEPTED:LEGACY"), *s);
  EXPECT_EQ(s->protocolMode(), "M");
  EXPECT_EQ(s->GetPaddingSize(), 0);
}

TEST(Negotiation, PaddingRequestRounding) {
  const std::pair<int64_t, int64_t> cases[] = {
      {100, 112}, {128, 128}, {1, 16}, {17, 32}, {0, 0}, {-5, -5}, {65537, 65552},
  };
  for (const auto& [in, out] : cases) {
    auto r = roundPaddingRequest(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, out) << in;
  }
  EXPECT_FALSE(roundPaddingRequest(std::numeric_limits<int64_t>::max()).ok());
}

TEST(Negotiation, PaddingSizesTheStreamCanCarry) {
  for (int64_t ok : {0, 2, 16, 4096, 65537}) EXPECT_TRUE(checkPaddingSize(ok).ok()) << ok;
  for (int64_t bad : {-1, 1, 65538, 65552}) {
    auto st = checkPaddingSize(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().message().find("invalid padding size " + std::to_string(bad)),
              std::string::npos);
  }
}

TEST(Negotiation, ProtocolModeAndModeLine) {
  EXPECT_EQ(protocolModeFor("pq-only"), "MURL/2.0-PQ-ONLY");
  for (const char* other : {"auto", "", "hybrid", "PQ-ONLY", "pq-only "}) {
    EXPECT_EQ(protocolModeFor(other), "MURL/2.0-PQ-HYBRID") << other;
  }
  EXPECT_TRUE(isServerModeLine("SERVER_MODE:"));
  EXPECT_TRUE(isServerModeLine("SERVER_MODE:hybrid pq"));
  EXPECT_FALSE(isServerModeLine("server_mode:x"));
  EXPECT_FALSE(isServerModeLine("HELLO"));
}

TEST(WireText, TrimAndFields) {
  EXPECT_EQ(trimSpace("  Authorization successful \r\n"), "Authorization successful");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(trimSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not white space
  EXPECT_EQ(trimSpace("\xA0x"), "\xA0x");                  // a stray byte is not either
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(splitFields(" a \t b\xE2\x80\x83"
                        "c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(WireText, QuoteEscapes) {
  EXPECT_EQ(quote("Authorization successful"), "\"Authorization successful\"");
  EXPECT_EQ(quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xff\"");
  EXPECT_EQ(quote("\xC2\xA0"), "\"\\u00a0\"");
}

TEST(WireText, Decimal) {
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

}  // namespace
}  // namespace murl::channel
