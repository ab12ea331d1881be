// The terminal on standard input: its settings saved at start-up, the way
// back to a sane terminal, and the task that turns SIGINT and SIGTERM into an
// orderly exit; SIGQUIT and SIGHUP take the same way. During an interactive
// session the task stands down and the session's loop takes the signals
// from a signalfd (SessionSignals).
#pragma once

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace murl::terminal {

using TerminalState = ::termios;

// Terminal attributes read and written with the TCGETS / TCSETS ioctls: the
// immediate form, which neither waits for pending output nor drops input.
Result<TerminalState> getState(int fd);
Status setState(int fd, const TerminalState& state);
// A descriptor is a terminal when its attributes can be read.
bool isTerminal(int fd);
// The settings cfmakeraw gives: no echo, no line editing, no signal keys,
// no input or output translation, 8-bit characters, reads return after one byte.
TerminalState makeRaw(TerminalState state);

// Saves the settings of `fd` (standard input) as savedTerminalState, blocks
// SIGINT, SIGTERM, SIGQUIT, SIGHUP and SIGWINCH for the whole process and
// starts the signal task that alone acts on them. Call it once, before any
// other thread is started, so
// every later thread inherits the blocked set and no signal can run an
// async-signal-unsafe handler. Later calls do nothing.
void setupTerminalCleanup(int fd = STDIN_FILENO);

// The settings saved by setupTerminalCleanup, or none when they could not be
// read (or setup has not run). Written once, before the signal task starts.
const std::optional<TerminalState>& savedTerminalState();

// The descriptor given to setupTerminalCleanup.
int terminalFd();

// Registers what the signal task calls to close the live connection. The
// terminal layer knows nothing about connections; the client registers a
// function that closes whatever it has published. Safe to call at any time.
using ConnectionCloser = void (*)();
void setConnectionCloser(ConnectionCloser closer);

// A terminal's size in characters and pixels (TIOCGWINSZ).
struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t width = 0;   // pixels
  uint16_t height = 0;  // pixels
};
Result<WindowSize> windowSize(int fd);

// Readable (an eventfd counter) after the window of the controlling
// terminal changed size; -1 before setupTerminalCleanup or when it could
// not be made. The signal task takes SIGWINCH and counts it here, so a
// burst of changes is one wake-up: whoever reads it then asks for the
// current size, and the last size always wins.
int windowChangeFd();

// Whether the signal task is acting on SIGINT or SIGTERM: it then ends the
// process itself (status 0), and whoever sees the connection close under
// them must not report the end as anything else.
bool terminationRequested();

// The way out for a termination signal: "Received signal: ... Cleaning
// up..." on standard error, the connection closer, a short grace, the
// cleanup, then _exit(0).
[[noreturn]] void exitOnSignal(int sig);

// For the life of an interactive session: the signal task stands down and
// the cleanup signals, SIGWINCH and SIGCONT are read from fd() (a
// non-blocking signalfd) by the session's loop. The task comes back after.
class SessionSignals {
 public:
  SessionSignals();
  ~SessionSignals();
  SessionSignals(const SessionSignals&) = delete;
  SessionSignals& operator=(const SessionSignals&) = delete;
  int fd() const { return m_fd.get(); }

 private:
  UniqueFd m_fd;
  sigset_t m_previous{};
  bool m_hadTask = false;
};

// While a session's loop thread runs a step that may wait (a reconnection
// attempt: knock, connect, handshake), a termination signal ends the
// process from a signal handler at once: the message, the terminal reset
// and restored, _exit(0).
class SignalsEndProcess {
 public:
  SignalsEndProcess();
  ~SignalsEndProcess();
  SignalsEndProcess(const SignalsEndProcess&) = delete;
  SignalsEndProcess& operator=(const SignalsEndProcess&) = delete;
};

// Whether a termination signal waits, blocked, for the session to take it.
bool terminationPending();

// The terminal's and standard output's file status flags as they were at
// setupTerminalCleanup (blocking again after a session loop), resetTerminal,
// then savedTerminalState written back. Harmless to run twice.
void cleanupTerminal();

// When standard input is a terminal: full reset, cursor visible, line wrap on,
// alternate screen left, attributes off, each as one write on standard
// output; then standard output is flushed. Errors are ignored.
void resetTerminal();

// The conventional description of a signal: "interrupt", "terminated",
// "quit", "hangup".
std::string signalDescription(int sig);

// Writes all of `data` to `fd`, retrying after partial writes, EINTR and
// EAGAIN (waiting for the descriptor to take more). Never buffers.
Status writeAll(int fd, std::span<const uint8_t> data);
Status writeAll(int fd, std::string_view text);

// strerror text in the lower-case form used in our error chains.
std::string errnoText(int err);

}  // namespace murl::terminal
