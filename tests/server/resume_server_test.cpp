// Resumed sessions against the reference server as a real process: a
// session whose connection is lost stays detached, and only its owner, with
// a proof bound to the new connection, gets it back. Forged proofs, proofs
// made for another connection, other users, unknown identifiers and a byte
// replay of a valid resume are all turned away without touching it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "channel/frames.h"
#include "channel/resume.h"
#include "connkey_support.h"
#include "crypto/crypto.h"
#include "session_monitor.h"
#include "support/root_only.h"
#include "support/test_accounts.h"

namespace murl::server::testing {
namespace {

// Asks for session control and resuming; names `id` when resuming.
std::function<void(channel::HandshakeConfig&)> resumeFeatures(
    std::optional<channel::ResumeId> id = std::nullopt) {
  return [id](channel::HandshakeConfig& cfg) {
    cfg.wantedFeatures = {std::string(channel::kControlFeature),
                          std::string(channel::kResumeFeature)};
    cfg.resumeId = id;
  };
}

// The frames of one test connection, with the DATA bytes it received.
struct Link {
  explicit Link(Client& c)
      : frames(*c.cs.conn, *c.cs.session, channel::FrameSender::Client), conn(*c.cs.conn) {}

  // Reads frames until a DATA byte sequence ending with `needle` arrived,
  // answering PINGs and skipping the rest.
  Status readUntil(std::string_view needle) {
    conn.setReadDeadline(std::chrono::steady_clock::now() + kIo);
    for (;;) {
      auto f = frames.receive();
      if (!f) return f.error();
      if (f->ignored) continue;
      if (f->type == channel::FrameType::Ping) (void)frames.sendPong(f->token);
      if (f->type != channel::FrameType::Data) continue;
      received += f->data.size();
      text.append(f->data.begin(), f->data.end());
      if (text.find(needle) != std::string::npos) return {};
    }
  }

  // The first frame that is not DATA, PING or ACK.
  Result<channel::FrameType> nextControlFrame() {
    conn.setReadDeadline(std::chrono::steady_clock::now() + kIo);
    for (;;) {
      auto f = frames.receive();
      if (!f) return f.error();
      if (f->ignored) continue;
      if (f->type == channel::FrameType::Data) {
        received += f->data.size();
        text.append(f->data.begin(), f->data.end());
        continue;
      }
      if (f->type == channel::FrameType::Ping || f->type == channel::FrameType::Ack) continue;
      if (f->type == channel::FrameType::Resumed) {
        lost = f->lost;
        serverReceived = f->count;
      }
      return f->type;
    }
  }

