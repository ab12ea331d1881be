#include "terminal/session_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/fd.h"

namespace murl::terminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInactivityWarning =
    "\r\n⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to "
    "continue.\r\n";
constexpr std::string_view kInactivityEnd = "\r\n🔒 Session terminated due to inactivity\r\n";
constexpr std::string_view kEraseLine = "\r\033[2K";
constexpr std::string_view kClearLine = "\r\033[K";
constexpr std::string_view kShowCursor = "\033[?25h";
constexpr std::string_view kTerminatedMarker = "Session terminated";
constexpr uint8_t kCtrlD = 0x04;
constexpr uint8_t kCtrlZ = 0x1a;

// Pause after the lone Ctrl-D is sent, after a "Session terminated" chunk and
// after the first task has ended: lets the last bytes cross before closing.
constexpr auto kSettle = 100ms;
// How long the main flow waits for the second task once it has told it to
// stop. Only a task stuck writing to a blocked standard output takes longer;
// it is then left behind, and can no longer reach the stream.
constexpr auto kWindDown = 1s;

bool contains(std::span<const uint8_t> haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// What the two tasks share with the main flow. The tasks hold it by
// shared_ptr, so it outlives the session if a task lags behind. Everything
// that belongs to the caller (the stream, the clock, the prompt callback) is
// reached only through guarded(), which refuses once the main flow has
// retired the session.
class Shared {
 public:
  Shared(SessionStream& stream, const SessionOptions& opts)
      : m_stream(&stream), options(opts), wakeFd(::eventfd(0, EFD_CLOEXEC)) {}

  // Runs f(stream) unless the session is over; false when it is.
  template <class F>
  bool guarded(F&& f) {
    std::shared_lock lock(m_gate);
    if (m_retired) return false;
    f(*m_stream);
    return true;
  }

  // After this returns no task is inside guarded(), and none will enter.
  void retire() {
    std::unique_lock lock(m_gate);
    m_retired = true;
  }

  // A task has ended. Never blocks: there is room for every task.
  void post() {
    if (options.taskExit) options.taskExit();
    {
      std::lock_guard lock(m_doneMutex);
      ++m_completions;
    }
    m_doneCv.notify_all();
  }

  void waitForCompletions(int count) {
    std::unique_lock lock(m_doneMutex);
    m_doneCv.wait(lock, [&] { return m_completions >= count; });
  }

  bool waitForCompletions(int count, std::chrono::nanoseconds limit) {
    std::unique_lock lock(m_doneMutex);
    return m_doneCv.wait_for(lock, limit, [&] { return m_completions >= count; });
  }

  // Tells the input task to stop waiting for keystrokes.
  void wake() {
    if (!wakeFd.valid()) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd.get(), &one, sizeof one);
  }

  // The output task met an error that ends the session as a failure.
  void fail(Error error) {
    std::lock_guard lock(m_doneMutex);
    m_failure = std::move(error);
  }
  std::optional<Error> failure() {
    std::lock_guard lock(m_doneMutex);
    return m_failure;
  }

  // The user ended the session with the escape; `whileDown`: the stream was
  // reconnecting then.
  enum class Escaped { No, Yes, WhileDown };
  void escaped(bool whileDown) {
    std::lock_guard lock(m_doneMutex);
    m_escaped = whileDown ? Escaped::WhileDown : Escaped::Yes;
  }
  Escaped escapedEnd() {
    std::lock_guard lock(m_doneMutex);
    return m_escaped;
  }

  void print(std::string_view text) const { (void)writeAll(options.outputFd, text); }
  void print(std::span<const uint8_t> bytes) const { (void)writeAll(options.outputFd, bytes); }

  // The terminal's settings before raw mode, set before the tasks start;
  // the input task owns it from then on (suspending leaves raw mode).
  std::optional<TerminalState> beforeRaw;

 private:
  SessionStream* m_stream;
  std::shared_mutex m_gate;
  bool m_retired = false;
  std::mutex m_doneMutex;
  std::condition_variable m_doneCv;
  int m_completions = 0;
  std::optional<Error> m_failure;
  Escaped m_escaped = Escaped::No;

 public:
  const SessionOptions options;
  const UniqueFd wakeFd;
};

