// The derivation progress line: drawn on a terminal, absent elsewhere, erased
// at the end, and never mixed into standard output. Real pseudo-terminals
// stand in for the user's terminal.
#include "terminal/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "util/fd.h"

namespace murl::terminal {
namespace {

using namespace std::chrono_literals;

constexpr const char kErase[] = "\r\033[K";

struct Pty {
  UniqueFd master, slave;
  explicit Pty(unsigned short cols = 120) {
    int m = -1, s = -1;
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = 24;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
    master.reset(m);
    slave.reset(s);
  }
};

class FakeClock : public Clock {
 public:
  SteadyTime now() const override { return SteadyTime(m_now.load()); }
  void set(std::chrono::steady_clock::duration d) { m_now.store(d); }

 private:
  std::atomic<std::chrono::steady_clock::duration> m_now{std::chrono::steady_clock::duration(0)};
};

// Reads from fd, appending to out, until done(out) holds, the descriptor ends
// or the deadline passes. Returns whether done(out) held.
bool readUntil(int fd, std::string& out, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return done(out);  // EOF, or EIO on a pty whose slave is gone
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Everything readable right now (the writer has finished).
std::string drain(int fd) {
  std::string out;
  readUntil(
      fd, out, [](const std::string&) { return false; }, 200ms);
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProgressFrame, Format) {
  struct Case {
    std::string label;
    std::chrono::milliseconds elapsed;
    std::string want;
  } cases[] = {
      {"deriving master mnemonic (256 MiB)", 1234ms, "⏳ deriving master mnemonic (256 MiB)… 1.2 s"},
      {"deriving pepper (64 MiB)", 0ms, "⏳ deriving pepper (64 MiB)… 0.0 s"},
      {"x", 61'050ms, "⏳ x… 61.0 s"},
      {"", 2'500ms, "⏳ 2.5 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Progress::frame(c.label, c.elapsed), c.want) << c.label;
  }
}

TEST(Progress, DrawsElapsedTimeOnATerminalAndErasesIt) {
  Pty pty;
  FakeClock clock;
  std::string seen;
  {
    Progress p("deriving knock words (64 MiB)", pty.slave.get(), 10ms, clock);
    ASSERT_TRUE(p.active());
    ASSERT_TRUE(readUntil(pty.master.get(), seen, [](const std::string& s) {
      return s.find("… 0.0 s") != std::string::npos;
    }));
    EXPECT_EQ(seen.rfind(std::string(kErase) + "⏳ deriving knock words (64 MiB)… 0.0 s", 0), 0u)
        << "the first frame is drawn at once";

    clock.set(1234ms);
    ASSERT_TRUE(readUntil(pty.master.get(), seen, [](const std::string& s) {
      return s.find("… 1.2 s") != std::string::npos;
    })) << "the ticker redraws with the new elapsed time";
  }
  seen += drain(pty.master.get());
  ASSERT_GE(seen.size(), sizeof kErase - 1);
  EXPECT_EQ(seen.substr(seen.size() - (sizeof kErase - 1)), kErase) << "the line is erased last";
  EXPECT_EQ(seen.find('\n'), std::string::npos) << "the indicator never moves to a new line";
  // Every frame starts at column 0 and clears what the previous one left.
  EXPECT_EQ(count(seen, "⏳"), count(seen, std::string(kErase) + "⏳"));
}

TEST(Progress, NothingOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  {
    Progress p("deriving pepper (64 MiB)", w.get(), 1ms);
    EXPECT_FALSE(p.active());
    p.stop();
  }
  char c;
  EXPECT_EQ(::read(r.get(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN) << "not a single byte on a pipe";
}

TEST(Progress, StopIsIdempotentAndErasesOnce) {
  Pty pty;
  FakeClock clock;
  Progress p("deriving session keys (64 MiB)", pty.slave.get(), 1h, clock);
  p.stop();
  p.stop();
  std::string seen = drain(pty.master.get());
  EXPECT_EQ(seen, std::string(kErase) + "⏳ deriving session keys (64 MiB)… 0.0 s" + kErase);
}

TEST(Progress, CompactOnANarrowTerminal) {
  Pty pty(24);  // the full frame (46 columns) would wrap
  FakeClock clock;
  { Progress p("deriving master mnemonic (256 MiB)", pty.slave.get(), 1h, clock); }
  EXPECT_EQ(drain(pty.master.get()), std::string(kErase) + "⏳ 0.0 s" + kErase);
}

// The whole process as a user meets it: standard error on a terminal,
// standard output redirected. The indicator appears on the terminal only and
// standard output carries exactly what the program printed.
TEST(Progress, StandardOutputUntouched) {
  Pty pty;
  int out[2], go[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pty.slave.get(), STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(go[1]);
    std::printf("before\n");
    {
      Progress p("deriving pepper (64 MiB)", STDERR_FILENO, 10ms);
      if (!p.active()) ::_exit(4);
      char c;
      // Runs until the parent has seen the indicator.
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
    }
    std::printf("after\n");
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(go[0]);
  pty.slave.reset();

  std::string seen;
  EXPECT_TRUE(readUntil(pty.master.get(), seen, [](const std::string& s) {
    return s.find("⏳ deriving pepper (64 MiB)… ") != std::string::npos;
  }));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);

  std::string stdoutText;
  readUntil(out[0], stdoutText, [](const std::string&) { return false; });
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  seen += drain(pty.master.get());

  EXPECT_EQ(stdoutText, "before\nafter\n");
  ASSERT_GE(seen.size(), sizeof kErase - 1);
  EXPECT_EQ(seen.substr(seen.size() - (sizeof kErase - 1)), kErase);
}

}  // namespace
}  // namespace murl::terminal
