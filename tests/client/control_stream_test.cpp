// The session loop over a stream with session control, on loopback TCP in
// both stream forms, against a scripted server that speaks frames: the exit
// status, the orderly end and the lost link, the keepalive, window sizes,
// and keepalive frames that never count as output.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "channel/channel_test_support.h"
#include "channel/frames.h"
#include "client/screen_reader.h"
#include "client/session_stream.h"
#include "gtest/gtest.h"
#include "terminal/terminal_state.h"
#include "util/secret.h"

namespace murl::client {
namespace {

using namespace std::chrono_literals;
using channel::FrameType;
using channel::Role;
using channel::testing::legacyMessage;
using channel::testing::makeSession;
using channel::testing::paddedPacket;
using channel::testing::sendRaw;
using channel::testing::tcpPair;

using testing::readUntil;

TEST(ProcessExitStatus, ExitCodesAndSignals) {
  const struct {
    channel::ExitStatus status;
    int want;
  } cases[] = {
      {{channel::ExitStatus::Exited, 0}, 0},       {{channel::ExitStatus::Exited, 3}, 3},
      {{channel::ExitStatus::Exited, 255}, 255},   {{channel::ExitStatus::Exited, 256}, 0},
      {{channel::ExitStatus::Signaled, 9}, 137},   {{channel::ExitStatus::Signaled, 1}, 129},
      {{channel::ExitStatus::Signaled, 500}, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processExitStatus(c.status), c.want) << c.status.kind << " " << c.status.value;
  }
}

class ControlSessionTest : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    keysRead.reset(in[0]);
    keysWrite.reset(in[1]);
    screenRead.reset(out[0]);
    screenWrite.reset(out[1]);
    client->SetPaddingSize(GetParam());
    server->SetPaddingSize(GetParam());
    options.inputFd = keysRead.get();
    options.outputFd = screenWrite.get();
    options.errorFd = screenWrite.get();
    options.endOnMarker = false;
    options.prompt = [] { return std::string("PROMPT> "); };
    link = std::make_unique<channel::FrameLink>(*tcp.server, *server, channel::FrameSender::Server);
  }

  void start(std::chrono::milliseconds keepalive = 0ms) {
    m_thread = std::thread([this, keepalive] {
      ControlStream stream(*tcp.client, *client, keepalive);
      end = terminal::runInteractiveSession(stream, options);
      done = true;
    });
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  void TearDown() override { join(); }

  // The next frame from the client that is not keepalive traffic.
  channel::Frame nextFrame(bool skipKeepalive = true) {
    for (;;) {
      auto f = link->receive();
      if (!f) {
        channel::Frame none;
        none.ignored = true;
        return none;
      }
      if (skipKeepalive && (f->type == FrameType::Ping || f->type == FrameType::Pong)) continue;
      return *f;
    }
  }

  channel::testing::TcpPair tcp = tcpPair();
  std::unique_ptr<channel::EncryptedSession> client = makeSession(Role::Client);
  std::unique_ptr<channel::EncryptedSession> server = makeSession(Role::Server);
  std::unique_ptr<channel::FrameLink> link;
  UniqueFd keysRead, keysWrite, screenRead, screenWrite;
  terminal::SessionOptions options;
  terminal::SessionStream::End end;
  std::atomic<bool> done{false};
  std::string screen;
  std::thread m_thread;
};

TEST_P(ControlSessionTest, ExitAndCloseGiveTheRemoteStatus) {
  start();
  ASSERT_EQ(::write(keysWrite.get(), "exit 3\r", 7), 7);
  auto keys = nextFrame();
  ASSERT_EQ(keys.type, FrameType::Data);
  EXPECT_EQ(std::string(keys.data.begin(), keys.data.end()), "exit 3\r");
  // Output that names the base protocol's end marker does not end this session.
  ASSERT_TRUE(link->sendData(asBytes("Session terminated? no\n")).ok());
  ASSERT_TRUE(link->sendData(asBytes("bye\n")).ok());
  ASSERT_TRUE(link->sendExit({channel::ExitStatus::Signaled, 9}).ok());
  ASSERT_TRUE(link->sendClose().ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "Session terminated cleanly\r\n")) << screen;
  EXPECT_NE(screen.find("bye\r\n"), std::string::npos) << screen;
  join();
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(end.exitStatus, 137);
}

