// Rekey bookkeeping: limits of messages, bytes and time.
#include "channel/channel_test_support.h"
#include "channel/encrypted_session.h"

namespace murl::channel {
namespace {

using namespace testing;

TEST(Rekey, AfterOneHundredThousandCalls) {
  FakeClock clock;
  auto pp = packetPair();
  auto s = makeSession(Role::Client, clock);  // the limits in force in the program
  s->SetPaddingSize(64);
  // Empty padded writes count one message each and send nothing.
  for (int i = 0; i < 99999; ++i) ASSERT_TRUE(s->WriteStream(*pp.conn, {}).ok());
  EXPECT_FALSE(s->shouldRekey());
  EXPECT_EQ(s->rekeyCounters().messages, 99999u);
  ASSERT_TRUE(s->WriteStream(*pp.conn, {}).ok());
  EXPECT_TRUE(s->shouldRekey());
  // The next call rekeys first, then counts itself.
  ASSERT_TRUE(s->WriteStream(*pp.conn, asBytes("x")).ok());
  EXPECT_EQ(s->rekeyCounters().messages, 1u);
  EXPECT_EQ(s->rekeyCounters().bytes, 1u);
  EXPECT_FALSE(s->shouldRekey());
}

TEST(Rekey, AfterOneGibibyteInBothDirections) {
  FakeClock clock;
  auto s = makeSession(Role::Client, clock);
  s->updateRekeyCounters(1073741823 - 5, true);
  s->updateRekeyCounters(5, false);
  EXPECT_FALSE(s->shouldRekey());
  s->updateRekeyCounters(1, false);
  EXPECT_TRUE(s->shouldRekey());
}

TEST(Rekey, AfterOneHour) {
  FakeClock clock;
  auto s = makeSession(Role::Client, clock);
  clock.advance(std::chrono::hours(1) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(s->shouldRekey());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(s->shouldRekey());
  // A stream call rekeys; the hour is counted afresh from then.
  auto t = tcpPair();
  ASSERT_TRUE(s->WriteStream(*t.client, asBytes("x")).ok());
  EXPECT_FALSE(s->shouldRekey());
  clock.advance(std::chrono::minutes(59));
  EXPECT_FALSE(s->shouldRekey());
  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(s->shouldRekey());
}

// Real traffic through small limits: reads and writes count together, the
// handshake records do not count, and the wire does not change across a
// rekey (the peer keeps opening packets).
TEST(Rekey, StreamTrafficAcrossRekeysStaysReadable) {
  for (int64_t p : {0, 64}) {
    SCOPED_TRACE(p);
    FakeClock clock;
    RekeyLimits limits;
    limits.bytes = 100;
    limits.messages = 1000;
    auto t = tcpPair();
    auto client = makeSession(Role::Client, clock, limits);
    auto server = makeSession(Role::Server);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(client->WriteEncrypted(*t.client, asBytes(std::string(60, 'h'))).ok());
      ASSERT_TRUE(server->ReadEncrypted(*t.server).ok());
    }
    EXPECT_EQ(client->rekeyCounters().bytes, 0u);
    EXPECT_EQ(client->rekeyCounters().messages, 0u);
    client->SetPaddingSize(p);
    server->SetPaddingSize(p);

    t.client->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    t.server->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    uint8_t buf[128];
    ASSERT_TRUE(client->WriteStream(*t.client, asBytes(std::string(60, 'a'))).ok());
    ASSERT_TRUE(server->ReadStream(*t.server, buf).ok());
    ASSERT_TRUE(server->WriteStream(*t.server, asBytes(std::string(40, 'b'))).ok());
    auto n = client->ReadStream(*t.client, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(client->rekeyCounters().bytes, 100u);
    EXPECT_EQ(client->rekeyCounters().messages, 2u);
    EXPECT_TRUE(client->shouldRekey());
    // This write rekeys, and its packet still opens at the peer.
    ASSERT_TRUE(client->WriteStream(*t.client, asBytes("after")).ok());
    n = server->ReadStream(*t.server, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(str(std::span(buf, *n)), "after");
    EXPECT_EQ(client->rekeyCounters().bytes, 5u);
    EXPECT_EQ(client->rekeyCounters().messages, 1u);
  }
}

TEST(Rekey, ReaderAndWriterCountingAtOnce) {
  // One task writes while another reads, with a rekey limit low enough that
  // both trigger rekeys repeatedly; everything must still arrive intact.
  RekeyLimits limits;
  limits.messages = 7;
  auto t = tcpPair();
  auto client = makeSession(Role::Client, systemClock(), limits);
  auto server = makeSession(Role::Server, systemClock(), limits);
  client->SetPaddingSize(32);
  server->SetPaddingSize(32);
  constexpr int kCount = 2000;
  Peer echo([&] {
    uint8_t buf[32];
    t.server->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    for (int i = 0; i < kCount; ++i) {
      auto n = server->ReadStream(*t.server, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_TRUE(server->WriteStream(*t.server, std::span(buf, *n)).ok());
    }
  });
  Peer writer([&] {
    for (int i = 0; i < kCount; ++i) {
      const uint8_t b = static_cast<uint8_t>(i);
      ASSERT_TRUE(client->WriteStream(*t.client, std::span(&b, 1)).ok());
    }
  });
  uint8_t buf[32];
  t.client->setReadDeadline(std::chrono::steady_clock::now() + 30s);
  for (int i = 0; i < kCount; ++i) {
    auto n = client->ReadStream(*t.client, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(*n, 1u);
    ASSERT_EQ(buf[0], static_cast<uint8_t>(i));
  }
  writer.join();
  echo.join();
  // Each task checks before it counts, so at most one count per task lies
  // beyond the limit.
  EXPECT_LE(client->rekeyCounters().messages, 8u);
}

}  // namespace
}  // namespace murl::channel