  channel::FrameLink frames;
  channel::Conn& conn;
  std::string text;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t serverReceived = 0;  // RESUMED: the input the server has
};

// A resume over a new connection of `user`, naming `id`, with `proof`:
// the server's answer frame (RESUMED or REFUSED).
channel::FrameType tryResume(const std::string& addr, const TestUser& user,
                             const channel::ResumeId& id,
                             const std::function<crypto::Sha256Digest(const Client&)>& proof,
                             uint64_t received = 0) {
  Client c;
  connect(c, addr, user, 2, 0, resumeFeatures(id));
  EXPECT_TRUE(c.result.ok()) << c.error();
  if (!c.result.ok()) return channel::FrameType::Data;
  Link link(c);
  const crypto::Sha256Digest p = proof(c);
  EXPECT_TRUE(link.frames.sendFrame(channel::encodeResume(p, received)).ok());
  auto answer = link.nextControlFrame();
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  return answer.ok() ? *answer : channel::FrameType::Data;
}

TEST(ResumeServer, OnlyTheOwnerWithAFreshProofGetsTheDetachedSessionBack) {
  auto server = ServerProcess::start({"--users=1,2", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  const TestUser& other = testUser(2);

  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
  ASSERT_TRUE(a.result->extensions.has(channel::kResumeFeature));
  ASSERT_TRUE(a.ticket.has_value());
  Link la(a);
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("echo A-$((1+1))\n"))).ok());
  ASSERT_TRUE(la.readUntil("A-2").ok()) << la.text;
  // Output the shell makes while nobody is attached waits for the resume.
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("sleep 1; echo LATE-$((3*3))\n"))).ok());
  ASSERT_TRUE(la.readUntil("echo LATE-$((3*3))").ok()) << la.text;  // the echo of the line
  a.cs.conn->close();
  ASSERT_TRUE(server->waitForLog("detached", kIo)) << server->log();

  const channel::ResumeId id = a.ticket->id;
  const SecretBytes& secret = a.ticket->secret;
  channel::ResumeId unknown = id;
  unknown[0] ^= 1;
  std::array<uint8_t, 32> random{};
  ASSERT_TRUE(crypto::randomBytes(random).ok());
  const struct {
    const char* what;
    const TestUser& user;
    channel::ResumeId id;
    std::function<crypto::Sha256Digest(const Client&)> proof;
    const char* logged;
  } refused[] = {
      {"a forged proof", owner, id,
       [&](const Client&) {
         crypto::Sha256Digest d{};
         std::copy(random.begin(), random.end(), d.begin());
         return d;
       },
       "wrong resume proof"},
      {"a proof made for the first connection", owner, id,
       [&](const Client&) { return channel::resumeProof(secret, a.th); }, "wrong resume proof"},
      {"another user, even with the secret", other, id,
       [&](const Client& c) { return channel::resumeProof(secret, c.th); },
       "the session is another user's"},
      {"an unknown identifier", owner, unknown,
       [&](const Client& c) { return channel::resumeProof(secret, c.th); },
       "no session of that identifier"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(tryResume(server->shellAddr, r.user, r.id, r.proof), channel::FrameType::Refused);
    EXPECT_TRUE(server->waitForLog(r.logged, kIo)) << server->log();
  }

  // The owner, through a relay that records what it sends.
  Relay relay(server->shellAddr);
  Client b;
  connect(b, relay.address(), owner, 2, 0, resumeFeatures(id));
  ASSERT_TRUE(b.result.ok()) << b.error() << "\n" << server->log();
  Link lb(b);
  lb.received = la.received;
  ASSERT_TRUE(
      lb.frames.sendFrame(channel::encodeResume(channel::resumeProof(secret, b.th), la.received))
          .ok());
  auto answer = lb.nextControlFrame();
  ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << server->log();
  ASSERT_EQ(*answer, channel::FrameType::Resumed) << server->log();
  EXPECT_EQ(lb.lost, 0u);
  ASSERT_TRUE(lb.readUntil("LATE-9").ok()) << lb.text;
  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("echo B-$((2+2))\n"))).ok());
  ASSERT_TRUE(lb.readUntil("B-4").ok()) << lb.text;

  // The same bytes again on a connection of their own: a new server nonce
  // and key pair, so the first record does not open and nothing changes.
  auto replay = channel::Conn::dial(server->shellAddr, 5s);
  ASSERT_TRUE(replay.ok());
  ASSERT_TRUE((*replay)->writeAll(asBytes(relay.clientBytes())).ok());
  std::array<uint8_t, 4096> sink{};
  (*replay)->setReadDeadline(std::chrono::steady_clock::now() + kIo);
  while ((*replay)->read(sink).ok()) {
  }
  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("echo C-$((3+3))\n"))).ok());
  ASSERT_TRUE(lb.readUntil("C-6").ok()) << lb.text;
  EXPECT_EQ(server->log().find("resumed from", server->log().find("resumed from") + 1),
            std::string::npos)
      << server->log();

  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("exit 3\n"))).ok());
  auto end = lb.nextControlFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, channel::FrameType::Exit);
}

// The client saw its link die before the server did: the resume itself
// ends the old connection and takes the session over.
TEST(ResumeServer, AResumeTakesOverASessionWhoseOldLinkStillLooksAlive) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error();
  Link la(a);
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("echo A-$((1+1))\n"))).ok());
  ASSERT_TRUE(la.readUntil("A-2").ok()) << la.text;

  Client b;
  connect(b, server->shellAddr, owner, 2, 0, resumeFeatures(a.ticket->id));
  ASSERT_TRUE(b.result.ok()) << b.error();
  Link lb(b);
  lb.received = la.received;
  ASSERT_TRUE(lb.frames
                  .sendFrame(channel::encodeResume(channel::resumeProof(a.ticket->secret, b.th),
                                                   la.received))
                  .ok());
  auto answer = lb.nextControlFrame();
  ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << server->log();
  ASSERT_EQ(*answer, channel::FrameType::Resumed) << server->log();
  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("echo B-$((2+2))\n"))).ok());
  ASSERT_TRUE(lb.readUntil("B-4").ok()) << lb.text;
  // The old connection was closed by the server.
  EXPECT_FALSE(la.readUntil("never").ok());
  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("exit\n"))).ok());
  auto end = lb.nextControlFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, channel::FrameType::Exit);
}

