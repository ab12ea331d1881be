// Pure rules of the handshake.
#include <limits>

#include "channel/channel_test_support.h"
#include "channel/handshake.h"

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
  for (int64_t ok : {0, 3, 16, 4096, 65537}) EXPECT_TRUE(checkPaddingSize(ok).ok()) << ok;
  // 2 leaves no room for payload: the first keystroke would end the session.
  for (int64_t bad : {-1, 1, 2, 65538, 65552}) {
    auto st = checkPaddingSize(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message(), "invalid padding size " + std::to_string(bad) +
                                        ": the stream needs 0 (legacy) or 3 to 65537 bytes");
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

}  // namespace
}  // namespace murl::channel
