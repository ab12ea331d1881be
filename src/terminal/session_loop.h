// The interactive session between the local terminal and a remote shell,
// driven by one event loop on the caller's thread: keystrokes forwarded,
// the shell's output written, signals, timers (inactivity, settling at the
// end) and the escapes all handled there. Nothing here starts a thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "terminal/terminal_state.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/event_loop.h"

namespace murl::terminal {

// The encrypted stream as the session loop sees it. The stream watches its
// own connection in the session's loop and reports what arrives; sends are
// queued and never wait. Everything runs on the loop's thread.
class SessionStream {
 public:
  // What the stream tells the session.
  class Events {
   public:
    virtual ~Events() = default;
    // Bytes for the terminal, one chunk as it arrived.
    virtual void data(std::span<const uint8_t> bytes) = 0;
    // A failure of the stream; the session decides whether it ends the
    // session (end of stream, closed, reset, out of step) or costs only
    // the read that met it.
    virtual void failed(const Error& error) = 0;
    // Whether the terminal takes more output now: the stream reads its
    // connection only while it does (a slow terminal slows the reading).
    virtual bool hasRoom() const = 0;
  };

  virtual ~SessionStream() = default;
  // Watches the stream's descriptors in `loop` and reports to `events`
  // until detach().
  virtual void attach(EventLoop& loop, Events& events) = 0;
  // Once per round, before the poll: interest and timers from the state.
  virtual void prepare() = 0;
  virtual void detach() = 0;
  // Whether keystrokes may be queued now; the terminal is not read while
  // they may not.
  virtual bool hasRoom() const { return true; }
  // Queues keystrokes; a failure ends the session.
  virtual Status write(std::span<const uint8_t> data) = 0;
  virtual void close() = 0;

  // Session control, for a stream that carries it; the defaults are those
  // of a plain byte stream, which has no room for any of it.
  // The local terminal's new size.
  virtual void sendWindowSize(const WindowSize& /*size*/) {}
  // Ends the session from this side so that the peer sees an orderly end
  // (waiting a bounded time for the socket), then closes.
  virtual void closeOrderly() { close(); }
  struct End {
    bool lost = false;     // the connection ended without an orderly end
    bool expired = false;  // lost, and the server no longer had the session
    int exitStatus = 0;    // what the process should exit with
    std::string detail;    // why the session failed, when it did
  };
  virtual End end() const { return {}; }
  // Whether the connection is down and the stream is trying to bring the
  // session back over a new one.
  virtual bool reconnecting() const { return false; }
};

inline constexpr size_t kInputBufferSize = 4096;
inline constexpr size_t kOutputBufferSize = 32768;

struct SessionOptions {
  int inputFd = STDIN_FILENO;
  int outputFd = STDOUT_FILENO;
  int errorFd = STDERR_FILENO;
  // The settings saved at start-up (savedTerminalState), restored on the way out.
  std::optional<TerminalState> savedState;
  // Runs when the session ends, before the session-start settings are put
  // back (cleanupTerminal in the program).
  std::function<void()> cleanup;
  // How many damaged packets the stream has discarded; asked once, when the
  // session is over. Unset: none are reported.
  std::function<uint64_t()> damagedPackets;
  // The line shown under the inactivity warning.
  std::function<std::string()> prompt;
  // Time without shell output before the warning, and after it before the end.
  std::chrono::nanoseconds inactivityLimit = std::chrono::seconds(900);
  std::chrono::nanoseconds warningWindow = std::chrono::seconds(60);
  const Clock* clock = &systemClock();
  // A signalfd for the session's signals (SessionSignals), or -1. A window
  // change sends the new size of inputFd; SIGCONT (the process was stopped
  // from outside) puts the terminal back in raw mode and sends the size; a
  // termination signal goes to onTerminate.
  int signalFd = -1;
  // Ends the process for a termination signal (SIGINT, SIGTERM, SIGQUIT,
  // SIGHUP) that reached the session; unset: the session ends as if the
  // stream had been closed.
  std::function<void(int signal)> onTerminate;
  // A plain byte stream ends when the shell's output says "Session
  // terminated"; a stream with session control has an orderly end of its own.
  bool endOnMarker = true;
  // A Ctrl-D typed alone ends the session (it is sent, then the stream is
  // closed). A stream with session control lets the remote side decide:
  // there the 0x04 is only a keystroke.
  bool ctrlDEndsSession = true;
  // The escape character, recognised as the first byte typed on a line (or
  // of the session); none turns escapes off. See kEscapeHelp for what may
  // follow it.
  std::optional<uint8_t> escapeChar = uint8_t{'~'};
};

// The list of escape sequences that the escape character followed by "?"
// shows, written with `escapeChar`, in raw-mode line ends.
std::string escapeHelp(uint8_t escapeChar);

// Runs the session on the caller's thread until it ends, restores
// the terminal, then prints the closing line ("Session terminated cleanly";
// "⚠️  Connection lost" when the stream reports a lost connection; "Session
// ended with an error" when the stream lost its framing, ErrorKind::OutOfStep,
// which the result then carries as exit status 1 and its message; "Session
// closed (~.)" after the escape that ends it, status 0, or 255 when it was
// typed while the stream was reconnecting). The closing line comes after the
// cleanup, which may reset the screen, so that it is what stays visible. When
// it returns the stream is detached and closed. The result is the stream's
// account of the end.
SessionStream::End runInteractiveSession(SessionStream& stream, const SessionOptions& options);

// Puts a carriage return before every line feed that does not already follow
// one within `data` (a line feed at the very start always gets one). Data
// without line feeds comes back unchanged.
std::vector<uint8_t> normalizeLineEndings(std::span<const uint8_t> data);

}  // namespace murl::terminal