// The session's own processes hold it, not the listener: after a restart
// of the listener its detached session resumes through the new one.
TEST(ResumeServer, ADetachedSessionResumesThroughARestartedListener) {
  SpawnOptions keep;
  keep.stopSessions = false;
  auto first = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"}, keep);
  ASSERT_NE(first, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, first->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error();
  Link la(a);
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("echo A-$((1+1))\n"))).ok());
  ASSERT_TRUE(la.readUntil("A-2").ok()) << la.text;
  a.cs.conn->close();
  ASSERT_TRUE(first->waitForLog("detached", kIo)) << first->log();
  const std::string address = first->shellAddr;
  first->signal(SIGTERM);
  ASSERT_TRUE(first->waitExit(kIo).has_value()) << first->log();

  auto second = ServerProcess::start(
      {"--users=1", "--no-knock", "--connkey=require", "--shell-listen=" + address});
  ASSERT_NE(second, nullptr);
  Client b;
  connect(b, second->shellAddr, owner, 2, 0, resumeFeatures(a.ticket->id));
  ASSERT_TRUE(b.result.ok()) << b.error();
  Link lb(b);
  lb.received = la.received;
  ASSERT_TRUE(lb.frames
                  .sendFrame(channel::encodeResume(channel::resumeProof(a.ticket->secret, b.th),
                                                   la.received))
                  .ok());
  auto answer = lb.nextControlFrame();
  ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << second->log();
  ASSERT_EQ(*answer, channel::FrameType::Resumed) << first->log() << second->log();
  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("echo B-$((2+2))\nexit\n"))).ok());
  ASSERT_TRUE(lb.readUntil("B-4").ok()) << lb.text;
  auto end = lb.nextControlFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, channel::FrameType::Exit);
}

// A session over links that damage one packet: the side that receives it
// drops the link, and the resume restarts from what each side delivered,
// so every command runs once and every line of output shows once, in order.
class DamagedLinkTest : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
    ASSERT_NE(server, nullptr);
  }

  // Connects to `addr`, resuming the first session unless this is it.
  std::unique_ptr<Link> open(Client& c, const std::string& addr) {
    const bool first = !ticket.has_value();
    connect(c, addr, testUser(1), 2, GetParam(),
            resumeFeatures(first ? std::nullopt : std::optional(ticketId())));
    EXPECT_TRUE(c.result.ok()) << c.error() << "\n" << server->log();
    if (!c.result.ok()) return nullptr;
    auto link = std::make_unique<Link>(c);
    if (first) {
      ticket.emplace(channel::ResumeTicket{c.ticket->id, SecretBytes(c.ticket->secret)});
      return link;
    }
    // What the earlier links delivered; the output goes on from there, and
    // the input from what the server says it has.
    link->received = shownCount;
    EXPECT_TRUE(link->frames
                    .sendFrame(channel::encodeResume(channel::resumeProof(ticket->secret, c.th),
                                                     shownCount))
                    .ok());
    auto answer = link->nextControlFrame();
    EXPECT_TRUE(answer.ok() && *answer == channel::FrameType::Resumed) << server->log();
    EXPECT_EQ(link->lost, 0u);
    EXPECT_LE(link->serverReceived, typed.size());
    if (link->serverReceived > typed.size()) return nullptr;
    const std::string resend = typed.substr(link->serverReceived);
    if (!resend.empty()) {
      EXPECT_TRUE(link->frames.sendData(asBytes(resend)).ok());
    }
    return link;
  }
  channel::ResumeId ticketId() const { return ticket->id; }

  void type(Link& link, std::string_view line) {
    typed += line;
    (void)link.frames.sendData(asBytes(line));  // may meet a link already dropped
  }
  // The link is over: what it delivered joins the session's output.
  void retire(Link& link) {
    shown += link.text;
    shownCount = link.received;
    link.conn.close();
  }
  size_t detachments() {
    const std::string log = server->log();
    size_t n = 0;
    for (size_t at = log.find(" detached: "); at != std::string::npos;
         at = log.find(" detached: ", at + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<ServerProcess> server;
  std::optional<channel::ResumeTicket> ticket;
  std::string typed;  // every input byte of the session, in order
  std::string shown;  // every output byte delivered by the links retired
  uint64_t shownCount = 0;
};

TEST_P(DamagedLinkTest, EachCommandRunsOnceAndEachLineShowsOnce) {
  // Client to server: the packet of the second command is damaged.
  Relay up(server->shellAddr);
  Client a;
  auto la = open(a, up.address());
  ASSERT_NE(la, nullptr);
  ASSERT_TRUE(la->frames.sendWindowSize({24, 80, 0, 0}).ok());
  type(*la, "echo A-$((1+1))\n");
  ASSERT_TRUE(la->readUntil("A-2").ok()) << la->text;
  up.damageNext(true);
  type(*la, "echo B-$((2+3))\n");
  type(*la, "echo C-$((3+4))\n");
  // The server drops the link at once, saying why; a cut follows anyway.
  ASSERT_TRUE(server->waitForLog("stream out of step", kIo)) << server->log();
  ASSERT_FALSE(up.damagePending(true));
  auto rest = la->readUntil("\x01never");
  ASSERT_FALSE(rest.ok());
  EXPECT_FALSE(rest.error().is(ErrorKind::Timeout)) << rest.error().message();
  retire(*la);
  ASSERT_TRUE(eventually([&] { return detachments() == 1; }, kIo)) << server->log();

  // Server to client: the next packet of output is damaged, and this end
  // drops the link.
  Relay down(server->shellAddr);
  Client b;
  auto lb = open(b, down.address());
  ASSERT_NE(lb, nullptr);
  ASSERT_TRUE(lb->readUntil("C-7").ok()) << shown << lb->text << "\n" << server->log();
  down.damageNext(false);
  type(*lb, "echo D-$((4+4))\n");
  auto damaged = lb->readUntil("\x01never");
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().is(ErrorKind::OutOfStep)) << damaged.error().message();
  retire(*lb);
  ASSERT_TRUE(eventually([&] { return detachments() == 2; }, kIo)) << server->log();

  Client c;
  auto lc = open(c, server->shellAddr);
  ASSERT_NE(lc, nullptr);
  type(*lc, "echo E-$((5+5))\n");
  ASSERT_TRUE(lc->readUntil("E-10").ok()) << shown << lc->text;
  type(*lc, "exit 0\n");
  auto end = lc->nextControlFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, channel::FrameType::Exit);
  retire(*lc);

  size_t at = 0;
  for (const std::string line : {"A-2\r\n", "B-5\r\n", "C-7\r\n", "D-8\r\n", "E-10\r\n"}) {
    SCOPED_TRACE(line);
    const size_t first = shown.find(line);
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(shown.find(line, first + 1), std::string::npos) << shown;
    EXPECT_GE(first, at) << shown;
    at = first;
  }
}

