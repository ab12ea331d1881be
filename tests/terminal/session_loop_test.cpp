// The interactive session loop against a scripted stream, with a real
// pseudo-terminal standing in for the user's terminal.
#include "terminal/session_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "util/fd.h"

namespace murl::terminal {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // bound of every wait; generous for loaded machines

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Polls cond until it holds or the bound passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A scripted shell server: the test queues what arrives and sees what the
// session wrote and when it closed. The session's loop watches an eventfd
// that the test's pushes make readable; what is queued is handed out while
// the session has room for it, one chunk a push.
class FakeStream final : public SessionStream {
 public:
  FakeStream() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void attach(EventLoop& loop, Events& events) override {
    m_loop = &loop;
    m_events = &events;
    loop.watch(m_wake.get(), POLLIN, [this](short) { deliver(); });
  }
  void prepare() override {
    if (m_loop != nullptr) m_loop->setInterest(m_wake.get(), m_events->hasRoom() ? POLLIN : 0);
  }
  void detach() override {
    if (m_loop != nullptr) m_loop->unwatch(m_wake.get());
    m_loop = nullptr;
    m_events = nullptr;
  }

  Status write(std::span<const uint8_t> data) override {
    std::lock_guard lock(m_mutex);
    m_writerThreads.insert(std::this_thread::get_id());
    if (m_closed) return Error("write: use of closed network connection", ErrorKind::Closed);
    m_events_.emplace_back(data.begin(), data.end());
    return {};
  }

  void close() override {
    {
      std::lock_guard lock(m_mutex);
      if (!m_closed) m_events_.emplace_back("<close>");
      m_closed = true;
    }
    wake();
  }

  bool reconnecting() const override { return m_reconnecting.load(); }
  void setReconnecting(bool down) { m_reconnecting = down; }

  void push(std::string data) { enqueue(std::move(data)); }
  void pushError(Error error) { enqueue(std::move(error)); }
  void finish() {
    {
      std::lock_guard lock(m_mutex);
      m_eof = true;
    }
    wake();
  }

  // Writes and "<close>" in the order they happened.
  std::vector<std::string> events() const {
    std::lock_guard lock(m_mutex);
    return m_events_;
  }
  std::string written() const {
    std::string all;
    for (const auto& e : events()) {
      if (e != "<close>") all += e;
    }
    return all;
  }
  bool closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }
  size_t pending() const {
    std::lock_guard lock(m_mutex);
    return m_incoming.size();
  }
  size_t reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
  }
  // The threads that wrote to the stream.
  std::set<std::thread::id> writerThreads() const {
    std::lock_guard lock(m_mutex);
    return m_writerThreads;
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
  }
  void enqueue(std::variant<std::string, Error> item) {
    {
      std::lock_guard lock(m_mutex);
      m_incoming.push_back(std::move(item));
    }
    wake();
  }
  // On the session's thread.
  void deliver() {
    uint64_t count = 0;
    (void)!::read(m_wake.get(), &count, sizeof count);
    while (m_events != nullptr && m_events->hasRoom()) {
      std::variant<std::string, Error> item;
      {
        std::lock_guard lock(m_mutex);
        if (m_closed && !m_closedReported) {
          m_closedReported = true;
          item = Error("read: use of closed network connection", ErrorKind::Closed);
        } else if (!m_incoming.empty() && !m_closed) {
          item = std::move(m_incoming.front());
          m_incoming.pop_front();
          ++m_reads;
        } else if (m_eof && m_incoming.empty() && !m_eofReported) {
          m_eofReported = true;
          item = Error("EOF", ErrorKind::EndOfStream);
        } else {
          return;
        }
      }
      if (auto* error = std::get_if<Error>(&item)) {
        m_events->failed(*error);
      } else {
        const auto& data = std::get<std::string>(item);
        m_events->data(bytesOf(data));
      }
    }
    // No room: what is left waits for the next round with room.
    wake();
  }

  UniqueFd m_wake;
  EventLoop* m_loop = nullptr;
  Events* m_events = nullptr;
  mutable std::mutex m_mutex;
  std::deque<std::variant<std::string, Error>> m_incoming;
  std::vector<std::string> m_events_;
  std::set<std::thread::id> m_writerThreads;
  bool m_closed = false;
  bool m_closedReported = false;
  bool m_eof = false;
  bool m_eofReported = false;
  size_t m_reads = 0;
  std::atomic<bool> m_reconnecting{false};
};

