// The single-owner stream for an event loop: queued payloads leave as the
// same packets the blocking stream sends, receiving never waits, and a peer
// that stops reading fills a bounded queue and is then declared lost.
#include "channel/stream_link.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "channel/channel.h"
#include "channel/channel_test_support.h"
#include "util/event_loop.h"

namespace murl::channel {
namespace {

using namespace testing;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

// Everything the peer can read within `bound`, until the sender closes.
std::vector<uint8_t> drain(Conn& c, size_t want) {
  std::vector<uint8_t> got(want);
  c.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(c.readFull(got).ok());
  c.setReadDeadline(std::nullopt);
  return got;
}

// Legacy messages carry no filler: the queued bytes must equal, byte for
// byte, what WriteStream of an identically keyed session sends. Padded
// packets carry random filler, so there the sizes must match and the peer
// must read the same payloads back.
TEST(StreamLinkTest, QueuedPayloadsAreTheBytesTheBlockingStreamSends) {
  for (const int64_t p : {0, 64, 4096}) {
    SCOPED_TRACE(p);
    const std::vector<std::vector<uint8_t>> payloads = {
        pattern(1, 1), pattern(p > 0 ? static_cast<size_t>(p) - 2 : 65519, 2),
        pattern(p > 0 ? static_cast<size_t>(p) - 1 : 65519, 3), pattern(3000, 4)};

    auto blocking = tcpPair();
    auto reference = makeSession(Role::Client);
    reference->SetPaddingSize(p);
    for (const auto& payload : payloads) {
      ASSERT_TRUE(reference->WriteStream(*blocking.client, payload).ok());
    }
    blocking.client->close();
    const std::string expected = readAll(*blocking.server);

    auto queued = tcpPair();
    auto session = makeSession(Role::Client);
    session->SetPaddingSize(p);
    StreamLink link(*queued.client, *session);
    for (const auto& payload : payloads) ASSERT_TRUE(link.queue(payload).ok());
    EXPECT_EQ(link.pending(), expected.size());
    while (link.wantsWrite()) ASSERT_TRUE(link.flush().ok());
    const auto wire = drain(*queued.server, expected.size());
    EXPECT_EQ(session->writeSeq(), reference->writeSeq());
    if (p == 0) {
      EXPECT_EQ(str(wire), expected);
    }

    // The peer reads the same bytes back, in order.
    auto reader = makeSession(Role::Server);
    reader->SetPaddingSize(p);
    auto again = tcpPair();
    sendRaw(*again.client, wire);
    again.client->close();
    std::vector<uint8_t> sent, received;
    for (const auto& payload : payloads) sent.insert(sent.end(), payload.begin(), payload.end());
    while (received.size() < sent.size()) {
      auto got = reader->readStreamPayload(*again.server);
      ASSERT_TRUE(got.ok()) << got.error().message();
      received.insert(received.end(), got->begin(), got->end());
    }
    EXPECT_EQ(received, sent);
  }
}

// A packet that arrives in pieces is "nothing yet" until it is whole, and
// is then one frame; the end of the stream is an error of its kind.
TEST(StreamLinkTest, ReceivingNeverWaitsAndKeepsAPartFrame) {
  for (const int64_t p : {0, 64}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto local = makeSession(Role::Client);
    local->SetPaddingSize(p);
    auto remote = makeSession(Role::Server);
    remote->SetPaddingSize(p);
    FrameQueueLink link(*t.client, *local, FrameSender::Client);

    std::vector<uint8_t> wire;
    ASSERT_TRUE(remote->sealStream(encodeData(asBytes("hello")), wire).ok());
    ASSERT_TRUE(remote->sealStream(encodePing(7), wire).ok());
    const size_t first = p > 0 ? static_cast<size_t>(p) + 16 : 2 + 6 + 16;

    auto nothing = link.receive();
    ASSERT_TRUE(nothing.ok()) << nothing.error().message();
    EXPECT_FALSE(nothing->has_value());

    sendRaw(*t.server, std::span<const uint8_t>(wire.data(), first - 5));
    const auto waitFor = [&]() -> std::optional<Frame> {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < until) {
        auto got = link.receive();
        EXPECT_TRUE(got.ok());
        if (!got.ok() || got->has_value()) return got.ok() ? **got : std::optional<Frame>();
        std::this_thread::sleep_for(5ms);
      }
      return std::nullopt;
    };
    std::this_thread::sleep_for(20ms);
    auto partial = link.receive();
    ASSERT_TRUE(partial.ok());
    EXPECT_FALSE(partial->has_value());

    sendRaw(*t.server, std::span<const uint8_t>(wire.data() + first - 5, wire.size() - first + 5));
    auto data = waitFor();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->type, FrameType::Data);
    EXPECT_EQ(str(data->data), "hello");
    auto ping = waitFor();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->type, FrameType::Ping);
    EXPECT_EQ(ping->token, 7u);