INSTANTIATE_TEST_SUITE_P(StreamForms, DamagedLinkTest, ::testing::Values(0, 256),
                         [](const ::testing::TestParamInfo<int64_t>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

// A frame that breaks the rules ends the session for good: no resume
// brings it back.
TEST(ResumeServer, AFrameThatBreaksTheRulesEndsTheSessionForGood) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  const struct {
    const char* what;
    std::vector<uint8_t> payload;
    const char* logged;
  } cases[] = {
      {"a malformed WINSZ", {0x01, 0x00, 0x18}, "ended: client stream: invalid control frame"},
      {"an ACK beyond the output sent", channel::encodeAck(uint64_t{1} << 40),
       "ended: client stream: acknowledgement of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t ended = server->log().size();
    Client a;
    connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
    ASSERT_TRUE(a.result.ok()) << a.error();
    Link la(a);
    ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
    ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("echo A-$((1+1))\n"))).ok());
    ASSERT_TRUE(la.readUntil("A-2").ok()) << la.text;
    ASSERT_TRUE(a.cs.session->WriteStream(*a.cs.conn, c.payload).ok());
    ASSERT_TRUE(
        eventually([&] { return server->log().find(c.logged, ended) != std::string::npos; }, kIo))
        << server->log();
    EXPECT_EQ(server->log().find(" detached: ", ended), std::string::npos) << server->log();

    const channel::ResumeTicket& ticket = *a.ticket;
    EXPECT_EQ(tryResume(
                  server->shellAddr, owner, ticket.id,
                  [&](const Client& r) { return channel::resumeProof(ticket.secret, r.th); },
                  la.received),
              channel::FrameType::Refused);
    EXPECT_TRUE(eventually(
        [&] {
          return server->log().find("no session of that identifier", ended) != std::string::npos;
        },
        kIo))
        << server->log();
  }
}