// A pseudo-terminal as the user's terminal: the session reads keystrokes from
// and writes to the slave; the test types into and reads the screen from the
// master. Output post-processing is off from the start so the bytes the
// session writes arrive unchanged; echo and line editing are on, as in a
// shell, so restoration can be checked.
class Terminal {
 public:
  Terminal() {
    int m = -1, s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master.reset(m);
    slave.reset(s);
    auto state = getState(slave.get());
    EXPECT_TRUE(state.ok());
    state->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    state->c_lflag |= ECHO | ICANON | ISIG;
    EXPECT_TRUE(setState(slave.get(), *state).ok());
    initial = *state;
    m_reader = std::thread([this] { readLoop(); });
  }
  ~Terminal() {
    m_stop = true;
    m_reader.join();
  }

  std::string screen() const {
    std::lock_guard lock(m_mutex);
    return m_screen;
  }
  bool shows(std::string_view text, std::chrono::milliseconds bound = kPatience) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, bound);
  }
  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  bool inRawMode() const {
    auto state = getState(slave.get());
    return state && (state->c_lflag & (ICANON | ECHO)) == 0;
  }
  bool restored() const {
    auto state = getState(slave.get());
    return state && (state->c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) &&
           state->c_iflag == initial.c_iflag && state->c_oflag == initial.c_oflag;
  }
  void pauseReading(bool paused) { m_paused = paused; }
  // Typed bytes the session has not read yet.
  int unread() const {
    int n = 0;
    return ::ioctl(slave.get(), FIONREAD, &n) == 0 ? n : -1;
  }
  size_t screenSize() const {
    std::lock_guard lock(m_mutex);
    return m_screen.size();
  }

  UniqueFd master, slave;
  TerminalState initial{};

 private:
  void readLoop() {
    char buf[65536];
    while (!m_stop) {
      if (m_paused) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(m_mutex);
      m_screen.append(buf, static_cast<size_t>(n));
    }
  }

  mutable std::mutex m_mutex;
  std::string m_screen;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_paused{false};
  std::thread m_reader;
};

// runInteractiveSession on its own thread, so the test can act while it runs.
class Session {
 public:
  Session(FakeStream& stream, SessionOptions options) {
    m_thread = std::thread([&stream, options, this] {
      m_id = std::this_thread::get_id();
      m_end = runInteractiveSession(stream, options);
      m_done = true;
    });
  }
  ~Session() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool ends() {
    if (!eventually([&] { return m_done.load(); })) return false;
    m_thread.join();
    return true;
  }
  bool running() const { return !m_done; }
  std::thread::id threadId() const { return m_id; }
  // After ends().
  const SessionStream::End& end() const { return m_end; }

 private:
  SessionStream::End m_end;
  std::atomic<bool> m_done{false};
  std::thread::id m_id;
  std::thread m_thread;
};

constexpr std::string_view kClosing =
    "\r\033[K\033[?25h\033[0m\r\n--------------------------------------------------\r\n"
    "Session terminated cleanly\r\n";

class SessionLoopTest : public ::testing::Test {
 protected:
  SessionOptions options() {
    SessionOptions o;
    o.inputFd = term.slave.get();
    o.outputFd = term.slave.get();
    o.errorFd = term.slave.get();
    o.savedState = term.initial;
    o.cleanup = [this] { ++cleanups; };
    o.prompt = [] { return std::string("\r\nuser@host:~ 12:00:00 PROMPT "); };
    return o;
  }

