#include "channel/net.h"

#include <netinet/tcp.h>

#include <atomic>

#include "channel/channel_test_support.h"

namespace murl::channel {
namespace {

using namespace testing;

TEST(SplitHostPort, FollowsTheUsualRules) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"example.org:2222", "example.org", "2222", nullptr},
      {":2222", "", "2222", nullptr},
      {"[::1]:22", "::1", "22", nullptr},
      {"host:ssh", "host", "ssh", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:22", nullptr, nullptr, "address ::1:22: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]:22:1", nullptr, nullptr, "address [::1]:22:1: too many colons in address"},
      {"[::1:22", nullptr, nullptr, "address [::1:22: missing ']' in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Conn, DialRefusedNamesTheAddress) {
  DeadPort dead;
  auto c = Conn::dial(dead.address(), 2s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp " + dead.address() + ": connect: connection refused");
}

TEST(Conn, DialUnknownHostFails) {
  auto c = Conn::dial("no-such-host.invalid:22", 2s);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("dial tcp: lookup no-such-host.invalid"), std::string::npos)
      << c.error().message();
}

TEST(Conn, DialedConnectionsHaveNoDelay) {
  auto p = tcpPair();
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(p.client->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  EXPECT_EQ(p.client->remoteAddress().rfind("127.0.0.1:", 0), 0u) << p.client->remoteAddress();
}

TEST(Conn, EndOfStreamKinds) {
  auto p = tcpPair();
  sendRaw(*p.server, "ab");
  ASSERT_TRUE(p.server->shutdownWrite().ok());
  uint8_t buf[4];
  auto st = p.client->readFull(buf);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::UnexpectedEof));
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  auto n = p.client->read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream));
  EXPECT_EQ(n.error().message(), "EOF");
  // The half-closed side still receives.
  sendRaw(*p.client, "x");
  uint8_t one[1];
  ASSERT_TRUE(p.server->readFull(one).ok());
  EXPECT_EQ(one[0], 'x');
}

TEST(Conn, ReadDeadlineIsATimeout) {
  auto p = tcpPair();
  p.client->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  uint8_t buf[4];
  auto n = p.client->read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::Timeout));
  EXPECT_NE(n.error().message().find("i/o timeout"), std::string::npos);
  // A cleared deadline lets the next read wait for data.
  p.client->setReadDeadline(std::nullopt);
  sendRaw(*p.server, "z");
  n = p.client->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST(Conn, CloseWakesABlockedReaderAndIsIdempotent) {
  auto p = tcpPair();
  std::atomic<bool> started{false};
  Result<size_t> got = Error("not run");
  std::thread reader([&] {
    uint8_t buf[8];
    started = true;
    got = p.client->read(buf);
  });
  while (!started) std::this_thread::yield();
  p.client->close();
  p.client->close();
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrorKind::Closed));
  EXPECT_NE(got.error().message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(p.client->closed());
  EXPECT_FALSE(p.client->writeAll(asBytes("x")).ok());
  // The peer sees the connection end.
  uint8_t buf[1];
  p.server->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto n = p.server->read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream));
}

TEST(Conn, PeerResetIsRecognisable) {
  auto p = tcpPair();
  const linger l{1, 0};  // close with RST
  setsockopt(p.server->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  p.server.reset();
  uint8_t buf[4];
  p.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto n = p.client->read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::Reset));
  EXPECT_NE(n.error().message().find("connection reset by peer"), std::string::npos);
}

TEST(LineReader, LeavesTheBytesAfterTheLineForTheNextReader) {
  auto p = tcpPair();
  sendRaw(*p.server, std::string("SERVER_MODE:x\n\x00\x01\x02tail", 21));
  LineReader r(*p.client);
  auto line = r.readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "SERVER_MODE:x\n");
  EXPECT_TRUE(r.buffered().empty());
  uint8_t rest[7];
  p.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(p.client->readFull(rest).ok());
  EXPECT_EQ(str(rest), std::string("\x00\x01\x02tail", 7));
}

TEST(LineReader, LineArrivingInPiecesAndFailures) {
  auto p = tcpPair();
  LineReader r(*p.client, 16);
  sendRaw(*p.server, "ab");
  Peer peer([&] { sendRaw(*p.server, "cd\nef"); });
  auto line = r.readLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "abcd\n");
  peer.join();
  // Longer than the buffer without a line feed.
  sendRaw(*p.server, "0123456789abcdef0");
  auto tooLong = r.readLine();
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().message().find("line too long"), std::string::npos);

  // End of stream before the line feed.
  auto q = tcpPair();
  LineReader r2(*q.client);
  sendRaw(*q.server, "Authorization successful");
  ASSERT_TRUE(q.server->shutdownWrite().ok());
  auto cut = r2.readLine();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is(ErrorKind::UnexpectedEof));
}

}  // namespace
}  // namespace murl::channel