bool endsOutput(const Error& error) {
  if (error.is(ErrorKind::EndOfStream) || error.is(ErrorKind::Closed) ||
      error.is(ErrorKind::Reset)) {
    return true;
  }
  const std::string& text = error.message();
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

void outputTask(const std::shared_ptr<Shared>& shared) {
  const SessionOptions& o = shared->options;
  std::vector<uint8_t> buffer(kOutputBufferSize);
  // The warned flag belongs to this task alone.
  bool warned = false;
  for (;;) {
    Result<size_t> got = Error("session over", ErrorKind::Closed);
    const bool live = shared->guarded([&](SessionStream& stream) {
      const auto limit = warned ? o.warningWindow : o.inactivityLimit;
      stream.setReadDeadline(o.clock->now() + limit);
      got = stream.read(buffer);
      stream.setReadDeadline(std::nullopt);
    });
    if (!live) break;

    if (!got.ok()) {
      const Error& error = got.error();
      if (endsOutput(error)) break;
      // Every later frame would be read from the wrong place: the session
      // cannot go on, and must not look as if it ended well.
      if (error.is(ErrorKind::OutOfStep)) {
        shared->fail(error);
        break;
      }
      if (error.is(ErrorKind::Timeout)) {
        if (warned) {
          shared->print(kInactivityEnd);
          break;
        }
        warned = true;
        shared->print(kInactivityWarning);
        std::string prompt;
        if (!shared->guarded([&](SessionStream&) {
              if (o.prompt) prompt = o.prompt();
            })) {
          break;
        }
        shared->print(prompt);
      }
      // Any other failure costs only the read that met it.
      continue;
    }
    if (*got == 0) continue;

    if (warned) {
      warned = false;
      shared->print(kEraseLine);
    }
    const std::vector<uint8_t> text =
        normalizeLineEndings(std::span<const uint8_t>(buffer.data(), *got));
    // Written whole before the next read: a slow terminal slows the reading,
    // nothing piles up here.
    shared->print(text);
    if (o.endOnMarker && contains(text, kTerminatedMarker)) {
      std::this_thread::sleep_for(kSettle);
      break;
    }
  }
  shared->post();
}

// What the escape character and the byte after it mean. Bytes go through
// feed() one by one; what is to be sent collects in `out`.
class EscapeReader {
 public:
  enum class Action { None, Close, Help, Suspend };

  explicit EscapeReader(std::optional<uint8_t> escapeChar) : m_escape(escapeChar) {}

  Action feed(uint8_t byte, std::vector<uint8_t>& out) {
    if (m_pending) {
      m_pending = false;
      if (byte == '.') return Action::Close;
      // Nothing was sent: the line still starts here.
      if (byte == '?') return Action::Help;
      if (byte == kCtrlZ) return Action::Suspend;
      // A doubled escape character is one; any other byte takes the held
      // escape character along.
      if (byte != *m_escape) out.push_back(*m_escape);
      out.push_back(byte);
      m_lineStart = byte != *m_escape && (byte == '\r' || byte == '\n');
      return Action::None;
    }
    if (m_escape && m_lineStart && byte == *m_escape) {
      m_pending = true;  // held until the next byte says what it is
      return Action::None;
    }
    out.push_back(byte);
    m_lineStart = byte == '\r' || byte == '\n';
    return Action::None;
  }

 private:
  std::optional<uint8_t> m_escape;
  bool m_lineStart = true;  // the very first byte of the session starts a line
  bool m_pending = false;
};

// Raw mode on `in`, with a warning on failure; the settings before it.
std::optional<TerminalState> enterRawMode(int in, int errorFd) {
  auto state = getState(in);
  if (!state) {
    (void)writeAll(
        errorFd, format("Warning: Failed to set raw mode: %s\n", state.error().message().c_str()));
    return std::nullopt;
  }
  if (auto set = setState(in, makeRaw(*state)); !set) {
    (void)writeAll(errorFd,
                   format("Warning: Failed to set raw mode: %s\n", set.error().message().c_str()));
    return std::nullopt;
  }
  return *state;
}

void inputTask(const std::shared_ptr<Shared>& shared) {
  const SessionOptions& o = shared->options;
  const int in = o.inputFd;

  std::optional<TerminalState>& beforeRaw = shared->beforeRaw;
  const auto sendSize = [&] {
    if (auto size = windowSize(in)) {
      shared->guarded([&](SessionStream& stream) { stream.sendWindowSize(*size); });
    }
  };

  EscapeReader escapes(o.escapeChar);
  std::vector<uint8_t> buffer(kInputBufferSize);
  std::vector<uint8_t> out;
  out.reserve(kInputBufferSize + 1);
  for (bool over = false; !over;) {
    pollfd fds[3] = {
        {in, POLLIN, 0}, {shared->wakeFd.get(), POLLIN, 0}, {o.windowChangeFd, POLLIN, 0}};
    if (::poll(fds, o.windowChangeFd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      (void)writeAll(o.errorFd, format("\r\n[Input read error: %s]\r\n", errnoText(errno).c_str()));
      break;
    }
    if (fds[1].revents != 0) break;  // the session is over
    if (o.windowChangeFd >= 0 && fds[2].revents != 0) {
      // Taking the count first and the size after means a change that
      // comes meanwhile wakes us again: the size sent last is the latest.
      uint64_t count = 0;
      (void)!::read(o.windowChangeFd, &count, sizeof count);
      sendSize();
    }
    if (fds[0].revents == 0) continue;

    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      (void)writeAll(o.errorFd, format("\r\n[Input read error: %s]\r\n", errnoText(errno).c_str()));
      break;
    }
    if (n == 0) break;  // end of input
    const std::span<const uint8_t> data(buffer.data(), static_cast<size_t>(n));

    if (o.ctrlDEndsSession && n == 1 && buffer[0] == kCtrlD) {
      shared->print(kClearLine);
      shared->print(kShowCursor);
      if (o.savedState) (void)setState(in, *o.savedState);
      Status sent = Error("session over", ErrorKind::Closed);
      if (!shared->guarded([&](SessionStream& stream) { sent = stream.write(data); }) || !sent) {
        break;
      }
      // The server must see the 0x04 before the connection goes away.
      std::this_thread::sleep_for(kSettle);
      shared->guarded([](SessionStream& stream) { stream.closeOrderly(); });
      break;
    }

    // Bytes before an escape go out before it acts.
    const auto flush = [&] {
      if (out.empty()) return true;
      Status sent = Error("session over", ErrorKind::Closed);
      const bool live = shared->guarded([&](SessionStream& stream) { sent = stream.write(out); });
      out.clear();
      return live && sent.ok();
    };
    for (const uint8_t byte : data) {
      const EscapeReader::Action action = escapes.feed(byte, out);
      if (action == EscapeReader::Action::None) continue;
      if (!flush()) {
        over = true;
        break;
      }
      if (action == EscapeReader::Action::Close) {
        bool down = false;
        shared->guarded([&](SessionStream& stream) { down = stream.reconnecting(); });
        shared->escaped(down);
        over = true;
        break;
      }
      if (action == EscapeReader::Action::Help) {
        shared->print(escapeHelp(*o.escapeChar));
        continue;
      }
      // Suspend: the terminal as it was, the process stopped; once it runs
      // again (fg), raw mode, and the size, which may have changed meanwhile.
      if (beforeRaw) (void)setState(in, *beforeRaw);
      shared->print(kShowCursor);
      shared->print(std::string_view("\r\n"));
      // To this thread, not the process: the stop then happens before
      // raise() returns, and nothing below runs until the process is
      // continued (a signal to the process may be taken by another thread,
      // and this one would send the old size before stopping).
      (void)::raise(SIGTSTP);
      beforeRaw = enterRawMode(in, o.errorFd);
      sendSize();
    }
    if (over) break;
    // One write per read: keystrokes go out as they come, unbatched.
    if (!flush()) break;
  }

  if (beforeRaw) (void)setState(in, *beforeRaw);
  if (o.savedState) (void)setState(in, *o.savedState);
  shared->guarded([](SessionStream& stream) { stream.closeOrderly(); });
  shared->post();
}

void startTask(const std::shared_ptr<Shared>& shared,
               void (*task)(const std::shared_ptr<Shared>&)) {
  try {
    // Detached: a task that lags behind keeps only its shared_ptr, and the
    // retired gate keeps it away from everything the caller owns.
    std::thread(task, shared).detach();
  } catch (const std::system_error&) {
    shared->post();
  }
}

}  // namespace