  Terminal term;
  FakeStream stream;
  std::atomic<int> cleanups{0};
};

TEST_F(SessionLoopTest, LoneCtrlDSendsItThenClosesAndRestoresTheTerminal) {
  Session session(stream, options());
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
  term.type("\x04");
  ASSERT_TRUE(session.ends());

  // The server gets the 0x04 before the connection goes away.
  const auto events = stream.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "\x04");
  EXPECT_EQ(events[1], "<close>");

  // The closing line comes last, after the cleanup (which may reset the
  // screen), so that it stays visible.
  ASSERT_TRUE(term.shows(kClosing));
  EXPECT_TRUE(eventually([&] { return term.screen().ends_with(kClosing); })) << term.screen();
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(term.restored());
}

// With session control the remote side ends the session: a lone Ctrl-D is a
// keystroke like any other (half a page down in an editor, the end of input
// for a program reading the terminal).
TEST_F(SessionLoopTest, WithoutCtrlDEndingTheSessionALoneCtrlDIsJustSent) {
  SessionOptions o = options();
  o.ctrlDEndsSession = false;
  Session session(stream, o);
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
  term.type("\x04");
  ASSERT_TRUE(eventually([&] { return stream.written() == "\x04"; }));
  term.type("\x04");
  ASSERT_TRUE(eventually([&] { return stream.written() == "\x04\x04"; }));
  EXPECT_TRUE(session.running());
  EXPECT_FALSE(stream.closed());
  stream.finish();
  ASSERT_TRUE(session.ends());
  EXPECT_TRUE(term.restored());
}

// The cleanup may reset the screen (a full reset clears it): the closing
// line is written after it, so that the user sees how the session ended.
TEST_F(SessionLoopTest, TheClosingLineComesAfterTheCleanup) {
  SessionOptions o = options();
  o.cleanup = [this] { (void)writeAll(term.slave.get(), std::string_view("<RESET>")); };
  Session session(stream, o);
  stream.push("out");
  ASSERT_TRUE(term.shows("out"));
  stream.finish();
  ASSERT_TRUE(session.ends());
  EXPECT_TRUE(term.shows(std::string("<RESET>") + std::string(kClosing))) << term.screen();
  EXPECT_TRUE(term.screen().ends_with(kClosing)) << term.screen();
}