TEST_P(ControlSessionTest, CloseWithoutExitIsStatusZero) {
  start();
  ASSERT_TRUE(link->sendClose().ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "Session terminated cleanly\r\n")) << screen;
  join();
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(end.exitStatus, 0);
}

TEST_P(ControlSessionTest, AnEndWithoutCloseIsALostConnection) {
  start();
  ASSERT_TRUE(link->sendData(asBytes("partial output")).ok());
  ASSERT_TRUE(link->sendExit({channel::ExitStatus::Exited, 0}).ok());  // EXIT alone is no end
  tcp.server->close();
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "⚠️  Connection lost\r\n")) << screen;
  EXPECT_EQ(screen.find("Session terminated cleanly"), std::string::npos) << screen;
  join();
  EXPECT_TRUE(end.lost);
  EXPECT_EQ(end.exitStatus, 255);
}

TEST_P(ControlSessionTest, CtrlDAloneIsSentThenAnOrderlyClose) {
  start();
  ASSERT_EQ(::write(keysWrite.get(), "\x04", 1), 1);
  auto ctrlD = nextFrame();
  ASSERT_EQ(ctrlD.type, FrameType::Data);
  ASSERT_EQ(ctrlD.data.size(), 1u);
  EXPECT_EQ(ctrlD.data[0], 0x04);
  EXPECT_EQ(nextFrame().type, FrameType::Close);
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "Session terminated cleanly\r\n")) << screen;
  join();
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(end.exitStatus, 0);
}

TEST_P(ControlSessionTest, MalformedFrameEndsTheSessionWithItsReason) {
  start();
  // An EXIT of kind 2, sealed as a frame would be.
  const uint8_t bad[] = {0x03, 0x02, 0, 0, 0, 0};
  ASSERT_TRUE(server->WriteStream(*tcp.server, bad).ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "⚠️  Connection lost\r\n")) << screen;
  join();
  EXPECT_TRUE(end.lost);
  EXPECT_EQ(end.exitStatus, 255);
  EXPECT_NE(end.detail.find("invalid control frame"), std::string::npos) << end.detail;
}

// With frames a damaged packet is not skipped: without resuming it ends
// the session as a lost connection that says why, and nothing behind it
// is shown.
TEST_P(ControlSessionTest, ADamagedPacketIsALostConnectionSayingWhy) {
  start();
  ASSERT_TRUE(link->sendData(asBytes("before\n")).ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "before\r\n")) << screen;
  const std::string frame = std::string(1, '\0') + "damaged\n";  // DATA
  const std::string after = std::string(1, '\0') + "after\n";
  const uint64_t seq = server->writeSeq();
  const size_t p = static_cast<size_t>(GetParam());
  auto bad = p > 0 ? paddedPacket(seq + 1, frame, p) : legacyMessage(seq + 1, frame);
  bad.back() ^= 0x01;
  const auto good = p > 0 ? paddedPacket(seq + 2, after, p) : legacyMessage(seq + 2, after);
  sendRaw(*tcp.server, bad);
  sendRaw(*tcp.server, good);
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "⚠️  Connection lost\r\n")) << screen;
  join();
  EXPECT_TRUE(end.lost);
  EXPECT_EQ(end.exitStatus, 255);
  EXPECT_NE(end.detail.find("stream out of step: decryption failed"), std::string::npos)
      << end.detail;
  EXPECT_EQ(screen.find("after"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("damaged packets were discarded"), std::string::npos) << screen;
}