    t.server->close();
    std::this_thread::sleep_for(20ms);
    auto end = link.receive();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().is(ErrorKind::EndOfStream)) << end.error().message();
  }
}

// A session loop in small: a source (standing in for a pty) fed as fast as
// it takes bytes, a channel that reads it only while the link has room, and
// a peer that never reads. The link's queue stays within its bound, the
// source is left unread once it is full, and the keepalive check declares
// the link lost three intervals after the socket last took a byte.
TEST(StreamLinkTest, APeerThatStopsReadingFillsABoundedQueueAndIsDeclaredLost) {
  constexpr size_t kLimit = 64 * 1024;
  constexpr auto kInterval = 100ms;
  auto t = tcpPair();
  // Small socket buffers so that the stall comes soon.
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(t.client->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(t.server->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto session = makeSession(Role::Server);
  session->SetPaddingSize(64);
  FrameQueueLink link(*t.client, *session, FrameSender::Server, kLimit);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd source(sv[0]), feeder(sv[1]);
  FdChannel pty(source.get(), kLimit);
  struct Out final : ChannelOutput {
    FrameQueueLink& link;
    explicit Out(FrameQueueLink& l) : link(l) {}
    bool hasRoom() const override { return link.hasRoom(); }
    Status send(std::span<const uint8_t> bytes) override { return link.queueData(bytes); }
  } out(link);

  EventLoop loop;
  size_t maxPending = 0;
  std::optional<Error> failure;
  std::optional<SteadyTime> lostAt;
  std::optional<SteadyTime> stalledFrom;
  const auto update = [&] {
    maxPending = std::max(maxPending, link.pending());
    loop.setInterest(source.get(), pty.wantsRead() && link.hasRoom() ? POLLIN : 0);
    loop.setInterest(t.client->fd(), link.wantsWrite() ? POLLOUT : 0);
  };
  loop.watch(source.get(), POLLIN, [&](short) {
    if (auto st = pty.onReadable(out); !st) failure = st.error();
    update();
  });
  loop.watch(t.client->fd(), 0, [&](short) {
    if (auto st = link.flush(); !st) failure = st.error();
    update();
  });
  const std::vector<uint8_t> chunk(4096, 'x');
  std::function<void()> feed = [&] {
    while (::write(feeder.get(), chunk.data(), chunk.size()) > 0) {
    }
    loop.after(5ms, feed);
  };
  std::function<void()> keepalive = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (auto since = link.stalledSince(); since && now - *since >= 3 * kInterval) {
      lostAt = now;
      stalledFrom = since;
      loop.stop();
      return;
    }
    loop.after(kInterval / 4, keepalive);
  };
  feed();
  keepalive();
  update();
  loop.after(20s, [&] { loop.stop(); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.run().ok());
  ASSERT_FALSE(failure) << failure->message();
  ASSERT_TRUE(lostAt.has_value()) << "never declared lost";
  EXPECT_LT(*lostAt - start, 10s);
  EXPECT_LE(*lostAt - *stalledFrom, 3 * kInterval + kInterval / 2);
  // Bounded: the limit and at most one read's worth of packets beyond it.
  EXPECT_GE(maxPending, kLimit);
  EXPECT_LE(maxPending, kLimit + 2 * 16384);
  // The source is no longer read: what the feeder wrote waits there.
  int unread = 0;
  ASSERT_EQ(::ioctl(source.get(), FIONREAD, &unread), 0);
  EXPECT_GT(unread, 0);
}

}  // namespace
}  // namespace murl::channel