// Escape sequences, recognised only as the first byte typed on a line or in
// the session. Each case types its keys in separate reads, then ends the
// stream unless the keys ended the session.
TEST(SessionLoopEscapeTest, Table) {
  struct Case {
    const char* name;
    std::optional<uint8_t> escape;
    std::vector<std::string> keys;  // one read each
    std::string sent;               // what the stream got
    bool ends;                      // the keys ended the session
    bool down = false;              // the stream is reconnecting
  };
  const std::optional<uint8_t> tilde = uint8_t{'~'};
  const Case cases[] = {
      {"tilde dot first in the session", tilde, {"~", "."}, "", true},
      {"tilde dot in one read", tilde, {"~."}, "", true},
      {"after a carriage return", tilde, {"ls\r", "~."}, "ls\r", true},
      {"after a line feed", tilde, {"x\n~."}, "x\n", true},
      {"mid-line is text", tilde, {"ls ~.", "\r"}, "ls ~.\r", false},
      {"doubled sends one", tilde, {"~", "~", "."}, "~.", false},
      {"doubled at a line start", tilde, {"a\r~~x"}, "a\r~x", false},
      {"any other byte sends both", tilde, {"~", "x"}, "~x", false},
      {"a line end after it starts a new line", tilde, {"~\r", "~."}, "~\r", true},
      {"escapes off", std::nullopt, {"~.", "\r"}, "~.\r", false},
      {"another escape character", uint8_t{'%'}, {"~.\r", "%."}, "~.\r", true},
      {"while reconnecting", tilde, {"~."}, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term;
    FakeStream stream;
    stream.setReconnecting(c.down);
    SessionOptions o;
    o.inputFd = o.outputFd = o.errorFd = term.slave.get();
    o.savedState = term.initial;
    o.escapeChar = c.escape;
    o.ctrlDEndsSession = false;
    Session session(stream, o);
    ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
    for (const std::string& k : c.keys) {
      term.type(k);
      // Taken in by the session before the next keys, so that they come
      // in a read of their own.
      ASSERT_TRUE(eventually([&] { return term.unread() == 0; }));
    }
    if (c.ends) {
      ASSERT_TRUE(session.ends());
      EXPECT_EQ(session.end().exitStatus, c.down ? 255 : 0);
      EXPECT_FALSE(session.end().lost);
      EXPECT_TRUE(
          term.shows("Session closed (" + std::string(1, static_cast<char>(*c.escape)) + ".)\r\n"))
          << term.screen();
    } else {
      ASSERT_TRUE(eventually([&] { return stream.written() == c.sent; })) << stream.written();
      EXPECT_TRUE(session.running());
      stream.finish();
      ASSERT_TRUE(session.ends());
      EXPECT_TRUE(term.shows("Session terminated cleanly")) << term.screen();
    }
    EXPECT_EQ(stream.written(), c.sent);
    EXPECT_TRUE(stream.closed());
    EXPECT_TRUE(term.restored());
  }
}

TEST_F(SessionLoopTest, TildeQuestionMarkListsTheEscapesLocally) {
  Session session(stream, options());
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
  term.type("~?");
  ASSERT_TRUE(term.shows(escapeHelp('~'))) << term.screen();
  EXPECT_NE(escapeHelp('~').find("\r\n ~.   - end the session\r\n"), std::string::npos);
  // Nothing went to the remote side, and the line still starts here.
  term.type("~.");
  ASSERT_TRUE(session.ends());
  EXPECT_EQ(stream.written(), "");
  EXPECT_TRUE(term.shows("Session closed (~.)\r\n"));
}

// What the terminal's file status flags were when the session stopped
// itself; -1 before that.
std::atomic<int> g_flagsAtStop{-1};
int g_stopFd = -1;
void noteFlagsAtStop(int) {
  g_flagsAtStop = ::fcntl(g_stopFd, F_GETFL);
}

// The escape and Ctrl-Z stop the process with the terminal as the shell
// left it, blocking reads included: the shell that runs meanwhile (and the
// programs it starts) share that flag with the session. Running again, the
// session reads the terminal as before. The test catches the stop, so the
// process goes on at once.
TEST_F(SessionLoopTest, TildeCtrlZStopsWithTheTerminalBlockingAgain) {
  g_stopFd = term.slave.get();
  g_flagsAtStop = -1;
  struct sigaction catchStop {};
  struct sigaction previous {};
  catchStop.sa_handler = noteFlagsAtStop;
  sigemptyset(&catchStop.sa_mask);
  ASSERT_EQ(::sigaction(SIGTSTP, &catchStop, &previous), 0);
  const int before = ::fcntl(term.slave.get(), F_GETFL);
  ASSERT_EQ(before & O_NONBLOCK, 0);
  {
    Session session(stream, options());
    ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
    term.type("~\x1a");
    ASSERT_TRUE(eventually([&] { return g_flagsAtStop.load() >= 0; }));
    EXPECT_EQ(g_flagsAtStop.load() & O_NONBLOCK, 0);
    ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
    term.type("ok\r~.");
    ASSERT_TRUE(session.ends());
    EXPECT_EQ(stream.written(), "ok\r");
  }
  EXPECT_EQ(::fcntl(term.slave.get(), F_GETFL), before);
  ::sigaction(SIGTSTP, &previous, nullptr);
}

// The whole session runs on the caller's thread: keystrokes and output are
// handled there, and no thread of its own is left when it returns.
TEST_F(SessionLoopTest, TheSessionRunsOnTheCallersThreadAlone) {
  const auto threads = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  const size_t before = threads();
  Session session(stream, options());  // one thread: the test's stand-in for main
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
  term.type("x");
  ASSERT_TRUE(eventually([&] { return stream.written() == "x"; }));
  stream.push("output");
  ASSERT_TRUE(term.shows("output"));
  EXPECT_EQ(threads(), before + 1);
  term.type("\x04");
  ASSERT_TRUE(session.ends());
  const auto writers = stream.writerThreads();
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_EQ(*writers.begin(), session.threadId());
  EXPECT_EQ(threads(), before);
}

TEST_F(SessionLoopTest, KeystrokesAreForwardedUnchangedAndCtrlCDoesNotEndTheSession) {
  Session session(stream, options());
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));

  // Ctrl-C is a byte for the remote shell here, not a signal; Enter stays a
  // carriage return; a 0x04 inside a longer read is just data.
  const std::string keys = std::string("\x03") + "ls\r" + "\033[A" +
                           "ab\x04"
                           "cd";
  for (const std::string& c : {std::string("\x03"), std::string("ls\r"), std::string("\033[A"),
                               std::string("ab\x04"
                                           "cd")}) {
    const size_t before = stream.written().size();
    term.type(c);
    ASSERT_TRUE(eventually([&] { return stream.written().size() == before + c.size(); }));
  }
  EXPECT_EQ(stream.written(), keys);
  EXPECT_FALSE(stream.closed());
  EXPECT_TRUE(session.running());

  stream.push("still here");
  EXPECT_TRUE(term.shows("still here"));
  stream.finish();
  ASSERT_TRUE(session.ends());
  EXPECT_TRUE(term.restored());
}

