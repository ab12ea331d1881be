// A session's network process runs its whole session in one thread: the
// client's socket, the shell's terminal and the monitor's sockets are all
// served by one loop, whichever way the bytes flow.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "channel/frames.h"
#include "channel/resume.h"
#include "connkey_support.h"
#include "support/sanitizer.h"

namespace murl::server::testing {
namespace {

// The network process of the server's one session, from its log.
pid_t networkProcess(ServerProcess& server) {
  static const std::regex line("network process ([0-9]+): session of user");
  std::smatch m;
  const std::string log = server.log();
  if (!std::regex_search(log, m, line)) return -1;
  return static_cast<pid_t>(std::stoi(m[1].str()));
}

size_t threadsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The most threads the process had, sampled every millisecond or so while
// it lives.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : m_thread([this, pid] {
          while (!m_stop.load()) {
            const size_t n = threadsOf(pid);
            if (n > m_most.load()) m_most = n;
            ++m_samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ThreadSampler() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  size_t most() const { return m_most.load(); }
  int samples() const { return m_samples.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_most{0};
  std::atomic<int> m_samples{0};
  std::thread m_thread;
};

// Output enough to keep the relay busy in both directions for a moment:
// the shell echoes this input line and writes a few hundred KiB.
constexpr std::string_view kFlood =
    "i=0; while [ $i -lt 4000 ]; do echo flood-line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
    "i=$((i+1)); done; echo FLOOD-$((40+2))\n";
constexpr std::string_view kFloodEnd = "FLOOD-42";

TEST(NetworkLoop, ABaseProtocolSessionRunsInOneThread) {
#ifdef MURL_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer's runtime runs threads of its own";
#endif
  for (const int64_t padding : {int64_t{0}, int64_t{4096}}) {
    SCOPED_TRACE(padding);
    // A server of its own, whose log names one network process.
    auto server = ServerProcess::start({"--users=1", "--no-knock"});
    ASSERT_NE(server, nullptr);
    LoginOptions opts;
    opts.padding = padding;
    auto cs = login(server->shellAddr, testUser(1), opts);
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    ASSERT_TRUE(cs->send("echo UP-$((1+1))\n").ok());
    ASSERT_TRUE(cs->readUntil("UP-2", kIo).ok()) << server->log();
    const pid_t pid = networkProcess(*server);
    ASSERT_GT(pid, 0) << server->log();
    ThreadSampler sampler(pid);
    ASSERT_TRUE(cs->send(kFlood).ok());
    ASSERT_TRUE(cs->readUntil(kFloodEnd, kIo).ok()) << server->log();
    sampler.stop();
    EXPECT_GT(sampler.samples(), 0);
    EXPECT_EQ(sampler.most(), 1u) << "threads of the network process " << pid;
    ASSERT_TRUE(cs->send("exit\n").ok());
    EXPECT_TRUE(cs->readToEnd(kIo).ok());
  }
}

// With session control (and resuming), keystrokes, PINGs and window sizes
// arrive while the output flows, and the session is resumed once: the
// resumed link is served by the same loop.
TEST(NetworkLoop, ASessionWithControlRunsInOneThreadThroughAResume) {
#ifdef MURL_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer's runtime runs threads of its own";
#endif
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const auto features = [](std::optional<channel::ResumeId> id) {
    return [id](channel::HandshakeConfig& cfg) {
      cfg.wantedFeatures = {std::string(channel::kControlFeature),
                            std::string(channel::kResumeFeature)};
      cfg.resumeId = id;
    };
  };
  Client a;
  connect(a, server->shellAddr, testUser(1), 2, 0, features(std::nullopt));
  ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
  channel::FrameLink la(*a.cs.conn, *a.cs.session, channel::FrameSender::Client);
  uint64_t received = 0;
  // DATA until `needle`, counting it; other frames are passed over.
  const auto readUntil = [&](channel::FrameLink& link, channel::Conn& conn,
                             std::string_view needle) -> Status {
    std::string text;
    conn.setReadDeadline(std::chrono::steady_clock::now() + kIo);
    for (;;) {
      auto f = link.receive();
      if (!f) return f.error();
      if (f->ignored || f->type != channel::FrameType::Data) continue;
      received += f->data.size();
      text.append(f->data.begin(), f->data.end());
      if (text.find(needle) != std::string::npos) return {};
    }
  };
  ASSERT_TRUE(la.sendWindowSize({24, 80, 0, 0}).ok());
  ASSERT_TRUE(la.sendData(asBytes(std::string_view("echo UP-$((1+1))\n"))).ok());
  ASSERT_TRUE(readUntil(la, *a.cs.conn, "UP-2").ok()) << server->log();
  const pid_t pid = networkProcess(*server);
  ASSERT_GT(pid, 0) << server->log();
  ThreadSampler sampler(pid);
  ASSERT_TRUE(la.sendData(asBytes(kFlood)).ok());
  for (uint16_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(la.sendPing(i + 1u).ok());
    ASSERT_TRUE(la.sendWindowSize({static_cast<uint16_t>(24 + i), 80, 0, 0}).ok());
  }
  ASSERT_TRUE(readUntil(la, *a.cs.conn, kFloodEnd).ok()) << server->log();

  // The link is cut; a new connection resumes the session.
  a.cs.conn->close();
  ASSERT_TRUE(server->waitForLog("detached", kIo)) << server->log();
  Client b;
  connect(b, server->shellAddr, testUser(1), 2, 0, features(a.ticket->id));
  ASSERT_TRUE(b.result.ok()) << b.error() << "\n" << server->log();
  channel::FrameLink lb(*b.cs.conn, *b.cs.session, channel::FrameSender::Client);
  ASSERT_TRUE(
      lb.sendFrame(channel::encodeResume(channel::resumeProof(a.ticket->secret, b.th), received))
          .ok());
  ASSERT_TRUE(lb.sendData(asBytes(kFlood)).ok());
  ASSERT_TRUE(readUntil(lb, *b.cs.conn, kFloodEnd).ok()) << server->log();
  sampler.stop();
  EXPECT_GT(sampler.samples(), 0);
  EXPECT_EQ(sampler.most(), 1u) << "threads of the network process " << pid;
  // The end as murl takes it: EXIT and CLOSE from the server, then the
  // client's CLOSE.
  ASSERT_TRUE(lb.sendData(asBytes(std::string_view("exit\n"))).ok());
  b.cs.conn->setReadDeadline(std::chrono::steady_clock::now() + kIo);
  for (;;) {
    auto f = lb.receive();
    ASSERT_TRUE(f.ok()) << f.error().message() << "\n" << server->log();
    if (!f->ignored && f->type == channel::FrameType::Close) break;
  }
  ASSERT_TRUE(lb.sendClose().ok());
  EXPECT_TRUE(server->waitForLog(" ended: shell ended (exit 0)", kIo)) << server->log();
}

}  // namespace
}  // namespace murl::server::testing
