#include "stream_relay.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "channel/stream_link.h"
#include "pty_channel.h"
#include "util/event_loop.h"

namespace murl::server {
namespace {

// One read of shell output; larger reads rarely come from a pseudo-terminal.
constexpr size_t kOutboundBuffer = 16384;
// A pseudo-terminal hands its output over at most this many bytes a read.
constexpr size_t kPtyChunk = 4095;
// Keystrokes kept for a shell that does not take them yet; beyond this the
// client's socket is not read until the terminal takes them.
constexpr size_t kShellInputLimit = 64 * 1024;
// Room in the link's queue beyond its limit for the answers to what the
// client sends (PONG, ACK): the terminal is no longer read at the limit,
// the client's socket only here. A client that sends PINGs faster than it
// reads the answers is read on only as they go out.
constexpr size_t kAnswerRoom = 64 * 1024;
// Payloads taken from the client in one round, at most: the terminal and
// the socket's other direction get their turn between.
constexpr int kPayloadsPerRound = 64;
// How often the relay asks whether the shell has exited while its terminal
// stays open (a background job may hold the terminal).
constexpr auto kReapInterval = std::chrono::milliseconds(250);
// How long a shell whose terminal has closed may take to be reaped before
// the session ends without its status, and how often it is asked meanwhile.
constexpr auto kStatusWait = std::chrono::seconds(1);
constexpr auto kStatusRetry = std::chrono::milliseconds(5);
// How long a session whose shell has exited waits for the client to close.
// Generous: the client may still send (an acknowledgement, keys typed as the
// shell ended), and closing with its bytes unread would reset the
// connection, which can destroy the CLOSE the client has not read yet.
constexpr auto kLinger = std::chrono::seconds(10);

// One session's interactive phase: the loop's handlers and the state they
// share. Only this object sends on the connection.
class Relay final : public channel::ChannelOutput {
 public:
  Relay(channel::Conn& conn, channel::EncryptedSession& session, ShellHandle& shell,
        const RelayOptions& options);
  RelayOutcome run();

 private:
  enum class End { ShellExited, ClientGone, SendFailed, TerminalError, TakenOver };
  // Running; Draining: the shell is reaped, its terminal's last output goes
  // out; AwaitingStatus: the terminal has closed, EXIT waits for the status;
  // Closing: the last frames go out; Lingering: our direction is shut, the
  // client's end is awaited; Over.
  enum class Stage { Running, Draining, AwaitingStatus, Closing, Lingering, Over };

  // The terminal's output to the client (ChannelOutput).
  bool hasRoom() const override { return m_link->hasRoom(); }
  Status send(std::span<const uint8_t> bytes) override;

  void prepare();
  bool canReadClient() const;
  bool shellRunning() const { return m_stage == Stage::Running || m_stage == Stage::Draining; }

  void onSocket(short revents);
  void onTerminal(short revents);
  void onReport();
  void onReapTimer();
  void onStallTimer();

  void readClient();
  bool takePayload();
  void onFrame(const channel::Frame& f);
  void clientEnded(const Error& error);
  void flush();
  void feedResend();
  void answer(std::span<const uint8_t> frame);

  void readShell();
  void drainShell();
  void shellEnded();
  void askEndStatus();
  void sendEnd();
  void closeLink();
  void finish(End end, std::string detail = {});
  RelayOutcome outcome();

  channel::Conn& m_conn;
  ShellHandle& m_shell;
  const RelayOptions& m_options;
  EventLoop m_loop;
  std::optional<channel::FrameQueueLink> m_frames;  // with session control
  std::optional<channel::StreamLink> m_plain;       // without
  channel::StreamLink* m_link = nullptr;            // whichever it is
  PtyChannel m_pty;
  std::vector<uint8_t> m_resend;  // a resumed link's output still to queue
  size_t m_resendAt = 0;

