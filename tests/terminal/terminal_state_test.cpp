// Terminal settings and the signal task. The signal task ends its process, so
// each case runs it in a forked child whose standard input, output and error
// are a pseudo-terminal or pipes, and looks at what the child left behind.
#include "terminal/terminal_state.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "util/fd.h"

namespace murl::terminal {
namespace {

using namespace std::chrono_literals;

// Reads fd until `text` has appeared, the descriptor ends or the bound passes.
bool readUntil(int fd, std::string& out, std::string_view text,
               std::chrono::milliseconds bound = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out.find(text) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Set by the child's closer; reported on its output.
void markClosed() {
  (void)writeAll(STDOUT_FILENO, std::string_view("[closer ran]"));
}

// The child: the given descriptors become its standard streams, it saves the
// terminal and starts the signal task, optionally puts the terminal in raw
// mode as the session would, says "ready" and waits to be signalled.
[[noreturn]] void child(int in, int out, int err, bool withCloser, bool raw) {
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  setupTerminalCleanup(STDIN_FILENO);
  if (withCloser) setConnectionCloser(markClosed);
  if (raw) {
    if (auto state = getState(STDIN_FILENO)) (void)setState(STDIN_FILENO, makeRaw(*state));
    // What a remote program may leave behind: attributes and a hidden cursor.
    (void)writeAll(STDOUT_FILENO, std::string_view("\033[7m\033[?25l"));
  }
  (void)writeAll(STDOUT_FILENO, std::string_view("ready"));
  for (;;) ::pause();
}

constexpr std::string_view kResets = "\033c\033[?25h\033[?7h\033[?1049l\033[0m";

struct Case {
  int sig;
  const char* description;
  bool withCloser;
};

class SignalTaskTest : public ::testing::TestWithParam<Case> {};

TEST_P(SignalTaskTest, ClosesResetsRestoresAndExitsZero) {
  const Case c = GetParam();
  int m = -1, s = -1;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  UniqueFd master(m), slave(s);
  auto before = getState(slave.get());
  ASSERT_TRUE(before.ok());
  before->c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes arrive as written
  ASSERT_TRUE(setState(slave.get(), *before).ok());

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child(slave.get(), slave.get(), slave.get(), c.withCloser, true);

  std::string screen;
  ASSERT_TRUE(readUntil(master.get(), screen, "ready")) << screen;
  auto during = getState(slave.get());
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->c_lflag & (ECHO | ICANON), 0u);

  ASSERT_EQ(::kill(pid, c.sig), 0);
  EXPECT_EQ(waitExit(pid), 0);
  readUntil(master.get(), screen, "never printed", 300ms);

  const std::string message =
      std::string("\r\nReceived signal: ") + c.description + ". Cleaning up...\r\n";
  const size_t said = screen.find(message);
  ASSERT_NE(said, std::string::npos) << screen;
  const size_t reset = screen.find(kResets, said);
  EXPECT_NE(reset, std::string::npos) << screen;
  if (c.withCloser) {
    const size_t closed = screen.find("[closer ran]", said);
    EXPECT_NE(closed, std::string::npos) << screen;
    EXPECT_LT(closed, reset);
  } else {
    EXPECT_EQ(screen.find("[closer ran]"), std::string::npos);
  }

  // The terminal echoes and edits lines again, exactly as before.
  auto after = getState(slave.get());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->c_lflag, before->c_lflag);
  EXPECT_EQ(after->c_iflag, before->c_iflag);
  EXPECT_EQ(after->c_oflag, before->c_oflag);
  EXPECT_EQ(after->c_cflag, before->c_cflag);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTaskTest,
                         ::testing::Values(Case{SIGTERM, "terminated", true},
                                           Case{SIGINT, "interrupt", true},
                                           // the quit key and a terminal hang-up
                                           Case{SIGQUIT, "quit", true},
                                           Case{SIGHUP, "hangup", true},
                                           // before any connection exists
                                           Case{SIGINT, "interrupt", false}));

// A session loop makes the terminal non-blocking; the shell after the
// client shares that flag. Both ways a termination signal ends the process
// (the signal task, and the handler while a reconnection attempt waits) give
// the terminal back blocking.
class NonBlockingSignalTest : public ::testing::TestWithParam<bool> {};

TEST_P(NonBlockingSignalTest, TheTerminalIsBlockingAgain) {
  const bool duringAttempt = GetParam();
  int m = -1, s = -1;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  UniqueFd master(m), slave(s);
  ASSERT_EQ(::fcntl(slave.get(), F_GETFL) & O_NONBLOCK, 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(slave.get(), STDIN_FILENO);
    ::dup2(slave.get(), STDOUT_FILENO);
    ::dup2(slave.get(), STDERR_FILENO);
    setupTerminalCleanup(STDIN_FILENO);
    // The standard streams share one open terminal, as in a shell.
    (void)::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    if (duringAttempt) {
      const SessionSignals signals;
      const SignalsEndProcess endAtOnce;
      (void)writeAll(STDOUT_FILENO, std::string_view("ready"));
      for (;;) ::pause();
    }
    (void)writeAll(STDOUT_FILENO, std::string_view("ready"));
    for (;;) ::pause();
  }
  std::string screen;
  ASSERT_TRUE(readUntil(master.get(), screen, "ready")) << screen;
  EXPECT_NE(::fcntl(slave.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(::fcntl(slave.get(), F_GETFL) & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(Exits, NonBlockingSignalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DuringAReconnectionAttempt"
                                                      : "FromTheSignalTask");
                         });

TEST(SignalTaskPipeTest, StandardInputNotATerminalWarnsAndNeverWritesResets) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child(devNull.get(), outWrite.get(), errWrite.get(), true, false);
  outWrite.reset();
  errWrite.reset();

  std::string printed, errors;
  ASSERT_TRUE(readUntil(outRead.get(), printed, "ready"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  readUntil(outRead.get(), printed, "never printed", 300ms);
  readUntil(errRead.get(), errors, "never printed", 300ms);

  EXPECT_NE(errors.find("Warning: Could not save terminal state: inappropriate ioctl for device\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("\r\nReceived signal: terminated. Cleaning up...\r\n"), std::string::npos)
      << errors;
  EXPECT_EQ(printed, "ready[closer ran]");
}

TEST(TerminalStateTest, RawModeIsWhatCfmakerawSetsAndSettingsRoundTrip) {
  int m = -1, s = -1;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  UniqueFd master(m), slave(s);
  EXPECT_TRUE(isTerminal(slave.get()));
  EXPECT_FALSE(isTerminal(STDIN_FILENO + 1000));

  auto cooked = getState(slave.get());
  ASSERT_TRUE(cooked.ok());
  const TerminalState raw = makeRaw(*cooked);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);

  ASSERT_TRUE(setState(slave.get(), raw).ok());
  auto now = getState(slave.get());
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->c_lflag, raw.c_lflag);
  ASSERT_TRUE(setState(slave.get(), *cooked).ok());
  now = getState(slave.get());
  EXPECT_EQ(now->c_lflag, cooked->c_lflag);

  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto notTerminal = getState(devNull.get());
  ASSERT_FALSE(notTerminal.ok());
  EXPECT_EQ(notTerminal.error().message(), "inappropriate ioctl for device");
}

}  // namespace
}  // namespace murl::terminal
