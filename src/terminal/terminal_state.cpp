#include "terminal/terminal_state.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>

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

#include "util/fd.h"

namespace murl::terminal {
namespace {

// Everything here is trivially destructible on purpose: the signal task may
// still run while the main flow is tearing the process down.
int g_terminalFd = STDIN_FILENO;
std::optional<TerminalState> g_savedState;
// The file status flags of the terminal and of standard output at start-up:
// a session loop makes them non-blocking, and the shell that runs after the
// process shares them.
int g_terminalFlags = -1;
int g_outputFlags = -1;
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

// The signal task: waits on a signalfd for the cleanup signals, and on an
// eventfd that tells it to stop (a session loop takes the signals over).
int g_stopTaskFd = -1;
std::thread* g_signalTask = nullptr;  // never destroyed: it may run until _exit

void signalTask(sigset_t set) {
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {g_stopTaskFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!::read(g_stopTaskFd, &count, sizeof count);
      return;
    }
    signalfd_siginfo info{};
    if (::read(fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    // Window changes are counted and waited for again. Of the other
    // signals only the first is acted on.
    if (sig != SIGWINCH) exitOnSignal(sig);
    if (g_windowChangeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(g_windowChangeFd, &one, sizeof one);
    }
  }
}

bool startSignalTask() {
  try {
    g_signalTask = new std::thread(signalTask, cleanupSignals());
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void stopSignalTask() {
  if (g_signalTask == nullptr) return;
  const uint64_t one = 1;
  (void)!::write(g_stopTaskFd, &one, sizeof one);
  g_signalTask->join();
  delete g_signalTask;
  g_signalTask = nullptr;
}

// The part of the way out that a signal handler may take: only
// async-signal-safe calls (write, ioctl, fcntl, _exit).
void signalHandlerExit(int sig) {
  const char* text = sig == SIGINT    ? "\r\nReceived signal: interrupt. Cleaning up...\r\n"
                     : sig == SIGTERM ? "\r\nReceived signal: terminated. Cleaning up...\r\n"
                     : sig == SIGQUIT ? "\r\nReceived signal: quit. Cleaning up...\r\n"
                                      : "\r\nReceived signal: hangup. Cleaning up...\r\n";
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
  TerminalState state{};
  if (::ioctl(g_terminalFd, TCGETS, &state) == 0) {
    for (const char* seq : {"\033c", "\033[?25h", "\033[?7h", "\033[?1049l", "\033[0m"}) {
      (void)!::write(STDOUT_FILENO, seq, std::strlen(seq));
    }
    if (g_savedState) (void)::ioctl(g_terminalFd, TCSETS, &*g_savedState);
  }
  // Blocking again, after the writes, which must not wait.
  if (g_outputFlags >= 0) (void)::fcntl(STDOUT_FILENO, F_SETFL, g_outputFlags);
  if (g_terminalFlags >= 0) (void)::fcntl(g_terminalFd, F_SETFL, g_terminalFlags);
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
    g_terminalFlags = ::fcntl(fd, F_GETFL);
    g_outputFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (auto state = getState(fd)) {
      g_savedState = *state;
    } else {
      (void)writeAll(STDERR_FILENO, format("Warning: Could not save terminal state: %s\n",
                                           state.error().message().c_str()));
    }
    g_windowChangeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_stopTaskFd = ::eventfd(0, EFD_CLOEXEC);
    const sigset_t set = cleanupSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    if (!startSignalTask()) {
      // Without the task nobody would act on the signals: give them back
      // their default effect rather than leave the process deaf to them.
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      (void)writeAll(STDERR_FILENO,
                     std::string_view("Warning: Could not start the signal handler\n"));
    }
  });
}

[[noreturn]] void exitOnSignal(int sig) {
  g_terminating.store(true, std::memory_order_release);
  (void)writeAll(STDERR_FILENO, format("\r\nReceived signal: %s. Cleaning up...\r\n",
                                       signalDescription(sig).c_str()));
  if (ConnectionCloser closer = g_closer.load(std::memory_order_acquire)) closer();
  // Closing the connection lets the peer see the end before the terminal
  // is reset.
  std::this_thread::sleep_for(kSignalGrace);
  cleanupTerminal();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit, not exit: other code may still be running (the signal task's
  // caller, a session), and exit() would run static destructors under it.
  _exit(0);
}

SessionSignals::SessionSignals() {
  m_hadTask = g_signalTask != nullptr;
  stopSignalTask();
  sigset_t set = cleanupSignals();
  sigaddset(&set, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &set, &m_previous);
  m_fd.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

SessionSignals::~SessionSignals() {
  m_fd.reset();
  pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
  if (m_hadTask) (void)startSignalTask();
}

SignalsEndProcess::SignalsEndProcess() {
  struct sigaction action {};
  action.sa_handler = &signalHandlerExit;
  sigfillset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  // Those already pending are taken by the handler as soon as this returns.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalsEndProcess::~SignalsEndProcess() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &action, nullptr);
}

bool terminationPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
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
  // Blocking again first, as the shell after this process expects them: a
  // termination signal ends the process without unwinding the session
  // loop that made them non-blocking.
  if (g_outputFlags >= 0) (void)::fcntl(STDOUT_FILENO, F_SETFL, g_outputFlags);
  if (g_terminalFlags >= 0) (void)::fcntl(g_terminalFd, F_SETFL, g_terminalFlags);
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