  Stage m_stage = Stage::Running;
  End m_end = End::ShellExited;
  std::string m_detail;
  // Whether the client's end leaves the session resumable: not after its
  // CLOSE, nor after a frame that broke the rules.
  bool m_resumable;
  int m_watchedReport = -1;
  std::optional<EventLoop::TimerId> m_stallTimer;
  std::optional<EventLoop::TimerId> m_statusGiveUp;
  uint64_t m_toClient = 0;
  uint64_t m_fromClient = 0;
};

Relay::Relay(channel::Conn& conn, channel::EncryptedSession& session, ShellHandle& shell,
             const RelayOptions& options)
    : m_conn(conn),
      m_shell(shell),
      m_options(options),
      m_pty(shell.master(), outboundReadSize(session.GetPaddingSize(), options.control),
            kShellInputLimit),
      m_resumable(options.resume != nullptr) {
  if (options.control) {
    m_frames.emplace(conn, session, channel::FrameSender::Server);
    m_link = &m_frames->link();
  } else {
    m_plain.emplace(conn, session);
    m_link = &*m_plain;
  }
}

RelayOutcome Relay::run() {
  m_loop.watch(m_conn.fd(), 0, [this](short revents) { onSocket(revents); });
  m_loop.watch(m_shell.master(), 0, [this](short revents) { onTerminal(revents); });
  if (m_options.takeover >= 0) {
    // A resume claimed the session: whatever this link is doing, it ends now.
    // Once the shell has ended there is nothing left to take over.
    m_loop.watch(m_options.takeover, POLLIN, [this](short) {
      if (shellRunning()) {
        finish(End::TakenOver);
      } else {
        m_loop.unwatch(m_options.takeover);
      }
    });
  }
  m_loop.after(kReapInterval, [this] { onReapTimer(); });
  m_loop.setPrepare([this] { prepare(); });

  (void)m_pty.deliver(m_options.earlyInput);
  if (m_options.resume != nullptr) m_options.resume->recordReceived(m_options.earlyInput.size());
  if (m_options.resumed) {
    answer(channel::encodeResumed(m_options.resumed->received, m_options.resumed->lost));
    m_resend = m_options.resumed->resend;
    feedResend();
  }
  flush();
  if (m_stage != Stage::Over) {
    if (Status st = m_loop.run(); !st && m_stage != Stage::Over) {
      finish(End::TerminalError, st.error().message());
    }
  }
  return outcome();
}

// Each round: the interest of every descriptor and the stall timer, from
// the state. A whole payload that the session has already read off the
// socket is taken here, since the socket will not wake the poll for it.
void Relay::prepare() {
  for (int i = 0; i < 16 && canReadClient() && m_link->hasWholePayload(); ++i) readClient();
  if (m_stage == Stage::Over) return;
  // Still more: this round's poll only looks, it does not wait.
  if (canReadClient() && m_link->hasWholePayload())
    m_loop.after(std::chrono::nanoseconds(0), [] {});
  short socket = canReadClient() ? POLLIN : 0;
  if (m_link->wantsWrite()) socket |= POLLOUT;
  m_loop.setInterest(m_conn.fd(), socket);
  short terminal = 0;
  if (shellRunning() && m_pty.wantsRead() && m_link->hasRoom() && m_resendAt == m_resend.size()) {
    terminal |= POLLIN;
  }
  if (m_pty.wantsWrite()) terminal |= POLLOUT;
  m_loop.setInterest(m_shell.master(), terminal);
  if (const int fd = m_shell.reportFd(); fd != m_watchedReport) {
    if (m_watchedReport >= 0) m_loop.unwatch(m_watchedReport);
    if (fd >= 0) m_loop.watch(fd, POLLIN, [this](short) { onReport(); });
    m_watchedReport = fd;
  }
  const auto stalled = m_link->stalledSince();
  if (stalled && !m_stallTimer && m_options.sendLimit.count() > 0) {
    m_stallTimer = m_loop.at(*stalled + m_options.sendLimit, [this] { onStallTimer(); });
  }
}

// The client is read while the terminal can take what it sends and the
// link has room for the answers.
bool Relay::canReadClient() const {
  return m_stage != Stage::Over && m_pty.hasRoom() &&
         m_link->pending() < m_link->limit() + kAnswerRoom;
}

void Relay::onSocket(short revents) {
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && m_link->wantsWrite()) flush();
  if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 && canReadClient()) readClient();
}