TEST_F(SessionLoopTest, OutputGetsCarriageReturnsPerChunkAndOtherBytesPassThrough) {
  Session session(stream, options());
  const std::string binary("\x1b[31mred\x1b[0m\r\x00\xff\x1b[?1049h", 20);
  stream.push("a\nb");
  stream.push("c\r\nd\r");
  stream.push("\ne");  // the previous chunk's CR does not count
  stream.push(binary);
  stream.finish();
  ASSERT_TRUE(session.ends());

  // The server ending the stream ends the session silently.
  EXPECT_TRUE(term.shows(std::string("a\r\nbc\r\nd\r\r\ne") + binary + std::string(kClosing)))
      << term.screen();
  EXPECT_TRUE(stream.closed());
  EXPECT_TRUE(term.restored());
}

TEST_F(SessionLoopTest, SessionTerminatedInOneChunkEndsTheSessionButNotWhenSplit) {
  Session session(stream, options());
  stream.push("Session term");
  stream.push("inated");
  stream.push("x");
  ASSERT_TRUE(term.shows("x"));
  EXPECT_TRUE(session.running());

  stream.push("bye\nSession terminated by server\n");
  ASSERT_TRUE(session.ends());
  EXPECT_TRUE(
      term.shows(std::string("bye\r\nSession terminated by server\r\n") + std::string(kClosing)))
      << term.screen();
}

TEST_F(SessionLoopTest, StreamErrorsOtherThanTheEndAreIgnored) {
  Session session(stream, options());
  stream.pushError(Error("failed to decrypt packet: authentication failed"));
  stream.push("");
  stream.push("after");
  ASSERT_TRUE(term.shows("after"));
  EXPECT_TRUE(session.running());

  // A reset connection ends the session silently.
  stream.pushError(Error("read tcp: connection reset by peer", ErrorKind::Other));
  ASSERT_TRUE(session.ends());
  ASSERT_TRUE(term.shows(kClosing));
  EXPECT_EQ(term.screen().find("connection reset"), std::string::npos);
}

