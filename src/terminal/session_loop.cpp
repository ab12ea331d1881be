#include "terminal/session_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <thread>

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
// after whatever ended the session: the loop goes on flushing and reading
// so that the last bytes cross before closing.
constexpr auto kSettle = 100ms;
// How long the output still waiting for the terminal may take at the end:
// a terminal that takes nothing must not hold the client's exit.
constexpr auto kWindDown = 1s;
// Terminal output held for a slow terminal; beyond it the stream is not read.
constexpr size_t kOutputQueueLimit = 2 * kOutputBufferSize;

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

bool contains(std::span<const uint8_t> haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

bool endsOutput(const Error& error) {
  if (error.is(ErrorKind::EndOfStream) || error.is(ErrorKind::Closed) ||
      error.is(ErrorKind::Reset)) {
    return true;
  }
  const std::string& text = error.message();
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

// A descriptor in non-blocking mode for the session, as it was after.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : m_fd(fd), m_flags(::fcntl(fd, F_GETFL)) { set(); }
  ~NonBlocking() { restore(); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

  // The flags as they were, for a while the process is stopped: the shell
  // that runs meanwhile shares them with this process.
  void restore() {
    if (m_flags >= 0) ::fcntl(m_fd, F_SETFL, m_flags);
  }
  void set() {
    if (m_flags >= 0 && (m_flags & O_NONBLOCK) == 0) ::fcntl(m_fd, F_SETFL, m_flags | O_NONBLOCK);
  }

 private:
  int m_fd;
  int m_flags;
};

// Output for the terminal, waiting for it to take it.
class OutputQueue {
 public:
  void append(std::span<const uint8_t> bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
  }
  void append(std::string_view text) {
    append(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  size_t size() const { return m_bytes.size() - m_pos; }
  bool empty() const { return size() == 0; }
  // Writes what `fd` takes now; false when the terminal failed.
  bool writeTo(int fd) {
    while (!empty()) {
      const ssize_t n = ::write(fd, m_bytes.data() + m_pos, size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      m_pos += static_cast<size_t>(n);
    }
    m_bytes.clear();
    m_pos = 0;
    return true;
  }
  // Waits (at most until `until`) for the terminal to take everything.
  void drain(int fd, SteadyTime until) {
    while (!empty() && writeTo(fd) && !empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
};

// The session: one loop over the terminal, the stream, the signals and the
// timers. Every member is touched by the loop's thread alone.
class Session final : public SessionStream::Events {
 public:
  Session(SessionStream& stream, const SessionOptions& options)
      : m_stream(stream), m_o(options), m_loop(*options.clock), m_escapes(options.escapeChar) {}

  // Runs until the session ends.
  void run();

  // The user ended the session with the escape; `whileDown`: the stream was
  // reconnecting then.
  enum class Escaped { No, Yes, WhileDown };
  Escaped escaped() const { return m_escaped; }
  const std::optional<Error>& failure() const { return m_failure; }
  std::optional<TerminalState> beforeRaw;
  // The terminal's descriptors made non-blocking for the session.
  std::vector<NonBlocking*> nonBlocking;

  // SessionStream::Events.
  void data(std::span<const uint8_t> bytes) override;
  void failed(const Error& error) override;
  bool hasRoom() const override { return !m_outputOver && m_out.size() < kOutputQueueLimit; }

 private:
  void prepare();
  void onTerminal(short revents);
  void onInput();
  void onSignal();
  void armInactivity(std::chrono::nanoseconds after);
  void sendSize() {
    if (auto size = windowSize(m_o.inputFd)) m_stream.sendWindowSize(*size);
  }
  void suspend();
  // The session ends once the settle time has passed; the loop goes on
  // meanwhile (the last bytes cross).
  void finish() {
    m_inputOver = true;
    if (m_finishing) return;
    m_finishing = true;
    m_loop.after(kSettle, [this] { m_loop.stop(); });
  }
  void endInput() {
    m_inputOver = true;
    finish();
  }
  void endOutput() {
    m_outputOver = true;
    finish();
  }
  // Keystrokes after the escape reader; false when the stream refused them.
  bool send(std::vector<uint8_t>& out) {
    if (out.empty()) return true;
    Status sent = m_stream.write(out);
    out.clear();
    return sent.ok();
  }

  SessionStream& m_stream;
  const SessionOptions& m_o;
  EventLoop m_loop;
  EscapeReader m_escapes;
  OutputQueue m_out;
  std::vector<uint8_t> m_input = std::vector<uint8_t>(kInputBufferSize);
  std::vector<uint8_t> m_keys;
  bool m_inputOver = false;
  bool m_outputOver = false;
  bool m_finishing = false;
  bool m_warned = false;
  bool m_selfResumed = false;  // our own ~^Z: the SIGCONT that follows is handled
  std::optional<EventLoop::TimerId> m_inactivity;
  std::optional<Error> m_failure;
  Escaped m_escaped = Escaped::No;
};

void Session::armInactivity(std::chrono::nanoseconds after) {
  if (m_inactivity) m_loop.cancel(*m_inactivity);
  m_inactivity = m_loop.after(after, [this] {
    m_inactivity.reset();
    if (m_outputOver) return;
    if (m_warned) {
      m_out.append(kInactivityEnd);
      endOutput();
      return;
    }
    m_warned = true;
    m_out.append(kInactivityWarning);
    if (m_o.prompt) m_out.append(m_o.prompt());
    armInactivity(m_o.warningWindow);
  });
}

void Session::data(std::span<const uint8_t> bytes) {
  if (m_outputOver) return;
  armInactivity(m_o.inactivityLimit);
  if (bytes.empty()) return;
  if (m_warned) {
    m_warned = false;
    m_out.append(kEraseLine);
  }
  const std::vector<uint8_t> text = normalizeLineEndings(bytes);
  m_out.append(text);
  if (m_o.endOnMarker && contains(text, kTerminatedMarker)) endOutput();
}

void Session::failed(const Error& error) {
  if (m_outputOver) return;
  if (endsOutput(error)) {
    endOutput();
    return;
  }
  // Every later frame would be read from the wrong place: the session
  // cannot go on, and must not look as if it ended well.
  if (error.is(ErrorKind::OutOfStep)) {
    m_failure = error;
    endOutput();
  }
  // Any other failure costs only the read that met it.
}

void Session::prepare() {
  const bool wantIn = !m_inputOver && m_stream.hasRoom();
  const bool wantOut = !m_out.empty();
  if (m_o.inputFd == m_o.outputFd) {
    m_loop.setInterest(m_o.inputFd,
                       static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)));
  } else {
    m_loop.setInterest(m_o.inputFd, wantIn ? POLLIN : 0);
    m_loop.setInterest(m_o.outputFd, wantOut ? POLLOUT : 0);
  }
  m_stream.prepare();
}

void Session::onTerminal(short revents) {
  if ((revents & POLLOUT) != 0) {
    // A terminal that fails takes nothing more; what waits is dropped.
    if (!m_out.writeTo(m_o.outputFd)) m_out = OutputQueue();
  }
  const bool reading = (m_loop.interest(m_o.inputFd) & POLLIN) != 0;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && reading && !m_inputOver) onInput();
}

void Session::onInput() {
  const int in = m_o.inputFd;
  const ssize_t n = ::read(in, m_input.data(), m_input.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    (void)writeAll(m_o.errorFd, format("\r\n[Input read error: %s]\r\n", errnoText(errno).c_str()));
    endInput();
    m_stream.closeOrderly();
    return;
  }
  if (n == 0) {  // end of input
    endInput();
    m_stream.closeOrderly();
    return;
  }
  const std::span<const uint8_t> data(m_input.data(), static_cast<size_t>(n));

  if (m_o.ctrlDEndsSession && n == 1 && m_input[0] == kCtrlD) {
    m_out.append(kClearLine);
    m_out.append(kShowCursor);
    if (m_o.savedState) (void)setState(in, *m_o.savedState);
    m_inputOver = true;
    if (!m_stream.write(data)) {
      endInput();
      m_stream.closeOrderly();
      return;
    }
    // The server must see the 0x04 before the connection goes away: the
    // loop goes on sending meanwhile.
    m_loop.after(kSettle, [this] {
      m_stream.closeOrderly();
      finish();
    });
    return;
  }

  for (const uint8_t byte : data) {
    const EscapeReader::Action action = m_escapes.feed(byte, m_keys);
    if (action == EscapeReader::Action::None) continue;
    // Bytes before an escape go out before it acts.
    if (!send(m_keys)) {
      endInput();
      m_stream.closeOrderly();
      return;
    }
    if (action == EscapeReader::Action::Close) {
      m_escaped = m_stream.reconnecting() ? Escaped::WhileDown : Escaped::Yes;
      endInput();
      m_stream.closeOrderly();
      return;
    }
    if (action == EscapeReader::Action::Help) {
      m_out.append(escapeHelp(*m_o.escapeChar));
      continue;
    }
    suspend();
  }
  // One write per read: keystrokes go out as they come, unbatched.
  if (!send(m_keys)) {
    endInput();
    m_stream.closeOrderly();
  }
}

void Session::suspend() {
  // The terminal as it was, the process stopped; once it runs again (fg),
  // raw mode, and the size, which may have changed meanwhile.
  const int in = m_o.inputFd;
  if (beforeRaw) (void)setState(in, *beforeRaw);
  m_out.append(kShowCursor);
  m_out.append(std::string_view("\r\n"));
  m_out.drain(m_o.outputFd, std::chrono::steady_clock::now() + kWindDown);
  // In the reverse order of setting: descriptors may share their flags.
  for (auto it = nonBlocking.rbegin(); it != nonBlocking.rend(); ++it) (*it)->restore();
  // The one thread of the process stops before raise() returns.
  (void)::raise(SIGTSTP);
  for (NonBlocking* fd : nonBlocking) fd->set();
  m_selfResumed = true;
  beforeRaw = enterRawMode(in, m_o.errorFd);
  sendSize();
}

void Session::onSignal() {
  signalfd_siginfo info{};
  while (::read(m_o.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGWINCH) {
      sendSize();
    } else if (sig == SIGCONT) {
      // Stopped from outside (not by the escape): the shell that resumed
      // us may have changed the terminal.
      if (m_selfResumed) {
        m_selfResumed = false;
        continue;
      }
      // Raw mode again, keeping the settings from before it as they were.
      if (beforeRaw) {
        if (auto state = getState(m_o.inputFd)) (void)setState(m_o.inputFd, makeRaw(*state));
      }
      sendSize();
    } else if (m_o.onTerminate) {
      m_o.onTerminate(sig);
    } else {
      m_stream.close();
    }
  }
}

void Session::run() {
  m_stream.attach(m_loop, *this);
  const short none = 0;
  m_loop.watch(m_o.inputFd, none, [this](short revents) { onTerminal(revents); });
  if (m_o.outputFd != m_o.inputFd) {
    m_loop.watch(m_o.outputFd, none, [this](short revents) {
      if (!m_out.writeTo(m_o.outputFd)) m_out = OutputQueue();
      (void)revents;
    });
  }
  if (m_o.signalFd >= 0) m_loop.watch(m_o.signalFd, POLLIN, [this](short) { onSignal(); });
  m_loop.setPrepare([this] { prepare(); });
  armInactivity(m_o.inactivityLimit);
  while (!m_loop.stopped()) {
    if (auto st = m_loop.runOnce(); !st) {
      (void)writeAll(m_o.errorFd, format("\r\n[%s]\r\n", st.error().message().c_str()));
      break;
    }
  }
  m_loop.setPrepare(nullptr);
  // The stream's orderly end: after a failure or the end of the stream it
  // only closes.
  m_stream.closeOrderly();
  m_stream.detach();
  m_out.drain(m_o.outputFd, std::chrono::steady_clock::now() + kWindDown);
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

  Session session(stream, options);
  // Raw mode before the first byte of output: a warning about it then comes
  // before the session's output, never in the middle of it.
  session.beforeRaw = enterRawMode(options.inputFd, options.errorFd);
  {
    NonBlocking input(options.inputFd);
    NonBlocking output(options.outputFd);
    session.nonBlocking = {&input, &output};
    session.run();
  }
  if (session.beforeRaw) (void)setState(options.inputFd, *session.beforeRaw);

  SessionStream::End end = stream.end();
  // A termination signal closed the connection: an end of the user's
  // choosing, whatever the stream saw.
  if (terminationRequested()) end = {};

  // A stream that lost its framing ends the session as a failure, unless
  // the stream already counts the end as a lost connection.
  std::optional<Error> failure = session.failure();
  if (terminationRequested() || end.lost) failure.reset();
  if (failure) {
    end.exitStatus = 1;
    end.detail = failure->message();
  }
  const Session::Escaped escaped = session.escaped();
  if (escaped != Session::Escaped::No) {
    // The user's own way out: no failure to report, and nothing lost but
    // what the user chose to leave.
    failure.reset();
    end = {};
    if (escaped == Session::Escaped::WhileDown) end.exitStatus = 255;
  }
  std::string closing = "\r\033[K\033[?25h\033[0m\r\n";
  closing.append(50, '-');
  closing += "\r\n";
  if (const uint64_t damaged = options.damagedPackets ? options.damagedPackets() : 0; damaged > 0) {
    closing += format("⚠️  %" PRIu64 " damaged packets were discarded\r\n", damaged);
  }
  if (escaped != Session::Escaped::No) {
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
