#include "negotiation.h"

#include <gtest/gtest.h>

namespace murl::server {
namespace {

TEST(Negotiation, PaddingPolicies) {
  struct Case {
    PaddingPolicy policy;
    int64_t fixed;
    std::optional<int64_t> request;
    int64_t granted;
  };
  const std::vector<Case> cases = {
      {PaddingPolicy::Accept, 0, 64, 64},
      {PaddingPolicy::Accept, 0, 3, 3},
      {PaddingPolicy::Accept, 0, 2, 0},  // no room for payload
      {PaddingPolicy::Accept, 0, 65537, 65537},
      {PaddingPolicy::Accept, 0, 1, 0},      // no room for the length field
      {PaddingPolicy::Accept, 0, 65538, 0},  // beyond the 16-bit length field
      {PaddingPolicy::Accept, 0, -16, 0},
      {PaddingPolicy::Accept, 0, 0, 0},
      {PaddingPolicy::Accept, 0, std::nullopt, 0},
      {PaddingPolicy::Legacy, 0, 4096, 0},
      {PaddingPolicy::Fixed, 4096, 0, 4096},
      {PaddingPolicy::Fixed, 64, 128, 64},
  };
  for (const Case& c : cases) {
    NegotiationRequest r;
    r.padding = c.request;
    EXPECT_EQ(negotiate(r, c.policy, c.fixed).paddingSize, c.granted)
        << static_cast<int>(c.policy) << " " << c.request.value_or(-999);
  }
}

TEST(Negotiation, RequestRecordsAndReply) {
  NegotiationRequest r;
  ASSERT_TRUE(takeRequestRecord("PROTOCOL:MURL/2.0-PQ-ONLY", r).ok());
  ASSERT_TRUE(takeRequestRecord("PADDING:112", r).ok());
  EXPECT_FALSE(takeRequestRecord("HELLO", r).ok());
  Negotiated n = negotiate(r, PaddingPolicy::Accept, 0);
  EXPECT_EQ(negotiationReply(n, true),
            "PROTOCOL_ACCEPTED:MURL/2.0-PQ-ONLY\nPADDING_ACCEPTED:112\nREADY_FOR_SHELL");

  // A request that is not a number asks for nothing; an unknown mode gets the default.
  ASSERT_TRUE(takeRequestRecord("PADDING: 112", r).ok());
  ASSERT_TRUE(takeRequestRecord("PROTOCOL:MURL/2.0-PQ-ONLY\nREADY_FOR_SHELL", r).ok());
  n = negotiate(r, PaddingPolicy::Accept, 0);
  EXPECT_EQ(negotiationReply(n, false),
            "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:LEGACY");
}

}  // namespace
}  // namespace murl::server
