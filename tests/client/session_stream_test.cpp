// The session loop over a real encrypted stream on loopback TCP, in both
// stream forms: keystrokes reach the server, output comes back, and the
// connection's time-outs and its end reach the loop as what they are.
#include "client/session_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "channel/channel_test_support.h"
#include "client/screen_reader.h"
#include "gtest/gtest.h"

namespace murl::client {
namespace {

using namespace std::chrono_literals;
using channel::Role;
using channel::testing::makeSession;
using channel::testing::sendRaw;
using channel::testing::tcpPair;

constexpr std::string_view kClosing =
    "--------------------------------------------------\r\nSession terminated cleanly\r\n";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using testing::readUntil;

class ChannelSessionTest : public ::testing::TestWithParam<int64_t> {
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
    options.prompt = [] { return std::string("PROMPT> "); };
    // As the client wires it.
    options.damagedPackets = [this] { return client->damagedFrames(); };
  }

  void start() {
    m_thread = std::thread([this] {
      ChannelStream stream(*tcp.client, *client, sendLimit);
      sessionEnd = terminal::runInteractiveSession(stream, options);
      done = true;
    });
  }
  void TearDown() override {
    if (m_thread.joinable()) m_thread.join();
  }

  std::string serverReads() {
    std::vector<uint8_t> buf(4096);
    auto n = server->ReadStream(*tcp.server, buf);
    if (!n) return "<" + n.error().message() + ">";
    return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }

  channel::testing::TcpPair tcp = tcpPair();
  std::unique_ptr<channel::EncryptedSession> client = makeSession(Role::Client);
  std::unique_ptr<channel::EncryptedSession> server = makeSession(Role::Server);
  UniqueFd keysRead, keysWrite, screenRead, screenWrite;
  terminal::SessionOptions options;
  std::chrono::milliseconds sendLimit = 10s;
  std::atomic<bool> done{false};
  terminal::SessionStream::End sessionEnd;  // of the session, once done
  std::string screen;

 private:
  std::thread m_thread;
};

TEST_P(ChannelSessionTest, SilenceFromTheServerWarnsThenEndsTheSession) {
  options.inactivityLimit = 300ms;
  options.warningWindow = 300ms;
  start();

  ASSERT_EQ(::write(keysWrite.get(), "ls\r", 3), 3);
  EXPECT_EQ(serverReads(), "ls\r");
  ASSERT_TRUE(server->WriteStream(*tcp.server, bytesOf("file\n")).ok());

  ASSERT_TRUE(readUntil(screenRead.get(), screen, kClosing)) << screen;
  const size_t output = screen.find("file\r\n");
  const size_t warning = screen.find(
      "\r\n⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to "
      "continue.\r\nPROMPT> \r\n🔒 Session terminated due to inactivity\r\n");
  ASSERT_NE(output, std::string::npos) << screen;
  ASSERT_NE(warning, std::string::npos) << screen;
  EXPECT_LT(output, warning);
  EXPECT_LT(warning, screen.find(kClosing));

  // The client hung up.
  const std::string after = serverReads();
  EXPECT_TRUE(after.starts_with("<")) << after;
}

TEST_P(ChannelSessionTest, TheServerClosingEndsTheSessionSilently) {
  start();
  ASSERT_TRUE(server->WriteStream(*tcp.server, bytesOf("bye\n")).ok());
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "bye\r\n")) << screen;
  tcp.server->close();
  ASSERT_TRUE(readUntil(screenRead.get(), screen, kClosing)) << screen;
  EXPECT_EQ(screen.find("⚠️"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("EOF"), std::string::npos) << screen;
}

// Frames sealed by hand as the server would send them, some damaged.
std::vector<uint8_t> serverFrame(int64_t padding, uint64_t seq, std::string_view text,
                                 bool damaged) {
  auto frame = padding ? channel::testing::paddedPacket(seq, text, size_t(padding))
                       : channel::testing::legacyMessage(seq, text);
  if (damaged) frame.back() ^= 1;
  return frame;
}

TEST_P(ChannelSessionTest, DamagedPacketsAreSkippedAndCountedAtTheEnd) {
  start();
  uint64_t seq = 0;
  sendRaw(*tcp.server, serverFrame(GetParam(), ++seq, "lost\n", true));
  sendRaw(*tcp.server, serverFrame(GetParam(), ++seq, "kept\n", false));
  sendRaw(*tcp.server, serverFrame(GetParam(), ++seq, "lost\n", true));
  sendRaw(*tcp.server, serverFrame(GetParam(), ++seq, "also kept\n", false));
  // The session's own start-up lines may fall between the two outputs.
  const bool shown = readUntil(screenRead.get(), screen, "also kept\r\n");
  tcp.server->close();
  ASSERT_TRUE(shown) << screen;
  EXPECT_LT(screen.find("kept\r\n"), screen.find("also kept\r\n")) << screen;
  ASSERT_TRUE(readUntil(screenRead.get(), screen, "Session terminated cleanly\r\n")) << screen;
  EXPECT_NE(
      screen.find("\r\n⚠️  2 damaged packets were discarded\r\nSession terminated cleanly"),
      std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("lost"), std::string::npos) << screen;
}

TEST_P(ChannelSessionTest, AStreamOutOfStepEndsTheSessionWithAnError) {
  start();
  uint64_t seq = 0;
  sendRaw(*tcp.server, serverFrame(GetParam(), ++seq, "hello\n", false));
  for (int i = 0; i < 8; ++i) sendRaw(*tcp.server, serverFrame(GetParam(), ++seq, "x", true));
  const std::string end =
      "⚠️  8 damaged packets were discarded\r\nSession ended with an error\r\n";
  ASSERT_TRUE(readUntil(screenRead.get(), screen, end)) << screen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(sessionEnd.exitStatus, 1);
  EXPECT_EQ(sessionEnd.detail, "stream out of step");
  EXPECT_NE(screen.find("hello\r\n"), std::string::npos) << screen;
}

// A server that stops reading while keystrokes pour in: each write waits
// for room at most the send limit, and then the session ends rather than
// holding the input task (and the client's exit) for ever.
TEST_P(ChannelSessionTest, AServerThatStopsReadingEndsTheSessionWithinTheSendLimit) {
  sendLimit = 300ms;
  ASSERT_EQ(::fcntl(keysWrite.get(), F_SETFL, O_NONBLOCK), 0);
  start();
  const std::string chunk(4096, 'x');
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    pollfd room{keysWrite.get(), POLLOUT, 0};
    if (::poll(&room, 1, 50) > 0) (void)!::write(keysWrite.get(), chunk.data(), chunk.size());
  }
  ASSERT_TRUE(done) << "the session still runs with a server that reads nothing";
}

INSTANTIATE_TEST_SUITE_P(StreamForms, ChannelSessionTest, ::testing::Values(0, 112),
                         [](const ::testing::TestParamInfo<int64_t>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace murl::client
