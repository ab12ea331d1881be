#include <gtest/gtest.h>

#include <regex>

#include "util/byte_reader.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl {
namespace {

TEST(Error, WrapBuildsTheChainAndKeepsTheKind) {
  const Error inner("i/o timeout", ErrorKind::Timeout);
  const Error outer = inner.wrap("failed to read padded packet").wrap("session");
  EXPECT_EQ(outer.message(), "session: failed to read padded packet: i/o timeout");
  EXPECT_TRUE(outer.is(ErrorKind::Timeout));
  EXPECT_EQ(errorf("need %d bytes, have %zu", 36, size_t{35}).message(), "need 36 bytes, have 35");
  const Result<int> r = Error("x");
  EXPECT_FALSE(r.ok());
  const Status s;
  EXPECT_TRUE(s.ok());
}

TEST(ByteReader, NeverReadsPastTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(data);
  EXPECT_EQ(r.u16be(), 0x0102);
  EXPECT_FALSE(r.u64be().has_value());  // 5 left: a failed read consumes nothing
  EXPECT_EQ(r.remaining(), 5u);
  EXPECT_EQ(r.u32be(), 0x03040506u);
  EXPECT_FALSE(r.bytes(2).has_value());
  EXPECT_EQ(r.u8(), 0x07);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8().has_value());
  EXPECT_TRUE(r.bytes(0).has_value());

  uint8_t buf[8];
  storeU64be(buf, 0x0102030405060708ull);
  EXPECT_EQ(loadU64be(buf), 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 0x01);
}

TEST(Secret, MovedFromStringIsWipedAndEmpty) {
  SecretString a("a secret long enough to live on the heap, not inline");
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(b.view(), "a secret long enough to live on the heap, not inline");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

TEST(Secret, ConstantTimeEqual) {
  const uint8_t x[] = {1, 2, 3}, y[] = {1, 2, 3}, z[] = {1, 2, 4};
  EXPECT_TRUE(constantTimeEqual(x, y));
  EXPECT_FALSE(constantTimeEqual(x, z));
  EXPECT_FALSE(constantTimeEqual(x, std::span<const uint8_t>(y, 2)));
}

TEST(Clock, LocalTimestampForm) {
  EXPECT_TRUE(
      std::regex_match(localTimestamp(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
      << localTimestamp();
}

}  // namespace
}  // namespace murl
