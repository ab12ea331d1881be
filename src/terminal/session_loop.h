// The interactive session between the local terminal and a remote shell:
// an input task forwarding keystrokes, an output task writing the shell's
// output and watching for inactivity, and the main flow that waits for the
// first of them to end and puts the terminal back.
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

namespace murl::terminal {

// The encrypted stream as the session sees it. One task reads while another
// writes; close() may come from any task, at any time, more than once, and
// wakes a blocked read or write, which then fails.
class SessionStream {
 public:
  virtual ~SessionStream() = default;
  // Absolute deadline for the next reads, or none. A read that stops because
  // the deadline passed fails with ErrorKind::Timeout (possibly wrapped).
  virtual void setReadDeadline(std::optional<SteadyTime> deadline) = 0;
  // Plain bytes placed at the start of `buffer`. End of stream is an
  // EndOfStream error; a closed or reset connection is Closed / Reset.
  virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
  virtual Status write(std::span<const uint8_t> data) = 0;
  virtual void close() = 0;

  // Session control, for a stream that carries it; the defaults are those
  // of a plain byte stream, which has no room for any of it.
  // The local terminal's new size.
  virtual void sendWindowSize(const WindowSize& /*size*/) {}
  // Ends the session from this side so that the peer sees an orderly end,
  // then closes. Like close(), from any task, more than once.
  virtual void closeOrderly() { close(); }
  struct End {
    bool lost = false;     // the connection ended without an orderly end
    bool expired = false;  // lost, and the server no longer had the session
    int exitStatus = 0;    // what the process should exit with
    std::string detail;    // why the session failed, when it did
  };
  // Asked once both tasks are done.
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
  // Runs on each session task just before it reports its end, on that
  // task's thread: releases what libraries keep per thread, since a task
  // that has reported may still be unwinding when the process exits.
  std::function<void()> taskExit;
  // How many damaged packets the stream has discarded; asked once, when the
  // session is over. Unset: none are reported.
  std::function<uint64_t()> damagedPackets;
  // The line shown under the inactivity warning.
  std::function<std::string()> prompt;
  // Time without shell output before the warning, and after it before the end.
  std::chrono::nanoseconds inactivityLimit = std::chrono::seconds(900);
  std::chrono::nanoseconds warningWindow = std::chrono::seconds(60);
  const Clock* clock = &systemClock();
  // Readable when the terminal's window changed size (windowChangeFd), or -1.
  // Each time the input task reads the size of inputFd and sends it.
  int windowChangeFd = -1;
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

// Runs the session until the input task or the output task ends, restores
// the terminal, then prints the closing line ("Session terminated cleanly";
// "⚠️  Connection lost" when the stream reports a lost connection; "Session
// ended with an error" when the stream lost its framing, ErrorKind::OutOfStep,
// which the result then carries as exit status 1 and its message; "Session
// closed (~.)" after the escape that ends it, status 0, or 255 when it was
// typed while the stream was reconnecting). The closing line comes after the
// cleanup, which may reset the screen, so that it is what stays visible. When
// it returns, neither task touches `stream` or the callbacks any more, and
// the stream is closed. The result is the stream's account of the end.
SessionStream::End runInteractiveSession(SessionStream& stream, const SessionOptions& options);

// Puts a carriage return before every line feed that does not already follow
// one within `data` (a line feed at the very start always gets one). Data
// without line feeds comes back unchanged.
std::vector<uint8_t> normalizeLineEndings(std::span<const uint8_t> data);

}  // namespace murl::terminal