// Frames that arrive together, more than one read's worth, every packet
// numbered from the server's next sequence number: numbered lines as DATA,
// with a PING (token 7) and an EXIT (status 3) among them, then `last`.
struct Burst {
  std::vector<uint8_t> bytes;
  std::string lines;
  uint64_t lastSeq = 0;  // the number of its last packet
};
Burst burstOfFrames(channel::EncryptedSession& server, size_t p,
                    const std::vector<std::string>& last) {
  Burst b;
  uint64_t seq = server.writeSeq();
  const auto add = [&](const std::string& payload) {
    const auto packet = p > 0 ? paddedPacket(++seq, payload, p) : legacyMessage(++seq, payload);
    b.bytes.insert(b.bytes.end(), packet.begin(), packet.end());
  };
  for (int i = 0; i < 1500; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the burst\n";
    b.lines += line;
    add(std::string(1, '\0') + line);
    if (i == 100) add(std::string(1, '\x05') + std::string(7, '\0') + "\x07");  // PING 7
    if (i == 1400) add(std::string("\x03\x00\x00\x00\x00\x03", 6));             // EXIT 3
  }
  for (const std::string& payload : last) add(payload);
  b.lastSeq = seq;
  return b;
}

// Every line of the burst shows exactly once, in order, as the terminal
// shows it (CR LF).
void expectEachLineOnceInOrder(const std::string& screen, const Burst& b) {
  std::string shown;
  for (char c : b.lines) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  const size_t at = screen.find("line 0 of");
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_EQ(screen.find(shown), at) << screen.substr(0, 400);
  EXPECT_EQ(screen.rfind("line 0 of"), at);
}

// Output that arrives faster than it is shown is handed out many frames at
// a time; the other frames among them still take effect in their place:
// every line shows once and in order, the PING is answered, the EXIT's
// status stands, and the CLOSE ends the session cleanly after the last line.
TEST_P(ControlSessionTest, FramesThatArriveTogetherKeepTheirOrderAndTheirEffect) {
  start();
  const Burst b = burstOfFrames(*server, static_cast<size_t>(GetParam()), {std::string(1, '\x04')});
  sendRaw(*tcp.server, b.bytes);
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "Session terminated cleanly\r\n")) << screen;
  join();
  expectEachLineOnceInOrder(screen, b);
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(end.exitStatus, 3);
  auto pong = nextFrame(false);
  EXPECT_EQ(pong.type, FrameType::Pong);
  EXPECT_EQ(pong.token, 7u);
}

// A damaged packet behind them ends the link, and only after everything
// before it has been shown.
TEST_P(ControlSessionTest, ADamagedPacketBehindFramesThatArriveTogetherComesAfterThem) {
  start();
  const size_t p = static_cast<size_t>(GetParam());
  Burst b = burstOfFrames(*server, p, {});
  const std::string damaged = std::string(1, '\0') + "damaged\n";
  auto bad =
      p > 0 ? paddedPacket(b.lastSeq + 1, damaged, p) : legacyMessage(b.lastSeq + 1, damaged);
  bad.back() ^= 0x01;
  b.bytes.insert(b.bytes.end(), bad.begin(), bad.end());
  sendRaw(*tcp.server, b.bytes);
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "⚠️  Connection lost\r\n")) << screen;
  join();
  expectEachLineOnceInOrder(screen, b);
  EXPECT_EQ(screen.find("damaged"), std::string::npos);
  EXPECT_TRUE(end.lost);
  EXPECT_NE(end.detail.find("stream out of step: decryption failed"), std::string::npos)
      << end.detail;
}