void Relay::onTerminal(short revents) {
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) (void)m_pty.onWritable();
  if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 && shellRunning() && m_link->hasRoom()) {
    readShell();
  }
}

void Relay::readClient() {
  for (int i = 0; i < kPayloadsPerRound && canReadClient(); ++i) {
    if (!takePayload()) break;
  }
  // Keystrokes reach the shell, and answers the client, in this round.
  if (m_pty.wantsWrite()) (void)m_pty.onWritable();
  if (m_stage != Stage::Over && m_link->wantsWrite()) flush();
}

// One payload from the client; false when none is there yet or the link
// has ended.
bool Relay::takePayload() {
  if (m_frames) {
    auto frame = m_frames->receive();
    if (!frame) {
      clientEnded(frame.error());
      return false;
    }
    if (!*frame) return false;
    onFrame(**frame);
    return m_stage != Stage::Over;
  }
  auto payload = m_plain->receive();
  if (!payload) {
    clientEnded(payload.error());
    return false;
  }
  if (!*payload) return false;
  m_fromClient += (*payload)->size();
  if (shellRunning()) (void)m_pty.deliver(**payload);
  return true;
}

void Relay::onFrame(const channel::Frame& f) {
  if (f.ignored) return;
  channel::ResumeState* resume = m_options.resume;
  switch (f.type) {
    case channel::FrameType::Data:
      m_fromClient += f.data.size();
      if (shellRunning()) (void)m_pty.deliver(f.data);
      if (resume != nullptr) {
        resume->recordReceived(f.data.size());
        if (auto due = resume->takeAckDue(std::chrono::steady_clock::now())) {
          answer(channel::encodeAck(*due));
        }
      }
      break;
    case channel::FrameType::Close:
      m_resumable = false;
      if (shellRunning()) {
        finish(End::ClientGone, "client ended the session");
      } else {
        finish(End::ShellExited);
      }
      break;
    case channel::FrameType::Ack:
      if (resume == nullptr) break;
      if (Status st = resume->acknowledge(f.count); !st) {
        m_resumable = false;
        finish(shellRunning() ? End::ClientGone : End::ShellExited,
               "client stream: " + st.error().message());
      }
      break;
    case channel::FrameType::WindowSize:
      (void)m_shell.resize(f.windowSize);
      break;
    case channel::FrameType::Ping:
      answer(channel::encodePong(f.token));
      break;
    default:  // TERM once the shell runs, PONG: nothing to do
      break;
  }
}

// The client's side has ended (or broke the rules): while the shell runs
// that ends the session for the client's reason; once the shell has ended
// it only ends the wait for the client.
void Relay::clientEnded(const Error& error) {
  std::string reason;
  if (error.is(ErrorKind::EndOfStream)) {
    reason = m_options.control ? "client closed the connection without an orderly end"
                               : "client closed the connection";
  } else {
    reason = "client stream: " + error.message();
  }
  // A frame that breaks the rules ends the session: a client that sends one
  // cannot be trusted with what it would resume. A damaged packet is a lost
  // link (kind OutOfStep) and leaves it resumable.
  if (error.message().starts_with("invalid control frame")) m_resumable = false;
  finish(shellRunning() ? End::ClientGone : End::ShellExited, std::move(reason));
}

// An answer to the client (RESUMED, PONG, ACK): none once the session's
// last frames are on their way.
void Relay::answer(std::span<const uint8_t> frame) {
  if (!shellRunning() || !m_frames) return;
  if (Status st = m_frames->queueFrame(frame); !st) finish(End::SendFailed, st.error().message());
}

Status Relay::send(std::span<const uint8_t> bytes) {
  Status st;
  if (m_frames) {
    if (m_options.resume != nullptr) m_options.resume->recordSent(bytes);
    st = m_frames->queueData(bytes);
  } else {
    st = m_plain->queue(bytes);
  }
  if (st) m_toClient += bytes.size();
  return st;
}