SessionStream::End runInteractiveSession(SessionStream& stream, const SessionOptions& options) {
  // Output from here on bypasses stdio; whatever it still holds goes first.
  std::fflush(stdout);

  std::optional<TerminalState> atStart;
  if (auto state = getState(options.inputFd)) {
    atStart = *state;
  } else {
    (void)writeAll(options.outputFd, format("Warning: Failed to get terminal state: %s\n",
                                            state.error().message().c_str()));
  }
  (void)writeAll(options.outputFd, std::string_view("\033[?25h "));

  auto shared = std::make_shared<Shared>(stream, options);
  // Raw mode before the first byte of output: a warning about it then comes
  // before the session's output, never in the middle of it.
  shared->beforeRaw = enterRawMode(options.inputFd, options.errorFd);
  startTask(shared, outputTask);
  startTask(shared, inputTask);

  shared->waitForCompletions(1);
  std::this_thread::sleep_for(kSettle);

  // Wind the other task down before touching the terminal: closing the
  // stream ends a read or write in progress, the wake ends the wait for
  // keystrokes. After retire() no task reaches the stream again, so the
  // caller may destroy it as soon as we return.
  stream.closeOrderly();
  shared->wake();
  (void)shared->waitForCompletions(2, kWindDown);
  shared->retire();
  SessionStream::End end = stream.end();
  // A termination signal closed the connection: an end of the user's
  // choosing, whatever the stream saw.
  if (terminationRequested()) end = {};

  // A stream that lost its framing ends the session as a failure, unless
  // the stream already counts the end as a lost connection.
  std::optional<Error> failure = shared->failure();
  if (terminationRequested() || end.lost) failure.reset();
  if (failure) {
    end.exitStatus = 1;
    end.detail = failure->message();
  }
  const Shared::Escaped escaped = shared->escapedEnd();
  if (escaped != Shared::Escaped::No) {
    // The user's own way out: no failure to report, and nothing lost but
    // what the user chose to leave.
    failure.reset();
    end = {};
    if (escaped == Shared::Escaped::WhileDown) end.exitStatus = 255;
  }
  std::string closing = "\r\033[K\033[?25h\033[0m\r\n";
  closing.append(50, '-');
  closing += "\r\n";
  if (const uint64_t damaged = options.damagedPackets ? options.damagedPackets() : 0; damaged > 0) {
    closing += format("⚠️  %" PRIu64 " damaged packets were discarded\r\n", damaged);
  }
  if (escaped != Shared::Escaped::No) {
    closing +=
        "Session closed (" + std::string(1, static_cast<char>(*options.escapeChar)) + ".)\r\n";
  } else if (end.expired) {
    closing += "⚠️  Session expired on the server\r\n";
  } else if (end.lost) {
    closing += "⚠️  Connection lost\r\n";
  } else if (failure) {
    closing += "Session ended with an error\r\n";
  } else {
    closing += "Session terminated cleanly\r\n";
  }

  if (options.savedState) (void)setState(options.inputFd, *options.savedState);
  if (options.cleanup) options.cleanup();
  if (atStart) (void)setState(options.inputFd, *atStart);
  // Last, after a cleanup that may have reset the screen: how the session
  // ended is what stays on it. It shows the cursor again, too.
  (void)writeAll(options.outputFd, closing);
  return end;
}

std::string escapeHelp(uint8_t escapeChar) {
  const std::string e(1, static_cast<char>(escapeChar));
  return "\r\nSupported escape sequences:\r\n " + e + ".   - end the session\r\n " + e +
         "^Z  - suspend murl (fg brings the session back)\r\n " + e + "?   - this list\r\n " + e +
         e + "   - send the escape character by typing it twice\r\n" +
         "(Escapes are recognised only at the start of a line.)\r\n";
}

std::vector<uint8_t> normalizeLineEndings(std::span<const uint8_t> data) {
  if (std::find(data.begin(), data.end(), '\n') == data.end()) {
    return {data.begin(), data.end()};
  }
  std::vector<uint8_t> out;
  out.reserve(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace murl::terminal
