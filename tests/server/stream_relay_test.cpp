#include "stream_relay.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "channel/channel_test_support.h"
#include "pty_shell.h"
#include "util/secret.h"

namespace murl::server {
namespace {

// A shell in this process's care, as the relay sees a shell: its status is
// learnt at once, with no monitor to ask.
class LocalShell final : public ShellHandle {
 public:
  explicit LocalShell(std::unique_ptr<PtyShell> pty) : m_pty(std::move(pty)) {}
  int master() const override { return m_pty->master(); }
  pid_t pid() const override { return m_pty->pid(); }
  void askStatus() override {
    if (m_pty->reapIfExited()) setStatus(*m_pty->waitStatus());
  }
  void terminate() override {
    m_pty->terminate();
    setStatus(*m_pty->waitStatus());
  }

 private:
  std::unique_ptr<PtyShell> m_pty;
};

TEST(OutboundReadSizeTest, PaddedReadsAskForWholePayloads) {
  struct Case {
    int64_t padding;
    size_t want;
  };
  const Case cases[] = {
      {0, 16384},      // legacy form: the whole buffer
      {3, 4095},       // one-byte payloads
      {64, 66 * 62},   // as many 62-byte payloads as one terminal read gives
      {100, 41 * 98},  //
      {4096, 4094},    // one full packet a read, never a 1-byte second one
      {4097, 4095},    // a payload of one terminal read
      {8192, 8190},    // larger payloads: one packet a read
      {65537, 16384},  // capped by the buffer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outboundReadSize(c.padding), c.want) << "P=" << c.padding;
  }
}

TEST(OutboundReadSizeTest, ControlFramesLeaveRoomForTheTypeByte) {
  EXPECT_EQ(outboundReadSize(0, true), 16384u);
  EXPECT_EQ(outboundReadSize(16, true), 4095u / 13 * 13);
  EXPECT_EQ(outboundReadSize(256, true), 4095u / 253 * 253);
  EXPECT_EQ(outboundReadSize(4096, true), 4093u);
}

// The relay with session control, between a real shell in a pseudo-terminal
// and a client made of a frame link on loopback TCP.
class ControlRelayTest : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    clientSession->SetPaddingSize(GetParam());
    serverSession->SetPaddingSize(GetParam());
    client = std::make_unique<channel::FrameLink>(*tcp.client, *clientSession,
                                                  channel::FrameSender::Client);
    serverLink = std::make_unique<channel::FrameLink>(*tcp.server, *serverSession,
                                                      channel::FrameSender::Server);
  }
  void TearDown() override {
    tcp.client->close();
    if (relay.joinable()) relay.join();
  }

  // What the server reads from the client before the shell starts, then the
  // shell started from it and relayed.
  void startShell() {
    relay = std::thread([this] {
      auto start = readControlStart(*serverLink, std::chrono::seconds(5));
      ASSERT_TRUE(start.ok());
      startSeen = *start;
      auto pty =
          PtyShell::spawn({{"/bin/sh"}, {"PATH=/usr/bin:/bin", "PS1=$ "}, {}, {}}, start->terminal);
      ASSERT_TRUE(pty.ok());
      LocalShell shell(std::move(*pty));
      RelayOptions options;
      options.control = true;
      options.earlyInput = start->earlyInput;
      options.sendLimit = sendLimit;
      outcome = relayStream(*tcp.server, *serverSession, shell, options);
    });
  }

  // Client-side reading: output until `text`, and every control frame seen.
  bool readUntil(const std::string& text) {
    tcp.client->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    while (output.find(text) == std::string::npos) {
      auto f = client->receive();
      if (!f) return false;
      if (f->ignored) continue;
      if (f->type == channel::FrameType::Data) output.append(f->data.begin(), f->data.end());
      if (f->type == channel::FrameType::Exit) exit = f->exit;
      if (f->type == channel::FrameType::Close) {
        closed = true;
        return output.find(text) != std::string::npos;
      }
    }
    return true;
  }

  channel::testing::TcpPair tcp = channel::testing::tcpPair();
  std::unique_ptr<channel::EncryptedSession> clientSession =
      channel::testing::makeSession(channel::Role::Client);
  std::unique_ptr<channel::EncryptedSession> serverSession =
      channel::testing::makeSession(channel::Role::Server);
  std::unique_ptr<channel::FrameLink> client;
  std::unique_ptr<channel::FrameLink> serverLink;
  std::thread relay;
  std::chrono::milliseconds sendLimit{0};
  ControlStart startSeen;
  RelayOutcome outcome;
  std::string output;
  std::optional<channel::ExitStatus> exit;
  bool closed = false;
};