// Writes what the socket takes. A socket that fails has lost the client.
void Relay::flush() {
  if (Status st = m_link->flush(); !st) {
    clientEnded(st.error());
    return;
  }
  feedResend();
  if (m_stage == Stage::Closing && !m_link->wantsWrite()) closeLink();
  if (m_stage == Stage::Draining && m_link->hasRoom()) drainShell();
}

// A resumed link's backlog goes out as the queue takes it, before any new
// output; it is in the resume state already.
void Relay::feedResend() {
  while (m_resendAt < m_resend.size() && m_link->hasRoom() && m_stage != Stage::Over) {
    const size_t n = std::min(kOutboundBuffer, m_resend.size() - m_resendAt);
    if (Status st = m_frames->queueData({m_resend.data() + m_resendAt, n}); !st) {
      finish(End::SendFailed, st.error().message());
      return;
    }
    m_resendAt += n;
  }
}

void Relay::readShell() {
  auto r = m_pty.read(*this);
  if (!r) {
    finish(End::TerminalError, r.error().message());
    return;
  }
  if (*r == PtyChannel::Read::Ended ||
      (*r == PtyChannel::Read::Nothing && m_stage == Stage::Draining)) {
    shellEnded();
    return;
  }
  if (*r == PtyChannel::Read::Output) flush();
}

// The shell is reaped while its terminal may still hold output: that goes
// out first, as the link takes it.
void Relay::drainShell() {
  m_stage = Stage::Draining;
  while (m_stage == Stage::Draining && m_link->hasRoom()) {
    auto r = m_pty.read(*this);
    if (!r) {
      finish(End::TerminalError, r.error().message());
      return;
    }
    if (*r != PtyChannel::Read::Output) {
      shellEnded();
      return;
    }
    if (Status st = m_link->flush(); !st) {
      clientEnded(st.error());
      return;
    }
  }
}

void Relay::onReapTimer() {
  if (m_stage != Stage::Running) return;
  m_shell.askStatus();
  if (m_shell.ended()) {
    drainShell();
    return;
  }
  m_loop.after(kReapInterval, [this] { onReapTimer(); });
}

void Relay::onReport() {
  m_shell.takeReport();
  if (m_stage == Stage::Running && m_shell.ended()) {
    drainShell();
  } else if (m_stage == Stage::AwaitingStatus) {
    if (m_shell.ended()) {
      sendEnd();
    } else {
      m_loop.after(kStatusRetry, [this] { askEndStatus(); });
    }
  }
}

// The shell's output is all out: its end follows.
void Relay::shellEnded() {
  m_pty.closeSink();
  m_stage = Stage::AwaitingStatus;
  if (!m_options.control) {
    sendEnd();
    return;
  }
  // The terminal closes as the shell exits; its status follows a moment later.
  m_statusGiveUp = m_loop.after(kStatusWait, [this] {
    m_statusGiveUp.reset();
    sendEnd();
  });
  askEndStatus();
}

void Relay::askEndStatus() {
  if (m_stage != Stage::AwaitingStatus) return;
  m_shell.askStatus();
  if (m_shell.ended()) {
    sendEnd();
  } else if (m_shell.reportFd() < 0) {
    m_loop.after(kStatusRetry, [this] { askEndStatus(); });
  }
}

// EXIT (when the status is known) and CLOSE, with control; then our
// direction of the connection ends once the queue is out.
void Relay::sendEnd() {
  if (m_stage != Stage::AwaitingStatus) return;
  if (m_statusGiveUp) m_loop.cancel(*m_statusGiveUp);
  m_stage = Stage::Closing;
  if (m_frames) {
    if (const auto status = m_shell.exitStatus()) (void)m_frames->queueExit(*status);
    (void)m_frames->queueClose();
  }
  flush();
}

// The output is sent; end our direction and give the client a moment to
// read it and close its side before the connection is torn down.
void Relay::closeLink() {
  m_stage = Stage::Lingering;
  (void)m_conn.shutdownWrite();
  m_loop.after(kLinger, [this] { finish(End::ShellExited); });
}