// Claims that are refused leave the detached session as it was: the
// detach time-out keeps running from the loss of the link.
TEST(ResumeServer, RefusedClaimsLeaveTheDetachTimeOutWhereItWas) {
  auto server = ServerProcess::start(
      {"--users=1,2", "--no-knock", "--connkey=require", "--detach-timeout=3"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error();
  Link la(a);
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("echo A-$((1+1))\n"))).ok());
  ASSERT_TRUE(la.readUntil("A-2").ok()) << la.text;
  a.cs.conn->close();
  ASSERT_TRUE(server->waitForLog(" detached: ", kIo)) << server->log();
  const auto detached = std::chrono::steady_clock::now();

  const channel::ResumeTicket& ticket = *a.ticket;
  channel::ResumeId unknown = ticket.id;
  unknown[0] ^= 1;
  const auto valid = [&](const Client& c) { return channel::resumeProof(ticket.secret, c.th); };
  const auto forged = [](const Client&) { return crypto::Sha256Digest{}; };
  const auto expired = [&] {
    return server->log().find("expired while detached") != std::string::npos;
  };
  // Claims of every refused kind, one after another, until the session
  // expires (or clearly would have). The owner's claim with a count beyond
  // the output comes first, while the session surely still waits: on a slow
  // machine one round of claims may take the whole detach time-out.
  while (!expired() && std::chrono::steady_clock::now() - detached < 12s) {
    EXPECT_EQ(tryResume(server->shellAddr, owner, ticket.id, valid, la.received + 1'000'000),
              channel::FrameType::Refused);
    EXPECT_EQ(tryResume(server->shellAddr, owner, ticket.id, forged), channel::FrameType::Refused);
    EXPECT_EQ(tryResume(server->shellAddr, testUser(2), ticket.id, valid),
              channel::FrameType::Refused);
    EXPECT_EQ(tryResume(server->shellAddr, owner, unknown, valid), channel::FrameType::Refused);
  }
  ASSERT_TRUE(expired()) << server->log();
  // The owner's claim with a count beyond the output ever sent was refused
  // for that count.
  EXPECT_NE(server->log().find("resume refused: resume position"), std::string::npos)
      << server->log();
  // Three seconds from the loss, and the time the last claims took.
  EXPECT_LT(std::chrono::steady_clock::now() - detached, 8s);
}

// A client that floods the server with large DATA frames and PINGs while
// the shell echoes everything back: the server then sends DATA, PONG and
// ACK frames at once from its two tasks. Every packet it sends must open
// with the next sequence number (no plaintext frame, no number used twice
// or skipped, no packet sealed twice: any of them would fail to open or
// parse), every PONG answers a PING once, and the server lives on.
TEST(ResumeServer, AFloodOfDataAndPingsGetsEveryServerFrameSealedOnceInOrder) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
  Link la(a);
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("cat >/dev/null\n"))).ok());
  ASSERT_TRUE(la.readUntil("cat >/dev/null").ok()) << la.text;

  // 32 KiB of lines per DATA frame, a PING after each, for a few seconds.
  std::string block;
  while (block.size() + 64 <= 32 * 1024) block += std::string(63, 'x') + "\n";
  la.frames.setSendLimit(kIo);
  std::atomic<uint64_t> pings{0};
  std::atomic<bool> floodOver{false};
  std::atomic<bool> sendFailed{false};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      if (!la.frames.sendData(asBytes(block)).ok() || !la.frames.sendPing(pings.load() + 1).ok()) {
        sendFailed = true;
        break;
      }
      ++pings;
    }
    floodOver = true;
  });

  // Reads until the flood is over and its every PING answered.
  uint64_t pongs = 0;
  uint64_t lastAck = 0;
  std::string problem;
  while (problem.empty() && !(floodOver.load() && pongs == pings.load())) {
    a.cs.conn->setReadDeadline(std::chrono::steady_clock::now() + kIo);
    auto f = la.frames.receive();
    if (!f) {
      problem = "receive: " + f.error().message();
    } else if (f->ignored) {
      problem = "a frame of no known type";
    } else if (f->type == channel::FrameType::Pong) {
      if (f->token != pongs + 1) problem = "PONG " + std::to_string(f->token) + " out of turn";
      ++pongs;
    } else if (f->type == channel::FrameType::Ack) {
      if (f->count < lastAck) problem = "ACK went back";
      lastAck = f->count;
    } else if (f->type != channel::FrameType::Data) {
      problem = "unexpected frame type " + std::to_string(static_cast<int>(f->type));
    }
  }
  // A failed check must not leave the sender blocked on a server that has
  // stopped reading.
  if (!problem.empty()) a.cs.conn->close();
  flood.join();
  EXPECT_TRUE(problem.empty()) << problem << "\n" << server->log();
  EXPECT_FALSE(sendFailed.load());
  EXPECT_GT(pings.load(), 0u);
  EXPECT_EQ(a.cs.session->damagedFrames(), 0u);
  EXPECT_GT(lastAck, 0u);

  // The same session still answers, and so does the server.
  // Every block ends a line, so the end of input ends the cat.
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("\x04"))).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("exit 7\n"))).ok());
  auto end = la.nextControlFrame();
  ASSERT_TRUE(end.ok()) << end.error().message() << "\n" << server->log();
  EXPECT_EQ(*end, channel::FrameType::Exit);
  EXPECT_EQ(a.cs.session->damagedFrames(), 0u);
  Client b;
  connect(b, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(b.result.ok()) << b.error() << "\n" << server->log();
  Link lb(b);
  ASSERT_TRUE(lb.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("echo B-$((2+2))\n"))).ok());
  ASSERT_TRUE(lb.readUntil("B-4").ok()) << lb.text << "\n" << server->log();
}

