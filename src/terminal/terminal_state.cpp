#include "terminal/terminal_state.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace murl::terminal {
namespace {

// Everything here is trivially destructible on purpose: the signal task may
// still run while the main flow is tearing the process down.
int g_terminalFd = STDIN_FILENO;
std::optional<TerminalState> g_savedState;
std::atomic<ConnectionCloser> g_closer{nullptr};
int g_windowChangeFd = -1;
std::atomic<bool> g_terminating{false};

constexpr std::chrono::milliseconds kSignalGrace{300};

sigset_t cleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  // Every signal whose default action would end the process with the
  // terminal left as it is (echo off at a secret prompt, raw mode during a
  // session): the hang-up of the terminal and the quit key included.
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGWINCH);
  return set;
}

[[noreturn]] void signalTask(sigset_t set) {
  int sig = 0;
  // Window changes are counted and waited for again. Of the other signals
  // only the first is acted on; later ones stay pending in the blocked set
  // and change nothing.
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGWINCH) {
      g_terminating.store(true, std::memory_order_release);
      break;
    }
    if (g_windowChangeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(g_windowChangeFd, &one, sizeof one);
    }
  }
  (void)writeAll(STDERR_FILENO, format("\r\nReceived signal: %s. Cleaning up...\r\n",
                                       signalDescription(sig).c_str()));
  if (ConnectionCloser closer = g_closer.load(std::memory_order_acquire)) closer();
  // Closing the connection lets the session tasks wind down before the
  // terminal is reset underneath them.
  std::this_thread::sleep_for(kSignalGrace);
  cleanupTerminal();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit, not exit: the main flow and the session tasks are still running,
  // and exit() would run static destructors and atexit handlers under them.
  _exit(0);
}

}  // namespace

Result<TerminalState> getState(int fd) {
  TerminalState state{};
  if (::ioctl(fd, TCGETS, &state) != 0) return Error(errnoText(errno));
  return state;
}

Status setState(int fd, const TerminalState& state) {
  if (::ioctl(fd, TCSETS, &state) != 0) return Error(errnoText(errno));
  return {};
}

bool isTerminal(int fd) {
  return getState(fd).ok();
}

TerminalState makeRaw(TerminalState state) {
  ::cfmakeraw(&state);
  return state;
}

void setupTerminalCleanup(int fd) {
  static std::once_flag once;
  std::call_once(once, [fd] {
    g_terminalFd = fd;
    if (auto state = getState(fd)) {
      g_savedState = *state;
    } else {
      (void)writeAll(STDERR_FILENO, format("Warning: Could not save terminal state: %s\n",
                                           state.error().message().c_str()));
    }
    g_windowChangeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const sigset_t set = cleanupSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    try {
      std::thread(signalTask, set).detach();
    } catch (const std::system_error&) {
      // Without the task nobody would act on the signals: give them back
      // their default effect rather than leave the process deaf to them.
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      (void)writeAll(STDERR_FILENO,
                     std::string_view("Warning: Could not start the signal handler\n"));
    }
  });
}

const std::optional<TerminalState>& savedTerminalState() {
  return g_savedState;
}

bool terminationRequested() {
  return g_terminating.load(std::memory_order_acquire);
}

int windowChangeFd() {
  return g_windowChangeFd;
}

Result<WindowSize> windowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Error(errnoText(errno));
  return WindowSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

int terminalFd() {
  return g_terminalFd;
}

void setConnectionCloser(ConnectionCloser closer) {
  g_closer.store(closer, std::memory_order_release);
}

void cleanupTerminal() {
  resetTerminal();
  if (g_savedState) (void)setState(g_terminalFd, *g_savedState);
}

void resetTerminal() {
  if (!isTerminal(g_terminalFd)) return;
  // Whatever stdio still holds belongs before the reset.
  std::fflush(stdout);
  // One write per sequence.
  for (const char* seq : {"\033c", "\033[?25h", "\033[?7h", "\033[?1049l", "\033[0m"}) {
    (void)writeAll(STDOUT_FILENO, std::string_view(seq));
  }
  std::fflush(stdout);
  (void)::fsync(STDOUT_FILENO);
}

std::string signalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    case SIGHUP:
      return "hangup";
    default:
      return format("signal %d", sig);
  }
}

Status writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return Error(errnoText(errno));
  }
  return {};
}

Status writeAll(int fd, std::string_view text) {
  return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace murl::terminal