// Queued output has waited for the client since the stall began.
void Relay::onStallTimer() {
  m_stallTimer.reset();
  const auto stalled = m_link->stalledSince();
  if (!stalled || m_stage == Stage::Over) return;
  if (m_loop.clock().now() - *stalled < m_options.sendLimit) return;  // progress since: re-armed
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_options.sendLimit);
  if (shellRunning()) {
    finish(End::SendFailed, format("i/o timeout (the client took nothing for %lld s)",
                                   static_cast<long long>(seconds.count())));
  } else {
    finish(End::ShellExited);
  }
}

void Relay::finish(End end, std::string detail) {
  if (m_stage == Stage::Over) return;
  m_stage = Stage::Over;
  m_end = end;
  m_detail = std::move(detail);
  m_loop.stop();
}

RelayOutcome Relay::outcome() {
  RelayOutcome out;
  out.bytesToClient = m_toClient;
  out.bytesFromClient = m_fromClient;
  const bool lost = m_end == End::ClientGone || m_end == End::SendFailed;
  if (m_options.resume != nullptr && (m_end == End::TakenOver || (lost && m_resumable))) {
    m_conn.close();
    out.detached = true;
    out.reason = m_end == End::ClientGone  ? m_detail
                 : m_end == End::TakenOver ? "taken over by a resume"
                                           : "send to client failed: " + m_detail;
    return out;
  }
  m_conn.close();
  m_shell.terminate();
  switch (m_end) {
    case End::ShellExited:
      out.reason = "shell ended (" + m_shell.describeStatus() + ")";
      break;
    case End::ClientGone:
      out.reason = m_detail;
      break;
    case End::SendFailed:
      out.reason = "send to client failed: " + m_detail;
      break;
    case End::TerminalError:
      out.reason = "terminal error: " + m_detail;
      break;
    case End::TakenOver:
      out.reason = "taken over by a resume";
      break;
  }
  return out;
}

}  // namespace

Result<ControlStart> readControlStart(channel::FrameLink& link, std::chrono::milliseconds wait) {
  ControlStart start;
  start.terminal.term = kDefaultTerm;
  channel::Conn& conn = link.conn();
  conn.setReadDeadline(std::chrono::steady_clock::now() + wait);
  for (;;) {
    auto frame = link.receive();
    if (!frame) {
      if (frame.error().is(ErrorKind::Timeout)) break;  // no WINSZ: the default size
      conn.setReadDeadline(std::nullopt);
      return frame.error();
    }
    const channel::Frame& f = *frame;
    if (f.ignored) continue;
    bool done = false;
    switch (f.type) {
      case channel::FrameType::Term:
        start.terminal.term.assign(f.data.begin(), f.data.end());
        break;
      case channel::FrameType::WindowSize:
        start.terminal.rows = f.windowSize.rows;
        start.terminal.cols = f.windowSize.cols;
        start.terminal.width = f.windowSize.width;
        start.terminal.height = f.windowSize.height;
        done = true;
        break;
      case channel::FrameType::Data:
        start.earlyInput.insert(start.earlyInput.end(), f.data.begin(), f.data.end());
        // The client fills this faster than any wait ends: bounded, and the
        // shell then takes the rest through its terminal, at its own pace.
        done = start.earlyInput.size() >= kMaxEarlyInput;
        break;
      case channel::FrameType::Close:
        start.clientClosed = true;
        done = true;
        break;
      case channel::FrameType::Ping:
        (void)link.sendPong(f.token);
        break;
      default:
        break;
    }
    if (done) break;
  }
  conn.setReadDeadline(std::nullopt);
  return start;
}

size_t outboundReadSize(int64_t paddingSize, bool control) {
  const int64_t overhead = control ? 3 : 2;
  if (paddingSize <= overhead) return kOutboundBuffer;
  const size_t payload = static_cast<size_t>(paddingSize - overhead);
  if (payload >= kPtyChunk) return std::min(payload, kOutboundBuffer);
  return kPtyChunk / payload * payload;
}

RelayOutcome relayStream(channel::Conn& conn, channel::EncryptedSession& session,
                         ShellHandle& shell, const RelayOptions& options) {
  Relay relay(conn, session, shell, options);
  return relay.run();
}

}  // namespace murl::server