// The old link is stuck: its shell takes no input, so the server's input
// side is blocked writing to the terminal, and nothing is sent. A resume
// still gets its answer at once.
TEST(ResumeServer, AResumeTakesOverASessionWhoseOldLinkIsStuck) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error();
  Link la(a);
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(
      la.frames.sendData(asBytes(std::string_view("stty raw -echo; echo A-$((1+1)); sleep 600\n")))
          .ok());
  ASSERT_TRUE(la.readUntil("A-2").ok()) << la.text;
  // Input until the server stops taking it: the terminal is full and the
  // socket buffers after it.
  la.frames.setSendLimit(500ms);
  const std::string chunk(32 * 1024, 'y');
  Status sent;
  for (int i = 0; i < 4096 && sent.ok(); ++i) sent = la.frames.sendData(asBytes(chunk));
  ASSERT_FALSE(sent.ok());
  ASSERT_TRUE(sent.error().is(ErrorKind::Timeout)) << sent.error().message();

  Client b;
  connect(b, server->shellAddr, owner, 2, 0, resumeFeatures(a.ticket->id));
  ASSERT_TRUE(b.result.ok()) << b.error();
  Link lb(b);
  const auto claimed = std::chrono::steady_clock::now();
  ASSERT_TRUE(lb.frames
                  .sendFrame(channel::encodeResume(channel::resumeProof(a.ticket->secret, b.th),
                                                   la.received))
                  .ok());
  auto answer = lb.nextControlFrame();
  ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << server->log();
  EXPECT_EQ(*answer, channel::FrameType::Resumed) << server->log();
  EXPECT_LT(std::chrono::steady_clock::now() - claimed, 5s) << server->log();
}

// A listener that another account binds to a session's resume socket name,
// in a process of its own, and what reached it: the connections it
// accepted, the bytes and the descriptors sent on them.
class Squatter {
 public:
  struct Take {
    int accepted = 0;
    long bytes = 0;
    int descriptors = 0;
  };

  // Binds `name` as `uid`/`gid`, trying for a while, since the name may
  // still be held by the session's monitor as it ends. False: never bound.
  // A stalling listener accepts nothing and has its one place in the queue
  // of connections taken by one of its own, so that a connect() to it
  // waits.
  bool start(const std::string& name, uid_t uid, gid_t gid, bool stall = false) {
    int report[2], done[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return false;
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      ::close(report[0]);
      ::close(done[1]);
      // System calls only: the test has threads.
      run(name, uid, gid, stall, report[1], done[0]);
    }
    ::close(report[1]);
    ::close(done[0]);
    m_report = report[0];
    m_done = done[1];
    char bound = 0;
    pollfd p{m_report, POLLIN, 0};
    return ::poll(&p, 1, 15000) == 1 && ::read(m_report, &bound, 1) == 1 && bound == 'B';
  }

  // Stops the listener and says what reached it.
  Take finish() {
    Take take{-1, -1, -1};
    if (m_pid <= 0) return take;
    ::close(m_done);
    m_done = -1;
    pollfd p{m_report, POLLIN, 0};
    if (::poll(&p, 1, 15000) == 1) (void)!::read(m_report, &take, sizeof take);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return take;
  }