// The server's count in RESUMED is checked against what this end sent
// before anything is sent again: beyond it, the session is over.
TEST_P(ControlSessionTest, AResumedCountBeyondWhatWasSentEndsTheSessionAsExpired) {
  auto again = tcpPair();
  auto clientAgain = makeSession(Role::Client);
  auto serverAgain = makeSession(Role::Server);
  clientAgain->SetPaddingSize(GetParam());
  serverAgain->SetPaddingSize(GetParam());
  std::atomic<int> attempts{0};
  m_thread = std::thread([&] {
    Reconnection reconnection;
    reconnection.attempt = [&]() -> Result<ResumeLink> {
      ++attempts;
      return ResumeLink{again.client.get(), clientAgain.get(), {}, false};
    };
    reconnection.cancelled = [] { return false; };
    reconnection.timeout = 10s;
    reconnection.messageFd = screenWrite.get();
    ControlStream stream(*tcp.client, *client, 0ms, std::move(reconnection));
    end = terminal::runInteractiveSession(stream, options);
    done = true;
  });
  ASSERT_EQ(::write(keysWrite.get(), "abc\r", 4), 4);
  auto keys = nextFrame();
  ASSERT_EQ(keys.type, FrameType::Data);
  tcp.server->close();

  channel::FrameLink resumed(*again.server, *serverAgain, channel::FrameSender::Server);
  again.server->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto resume = resumed.receive();
  ASSERT_TRUE(resume.ok()) << resume.error().message();
  ASSERT_EQ(resume->type, FrameType::Resume);
  // Four bytes were sent; the server claims to have more.
  ASSERT_TRUE(resumed.sendFrame(channel::encodeResumed(5, 0)).ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "⚠️  Session expired on the server\r\n"))
      << screen;
  join();
  EXPECT_TRUE(end.expired);
  EXPECT_EQ(end.exitStatus, 255);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(screen.find("✓ Reconnected"), std::string::npos) << screen;
}

// Keys typed while the link is down are kept up to 64 KiB for the resume;
// the rest is dropped, so a user leaning on a key cannot grow the client.
TEST_P(ControlSessionTest, KeysTypedWhileTheLinkIsDownAreKeptUpToTheBound) {
  auto again = tcpPair();
  auto clientAgain = makeSession(Role::Client);
  auto serverAgain = makeSession(Role::Server);
  clientAgain->SetPaddingSize(GetParam());
  serverAgain->SetPaddingSize(GetParam());
  std::atomic<bool> linkBack{false};
  m_thread = std::thread([&] {
    Reconnection reconnection;
    reconnection.attempt = [&]() -> Result<ResumeLink> {
      if (!linkBack) return Error("the link is still down");
      return ResumeLink{again.client.get(), clientAgain.get(), {}, false};
    };
    reconnection.cancelled = [] { return false; };
    reconnection.timeout = 20s;
    reconnection.messageFd = screenWrite.get();
    ControlStream stream(*tcp.client, *client, 0ms, std::move(reconnection));
    end = terminal::runInteractiveSession(stream, options);
    done = true;
  });
  ASSERT_EQ(::write(keysWrite.get(), "abc\r", 4), 4);
  ASSERT_EQ(nextFrame().type, FrameType::Data);
  tcp.server->close();
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "reconnecting")) << screen;
  // 100 KiB typed while it is down, all taken by the client.
  const std::string typed(100 * 1024, 'x');
  for (size_t off = 0; off < typed.size();) {
    const ssize_t n = ::write(keysWrite.get(), typed.data() + off, typed.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  const auto taken = [&] {
    int pending = -1;
    return ::ioctl(keysRead.get(), FIONREAD, &pending) == 0 && pending == 0;
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + 10s;
       !taken() && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(taken());
  linkBack = true;

  channel::FrameLink resumed(*again.server, *serverAgain, channel::FrameSender::Server);
  again.server->setReadDeadline(std::chrono::steady_clock::now() + 20s);
  auto resume = resumed.receive();
  ASSERT_TRUE(resume.ok()) << resume.error().message();
  ASSERT_EQ(resume->type, FrameType::Resume);
  ASSERT_TRUE(resumed.sendFrame(channel::encodeResumed(4, 0)).ok());
  size_t got = 0;
  for (;;) {
    again.server->setReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto f = resumed.receive();
    if (!f) {
      EXPECT_TRUE(f.error().is(ErrorKind::Timeout)) << f.error().message();
      break;
    }
    if (f->type == FrameType::Data) got += f->data.size();
  }
  EXPECT_EQ(got, kResumeInputLimit);
  ASSERT_TRUE(resumed.sendClose().ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "Session terminated cleanly\r\n")) << screen;
  join();
}

TEST_P(ControlSessionTest, UnknownFramesAreSkipped) {
  start();
  const uint8_t unknown[] = {0x42, 1, 2, 3};
  ASSERT_TRUE(server->WriteStream(*tcp.server, unknown).ok());
  const uint8_t winszFromServer[] = {0x01, 0, 1};  // wrong direction
  ASSERT_TRUE(server->WriteStream(*tcp.server, winszFromServer).ok());
  ASSERT_TRUE(link->sendData(asBytes("still here\n")).ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "still here\r\n")) << screen;
  ASSERT_TRUE(link->sendClose().ok());
  join();
  EXPECT_FALSE(end.lost);
}