TEST_P(ControlRelayTest, TermSizeResizeAndExitStatusReachTheShell) {
  ASSERT_TRUE(client->sendTerm("vt100").ok());
  // Typed before the size: kept for the shell.
  ASSERT_TRUE(client->sendData(asBytes("echo \"T=$TERM=S=$(stty size)=\"\n")).ok());
  ASSERT_TRUE(client->sendWindowSize({33, 111, 0, 0}).ok());
  startShell();
  ASSERT_TRUE(readUntil("T=vt100=S=33 111=")) << output;
  ASSERT_TRUE(client->sendWindowSize({20, 70, 0, 0}).ok());
  ASSERT_TRUE(client->sendPing(7).ok());
  ASSERT_TRUE(client->sendData(asBytes("echo \"R=$(stty size)=\"; exit 3\n")).ok());
  ASSERT_TRUE(readUntil("R=20 70=")) << output;
  (void)readUntil("never shown");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind, channel::ExitStatus::Exited);
  EXPECT_EQ(exit->value, 3u);
  // The client's end after the CLOSE, as murl's: the relay stops lingering.
  (void)tcp.client->shutdownWrite();
  relay.join();
  EXPECT_NE(outcome.reason.find("exit 3"), std::string::npos) << outcome.reason;
}

TEST_P(ControlRelayTest, WithoutWindowSizeTheDefaultsApplyAfterTheWait) {
  relay = std::thread([this] {
    auto start = readControlStart(*serverLink, std::chrono::milliseconds(300));
    ASSERT_TRUE(start.ok());
    startSeen = *start;
  });
  relay.join();
  EXPECT_EQ(startSeen.terminal.term, "xterm-256color");
  EXPECT_EQ(startSeen.terminal.rows, 24);
  EXPECT_EQ(startSeen.terminal.cols, 80);
}

TEST_P(ControlRelayTest, KilledShellReportsItsSignal) {
  ASSERT_TRUE(client->sendWindowSize({24, 80, 0, 0}).ok());
  startShell();
  ASSERT_TRUE(client->sendData(asBytes("kill -9 $$\n")).ok());
  (void)readUntil("never shown");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind, channel::ExitStatus::Signaled);
  EXPECT_EQ(exit->value, 9u);
}

TEST_P(ControlRelayTest, ClientCloseHangsUpTheShell) {
  ASSERT_TRUE(client->sendWindowSize({24, 80, 0, 0}).ok());
  startShell();
  ASSERT_TRUE(client->sendData(asBytes("echo UP\n")).ok());
  ASSERT_TRUE(readUntil("UP\r\n")) << output;
  ASSERT_TRUE(client->sendClose().ok());
  relay.join();
  EXPECT_EQ(outcome.reason, "client ended the session");
}

TEST_P(ControlRelayTest, MalformedFrameEndsTheSession) {
  ASSERT_TRUE(client->sendWindowSize({24, 80, 0, 0}).ok());
  startShell();
  const uint8_t shortWinsz[] = {0x01, 0x00, 0x18};
  ASSERT_TRUE(clientSession->WriteStream(*tcp.client, shortWinsz).ok());
  relay.join();
  EXPECT_NE(outcome.reason.find("invalid control frame"), std::string::npos) << outcome.reason;
}

// Output the client takes none of fills the link's queue and the socket;
// the relay then stops reading the terminal, and once the client has taken
// nothing for the send limit, the link is lost and the shell hung up.
TEST_P(ControlRelayTest, AClientThatStopsReadingLosesTheLinkWithinTheSendLimit) {
  sendLimit = std::chrono::milliseconds(1000);
  ASSERT_TRUE(client->sendWindowSize({24, 80, 0, 0}).ok());
  startShell();
  ASSERT_TRUE(client->sendData(asBytes("yes flood\n")).ok());
  const auto sent = std::chrono::steady_clock::now();
  relay.join();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));
  EXPECT_NE(outcome.reason.find("send to client failed"), std::string::npos) << outcome.reason;
  EXPECT_FALSE(outcome.detached);
}

// While output waits for a client that does not read it, the client's
// keystrokes still reach the shell: Ctrl-C stops the flood, and the next
// command runs, before the client reads a byte.
TEST_P(ControlRelayTest, KeystrokesReachTheShellWhileOutputWaitsForTheClient) {
  char dir[] = "/tmp/murl-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string mark = std::string(dir) + "/mark";
  ASSERT_TRUE(client->sendWindowSize({24, 80, 0, 0}).ok());
  startShell();
  ASSERT_TRUE(client->sendData(asBytes("yes flood\n")).ok());
  // The flood is under way once the client's socket holds a good part of a
  // window of output it has not read.
  int unread = 0;
  for (int i = 0; i < 500 && unread < 64 * 1024; ++i) {
    if (::ioctl(tcp.client->fd(), FIONREAD, &unread) != 0) unread = 0;
    if (unread < 64 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(unread, 64 * 1024) << "the shell's output never reached the client's socket";
  ASSERT_TRUE(client->sendData(asBytes("\x03")).ok());
  ASSERT_TRUE(client->sendData(asBytes("touch " + mark + "\n")).ok());
  bool marked = false;
  for (int i = 0; i < 500 && !marked; ++i) {
    marked = ::access(mark.c_str(), F_OK) == 0;
    if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(marked) << "the command after Ctrl-C did not run";
  ASSERT_TRUE(client->sendClose().ok());
  relay.join();
  EXPECT_EQ(outcome.reason, "client ended the session");
  ::unlink(mark.c_str());
  ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(StreamForms, ControlRelayTest, ::testing::Values(0, 64),
                         [](const ::testing::TestParamInfo<int64_t>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace murl::server