  ~Squatter() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_report >= 0) ::close(m_report);
    if (m_done >= 0) ::close(m_done);
  }

 private:
  [[noreturn]] static void run(const std::string& name, uid_t uid, gid_t gid, bool stall,
                               int report, int done) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bool bound = false;
    for (int i = 0; i < 500 && !bound; ++i) {
      bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&a), len) == 0;
      if (!bound) ::usleep(20000);
    }
    if (!bound || ::listen(listener, stall ? 0 : 8) != 0) ::_exit(1);
    if (stall) {
      const int own = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (::connect(own, reinterpret_cast<const sockaddr*>(&a), len) != 0) ::_exit(1);
    }
    const char b = 'B';
    if (::write(report, &b, 1) != 1) ::_exit(1);
    Take take;
    pollfd fds[10] = {{done, POLLIN, 0}, {listener, POLLIN, 0}};
    nfds_t n = 2;
    for (;;) {
      if (::poll(fds, n, 60000) <= 0) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0 && stall) fds[1].fd = -1;  // never accepted
      if (fds[1].revents != 0 && !stall && n < 10) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++take.accepted;
          fds[n++] = {c, POLLIN, 0};
        }
      }
      for (nfds_t i = 2; i < n; ++i) {
        if (fds[i].revents == 0 || fds[i].fd < 0) continue;
        char buf[9000];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
        if (got > 0) take.bytes += got;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            take.descriptors += static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
          }
        }
        if (got <= 0) fds[i].fd = -1;  // its end: poll passes over it from now on
      }
    }
    (void)!::write(report, &take, sizeof take);
    ::_exit(0);
  }

  pid_t m_pid = -1;
  int m_report = -1;
  int m_done = -1;
};

// Ends the session on `la` as its user would (the shell exits, the client
// closes) and waits until the server has said so: the ticket of that
// session then names one that no longer exists.
void endSession(ServerProcess& server, Link& la) {
  ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("exit\n"))).ok());
  auto end = la.nextControlFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  ASSERT_EQ(*end, channel::FrameType::Exit);
  ASSERT_TRUE(la.frames.sendClose().ok());
  ASSERT_TRUE(server.waitForLog(" ended: ", kIo)) << server.log();
}

// Once a session has ended, any local account may bind the abstract name
// its monitor listened on. A resume of it must then send that listener
// nothing, neither the new connection's keys nor its socket, and the
// client is told the session has expired.
TEST(ResumeServer, AResumeSendsNothingToASocketOfTheSessionsNameHeldByAnotherAccount) {
  MURL_SKIP_UNLESS_ROOT("binds the session's name as another account");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(nobody->pw_uid, 0u);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
  ASSERT_TRUE(a.ticket.has_value());
  Link la(a);
  ASSERT_NO_FATAL_FAILURE(endSession(*server, la));

  Squatter squatter;
  ASSERT_TRUE(squatter.start(resumeSocketName(a.ticket->id), uid, gid)) << server->log();
  const channel::ResumeTicket& ticket = *a.ticket;
  EXPECT_EQ(
      tryResume(
          server->shellAddr, owner, ticket.id,
          [&](const Client& c) { return channel::resumeProof(ticket.secret, c.th); }, la.received),
      channel::FrameType::Refused)
      << server->log();
  EXPECT_TRUE(server->waitForLog("held by uid " + std::to_string(uid), kIo)) << server->log();
  const Squatter::Take take = squatter.finish();
  EXPECT_LE(take.accepted, 1);
  EXPECT_EQ(take.bytes, 0);
  EXPECT_EQ(take.descriptors, 0);
}

// A listener of an ended session's name that never accepts must not keep
// the monitor of a resuming connection waiting for ever (with the slot of
// its connection) in connect(): it gives up within its claim's wait, sends
// nothing, and the client is told the session has expired.
TEST(ResumeServer, AResumeDoesNotWaitForeverOnASocketOfTheSessionsNameThatNeverAccepts) {
  MURL_SKIP_UNLESS_ROOT("binds the session's name as another account");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(nobody->pw_uid, 0u);
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& owner = testUser(1);
  Client a;
  connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
  ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
  ASSERT_TRUE(a.ticket.has_value());
  Link la(a);
  ASSERT_NO_FATAL_FAILURE(endSession(*server, la));

  Squatter squatter;
  ASSERT_TRUE(squatter.start(resumeSocketName(a.ticket->id), nobody->pw_uid, nobody->pw_gid,
                             /*stall=*/true))
      << server->log();
  const channel::ResumeTicket& ticket = *a.ticket;
  EXPECT_EQ(
      tryResume(
          server->shellAddr, owner, ticket.id,
          [&](const Client& c) { return channel::resumeProof(ticket.secret, c.th); }, la.received),
      channel::FrameType::Refused)
      << server->log();
  // The monitor itself says why, while the listener still stalls.
  EXPECT_TRUE(server->waitForLog("resume of user 1 from 127.0.0.1", kIo)) << server->log();
  EXPECT_TRUE(eventually([&] { return server->children().empty(); }, kIo)) << server->log();
  const Squatter::Take take = squatter.finish();
  EXPECT_EQ(take.accepted, 0);
  EXPECT_EQ(take.bytes, 0);
  EXPECT_EQ(take.descriptors, 0);
}