// The server pings; the client answers with the token. Pings are no output:
// the inactivity warning still comes on time.
TEST_P(ControlSessionTest, PingsAreAnsweredAndAreNotOutput) {
  options.inactivityLimit = 600ms;
  options.warningWindow = 10s;
  start();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (uint64_t t = 1; !stop; ++t) {
      (void)link->sendPing(t);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto pong = nextFrame(false);
  while (pong.type == FrameType::Ping) pong = nextFrame(false);
  EXPECT_EQ(pong.type, FrameType::Pong);
  EXPECT_GE(pong.token, 1u);
  EXPECT_TRUE(readUntil(screenRead.get(), screen, "due to inactivity")) << screen;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  stop = true;
  pinger.join();
  ASSERT_EQ(::write(keysWrite.get(), "\x04", 1), 1);
  join();
}

// A silent server is pinged once an interval; an answered ping keeps the
// link; three silent intervals lose it.
TEST_P(ControlSessionTest, KeepaliveProbesThenLosesASilentLink) {
  start(200ms);
  auto ping = link->receive();
  ASSERT_TRUE(ping.ok());
  ASSERT_EQ(ping->type, FrameType::Ping);
  ASSERT_TRUE(link->sendPong(ping->token).ok());
  const auto answered = std::chrono::steady_clock::now();
  // From now on nothing is answered.
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "⚠️  Connection lost\r\n")) << screen;
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 500ms);
  join();
  EXPECT_TRUE(end.lost);
  EXPECT_EQ(end.exitStatus, 255);
}

// Window changes arrive as signals in the session's loop, and the size it
// sends is the terminal's current one. Here the "terminal" is a pipe, which
// has no size: nothing is sent, and the session goes on.
TEST_P(ControlSessionTest, WindowChangeWithoutATerminalSendsNothing) {
  std::atomic<bool> ready{false};
  m_thread = std::thread([this, &ready] {
    // The signals of the session, as the client takes them: on this thread.
    const terminal::SessionSignals signals;
    options.signalFd = signals.fd();
    ControlStream stream(*tcp.client, *client, 0ms);
    ready = true;
    end = terminal::runInteractiveSession(stream, options);
    done = true;
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::pthread_kill(m_thread.native_handle(), SIGWINCH), 0);
  ASSERT_EQ(::write(keysWrite.get(), "x", 1), 1);
  auto f = nextFrame();
  EXPECT_EQ(f.type, FrameType::Data);
  ASSERT_TRUE(link->sendClose().ok());
  join();
}

INSTANTIATE_TEST_SUITE_P(StreamForms, ControlSessionTest, ::testing::Values(0, 64),
                         [](const ::testing::TestParamInfo<int64_t>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace murl::client