TEST_F(SessionLoopTest, AStreamOutOfStepEndsTheSessionWithAnError) {
  SessionOptions o = options();
  o.damagedPackets = [] { return uint64_t{9}; };
  Session session(stream, o);
  stream.push("before");
  ASSERT_TRUE(term.shows("before"));
  stream.pushError(Error("stream out of step", ErrorKind::OutOfStep));
  stream.push("never shown");
  ASSERT_TRUE(session.ends());
  EXPECT_FALSE(session.end().lost);
  EXPECT_EQ(session.end().exitStatus, 1);
  EXPECT_EQ(session.end().detail, "stream out of step");
  EXPECT_TRUE(
      term.shows("--------------------------------------------------\r\n"
                 "⚠️  9 damaged packets were discarded\r\n"
                 "Session ended with an error\r\n"))
      << term.screen();
  EXPECT_EQ(term.screen().find("never shown"), std::string::npos);
  EXPECT_EQ(term.screen().find("cleanly"), std::string::npos);
  EXPECT_TRUE(term.restored());
}

TEST_F(SessionLoopTest, DamagedPacketsAreReportedOnceAtTheEnd) {
  struct Case {
    uint64_t damaged;
    bool shown;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{250, true}}) {
    SCOPED_TRACE(c.damaged);
    Terminal t;
    FakeStream s;
    SessionOptions o = options();
    o.inputFd = o.outputFd = o.errorFd = t.slave.get();
    o.savedState = t.initial;
    std::atomic<int> asked{0};
    o.damagedPackets = [&] {
      ++asked;
      return c.damaged;
    };
    Session session(s, o);
    s.push("out");
    ASSERT_TRUE(t.shows("out"));
    s.finish();
    ASSERT_TRUE(session.ends());
    EXPECT_EQ(session.end().exitStatus, 0);
    EXPECT_TRUE(session.end().detail.empty());
    const std::string line = std::to_string(c.damaged) + " damaged packets were discarded\r\n";
    const std::string tail =
        (c.shown ? "⚠️  " + line : std::string()) + "Session terminated cleanly\r\n";
    EXPECT_TRUE(t.shows("--------------------------------------------------\r\n" + tail))
        << t.screen();
    EXPECT_EQ(t.screen().find("damaged") == std::string::npos, !c.shown);
    EXPECT_EQ(asked, 1);
  }
}

TEST_F(SessionLoopTest, ClosingTheStreamFromOutsideEndsTheSession) {
  // What the signal task does: close the live connection under the session.
  Session session(stream, options());
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
  stream.close();
  ASSERT_TRUE(session.ends());
  EXPECT_TRUE(term.shows(kClosing));
  EXPECT_TRUE(term.restored());
}

TEST_F(SessionLoopTest, InactivityWarnsThenOutputErasesTheWarningThenSilenceEndsTheSession) {
  SessionOptions o = options();
  o.inactivityLimit = 150ms;
  o.warningWindow = 2s;  // long enough for the test to answer the first warning
  Session session(stream, o);

  constexpr std::string_view kWarning =
      "\r\n⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to "
      "continue.\r\n\r\nuser@host:~ 12:00:00 PROMPT ";
  ASSERT_TRUE(term.shows(kWarning));
  // Keystrokes alone do not end the warning; output does.
  term.type("k");
  ASSERT_TRUE(eventually([&] { return stream.written() == "k"; }));
  stream.push("k");
  ASSERT_TRUE(term.shows(std::string(kWarning) + "\r\033[2Kk"));

  // A fresh limit, a second warning, and this time nobody answers.
  constexpr std::string_view kEnd = "\r\n🔒 Session terminated due to inactivity\r\n";
  ASSERT_TRUE(session.ends());
  ASSERT_TRUE(term.shows(std::string(kEnd) + std::string(kClosing)));
  const std::string screen = term.screen();
  const size_t second = screen.find(kWarning, screen.find("\r\033[2Kk"));
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_NE(screen.find(std::string(kWarning) + std::string(kEnd) + std::string(kClosing), second),
            std::string::npos)
      << screen;
  EXPECT_TRUE(term.restored());
}