// A resume passes the account checks a login does: while the session's
// account is locked or has expired, its detached session is refused (the
// client is told the session has expired) and stays as it was; once the
// account is good again, the session resumes.
TEST(ResumeServer, AResumeIsRefusedWhileTheAccountMayNotLogIn) {
  MURL_SKIP_UNLESS_ROOT("creates an account");
  testsupport::TestAccounts accounts;
  ASSERT_TRUE(accounts.locked());
  ASSERT_TRUE(accounts.ensurePamService());
  const std::string account = testsupport::TestAccounts::uniqueName("r");
  ASSERT_TRUE(accounts.add(account, "-s /bin/sh"));
  // A password hash (one no password matches), which usermod -L locks by
  // putting a "!" before it.
  ASSERT_TRUE(testsupport::TestAccounts::run("usermod -p '$6$murl$unmatched' " + account));
  {
    SpawnOptions spawn;
    spawn.mapUsersWhenRoot = false;
    auto server = ServerProcess::start(
        {"--users=1", "--no-knock", "--connkey=require", "--user=1:" + account, "--use-pam=yes"},
        spawn);
    ASSERT_NE(server, nullptr);
    const TestUser& owner = testUser(1);
    Client a;
    connect(a, server->shellAddr, owner, 2, 0, resumeFeatures());
    ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
    ASSERT_TRUE(server->waitForLog("accepted (account " + account + ")", kIo)) << server->log();
    Link la(a);
    ASSERT_TRUE(la.frames.sendWindowSize({24, 80, 0, 0}).ok());
    ASSERT_TRUE(la.frames.sendData(asBytes(std::string_view("echo A-$(id -un)\n"))).ok());
    ASSERT_TRUE(la.readUntil("A-" + account).ok()) << la.text;
    a.cs.conn->close();
    ASSERT_TRUE(server->waitForLog(" detached: ", kIo)) << server->log();

    const channel::ResumeTicket& ticket = *a.ticket;
    const auto proof = [&](const Client& c) { return channel::resumeProof(ticket.secret, c.th); };
    const struct {
      const char* what;
      std::string change, undo, logged;
    } cases[] = {
        {"locked", "usermod -L " + account, "usermod -U " + account, "account is locked"},
        {"expired", "chage -E 0 " + account, "chage -E -1 " + account, "account has expired"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(testsupport::TestAccounts::run(c.change));
      EXPECT_EQ(tryResume(server->shellAddr, owner, ticket.id, proof, la.received),
                channel::FrameType::Refused);
      EXPECT_TRUE(server->waitForLog("resume of user 1 from 127.0.0.1", kIo)) << server->log();
      EXPECT_TRUE(server->waitForLog("refused: account " + account + ": " + c.logged, kIo))
          << server->log();
      ASSERT_TRUE(testsupport::TestAccounts::run(c.undo));
    }
    EXPECT_EQ(server->log().find("resumed from"), std::string::npos) << server->log();

    Client b;
    connect(b, server->shellAddr, owner, 2, 0, resumeFeatures(ticket.id));
    ASSERT_TRUE(b.result.ok()) << b.error();
    Link lb(b);
    lb.received = la.received;
    ASSERT_TRUE(lb.frames.sendFrame(channel::encodeResume(proof(b), la.received)).ok());
    auto answer = lb.nextControlFrame();
    ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << server->log();
    ASSERT_EQ(*answer, channel::FrameType::Resumed) << server->log();
    ASSERT_TRUE(lb.frames.sendData(asBytes(std::string_view("echo B-$((2+2)); exit\n"))).ok());
    ASSERT_TRUE(lb.readUntil("B-4").ok()) << lb.text;
    auto end = lb.nextControlFrame();
    ASSERT_TRUE(end.ok()) << end.error().message();
    EXPECT_EQ(*end, channel::FrameType::Exit);
  }  // the server and its sessions go before the account
}

}  // namespace
}  // namespace murl::server::testing