TEST_F(SessionLoopTest, ASlowTerminalSlowsTheReadingAndNothingIsDropped) {
  Session session(stream, options());
  ASSERT_TRUE(eventually([&] { return term.inRawMode(); }));
  term.pauseReading(true);

  constexpr size_t kChunks = 64;
  std::string expected;
  for (size_t i = 0; i < kChunks; ++i) {
    std::string chunk(kOutputBufferSize, static_cast<char>('A' + i % 26));
    expected += chunk;
    stream.push(std::move(chunk));
  }
  // With nobody reading the screen the session stops reading the stream: the
  // terminal buffer holds far less than 2 MiB.
  size_t last = SIZE_MAX;
  ASSERT_TRUE(eventually([&] {
    const size_t now = stream.pending();
    const bool stalled = now == last;
    last = now;
    std::this_thread::sleep_for(100ms);
    return stalled;
  }));
  EXPECT_GT(stream.pending(), kChunks / 2);

  term.pauseReading(false);
  ASSERT_TRUE(term.shows(expected));
  stream.finish();
  ASSERT_TRUE(session.ends());
}

TEST(SessionLoopPipeTest, InputFromAPipeIsForwardedAsItComes) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);

  FakeStream stream;
  SessionOptions o;
  o.inputFd = inRead.get();
  o.outputFd = outWrite.get();
  o.errorFd = outWrite.get();
  o.cleanup = [] {};
  Session session(stream, o);

  ASSERT_EQ(::write(inWrite.get(), "echo hi\n", 8), 8);
  ASSERT_TRUE(eventually([&] { return stream.written() == "echo hi\n"; }));
  // A lone 0x04 from a pipe ends the session like the key would.
  ASSERT_EQ(::write(inWrite.get(), "\x04", 1), 1);
  ASSERT_TRUE(session.ends());
  EXPECT_EQ(stream.written(), "echo hi\n\x04");

  std::string printed(65536, '\0');
  const ssize_t n = ::read(outRead.get(), printed.data(), printed.size());
  ASSERT_GT(n, 0);
  printed.resize(static_cast<size_t>(n));
  EXPECT_NE(printed.find("Warning: Failed to get terminal state: inappropriate ioctl for device\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Warning: Failed to set raw mode: inappropriate ioctl for device\n"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(printed.ends_with(kClosing)) << printed;
}

TEST(SessionLoopPipeTest, EndOfInputEndsTheSession) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]);
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  FakeStream stream;
  SessionOptions o;
  o.inputFd = inRead.get();
  o.outputFd = devNull.get();
  o.errorFd = devNull.get();
  Session session(stream, o);
  ASSERT_EQ(::write(inWrite.get(), "x", 1), 1);
  ASSERT_TRUE(eventually([&] { return stream.written() == "x"; }));
  inWrite.reset();
  ASSERT_TRUE(session.ends());
  EXPECT_TRUE(stream.closed());
}

TEST(NormalizeLineEndingsTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\n", "\r\n"},
      {"\nx", "\r\nx"},
      {"\r\n", "\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\r\r\nb", "a\r\r\nb"},
      {"a\n\r\n\n", "a\r\n\r\n\r\n"},
      {"no lf\r but cr\r", "no lf\r but cr\r"},
      {"\x1b[1mbold\x1b[0m\n", "\x1b[1mbold\x1b[0m\r\n"},
      {std::string("\0\n\xff", 3), std::string("\0\r\n\xff", 4)},
  };
  for (const auto& c : cases) {
    const auto got = normalizeLineEndings(bytesOf(c.in));
    EXPECT_EQ(std::string(got.begin(), got.end()), c.out)
        << "input: " << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace murl::terminal
