// The client's side of session control: the frames of the interactive
// session, the keepalive and the exit status.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "client/session_stream.h"
#include "terminal/terminal_state.h"

namespace murl::client {
namespace {

using Clock = std::chrono::steady_clock;

// How long an orderly end may wait for room in the socket: a peer that no
// longer reads must not hold the client at its exit.
constexpr auto kCloseSendLimit = std::chrono::seconds(2);
// The same on the signal path, which must end the client within a second.
constexpr auto kSignalCloseSendLimit = std::chrono::milliseconds(150);
// Silent keepalive intervals after which the link counts as lost.
constexpr int kLostAfterIntervals = 3;
// How long one frame may wait for room in the socket without a keepalive:
// the handshake's reply time-out.
constexpr auto kSendLimitWithoutKeepalive = std::chrono::seconds(10);

bool streamOver(const Error& e) {
  // A damaged packet is out of step too: with frames it ends the link, so
  // that the resume counts match what was delivered.
  if (e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::UnexpectedEof) || e.is(ErrorKind::Closed) ||
      e.is(ErrorKind::Reset) || e.is(ErrorKind::OutOfStep)) {
    return true;
  }
  const std::string& text = e.message();
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos ||
         text.find("out of step") != std::string::npos;
}

}  // namespace

std::chrono::milliseconds sendLimitFor(std::chrono::milliseconds keepalive) {
  if (keepalive.count() == 0) return kSendLimitWithoutKeepalive;
  return kLostAfterIntervals * keepalive;
}

int processExitStatus(const channel::ExitStatus& status) {
  if (status.kind == channel::ExitStatus::Signaled) {
    return static_cast<int>(std::min<uint32_t>(128 + std::min<uint32_t>(status.value, 127), 255));
  }
  return static_cast<int>(status.value & 0xff);
}

ControlStream::ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                             std::chrono::milliseconds keepalive)
    : m_link(
          std::make_unique<channel::FrameQueueLink>(conn, session, channel::FrameSender::Client)),
      m_keepalive(keepalive),
      m_lastArrival(Clock::now()),
      m_lastPing(m_lastArrival) {}

ControlStream::ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                             std::chrono::milliseconds keepalive, Reconnection reconnection)
    : ControlStream(conn, session, keepalive) {
  m_reconnection = std::move(reconnection);
}

ControlStream::~ControlStream() {
  detach();
}

Status ControlStream::start(std::string_view term,
                            const std::optional<terminal::WindowSize>& size) {
  // A terminal type that does not fit the packet is left out: the server
  // then picks its default.
  if (channel::validTermName(term) && term.size() <= m_link->dataBodyLimit()) {
    if (auto st = m_link->queueTerm(term); !st) return st;
  }
  if (size) {
    const channel::WindowSize frame{size->rows, size->cols, size->width, size->height};
    if (auto st = m_link->queueWindowSize(frame); !st) return st;
  }
  return m_link->flush();
}

void ControlStream::attach(EventLoop& loop, Events& events) {
  m_loop = &loop;
  m_events = &events;
  watchLink();
}

void ControlStream::watchLink() {
  if (m_loop == nullptr || !m_link) return;
  m_watchedFd = m_link->conn().fd();
  m_loop->watch(m_watchedFd, 0, [this](short revents) { onReady(revents); });
}

void ControlStream::detach() {
  if (m_loop == nullptr) return;
  if (m_watchedFd >= 0) m_loop->unwatch(m_watchedFd);
  m_watchedFd = -1;
  for (auto* timer : {&m_timer, &m_attemptTimer}) {
    if (*timer) m_loop->cancel(**timer);
    timer->reset();
  }
  m_loop = nullptr;
  m_events = nullptr;
}

bool ControlStream::hasRoom() const {
  // While the link is down keystrokes are taken and kept up to a bound.
  if (m_down) return true;
  return m_link && m_link->hasRoom() && m_resendPos >= m_resend.size();
}

bool ControlStream::resumable() const {
  return m_reconnection && !m_peerClosed && !m_sentClose && !m_closing;
}

void ControlStream::prepare() {
  if (m_loop == nullptr) return;
  if (!m_link || m_reported) {
    if (m_watchedFd >= 0) m_loop->setInterest(m_watchedFd, 0);
    return;
  }
  topUpResend();
  const bool room = m_events->hasRoom();
  short interest = room ? POLLIN : 0;
  if (m_link->wantsWrite()) interest |= POLLOUT;
  m_loop->setInterest(m_watchedFd, interest);
  // Frames read ahead while the terminal was full wake no poll: a round of
  // their own hands them out.
  if (room && !m_drainQueued && m_link->bufferedDataBound()) {
    m_drainQueued = true;
    m_loop->after(std::chrono::nanoseconds(0), [this] {
      m_drainQueued = false;
      receive();
    });
  }
  // One timer for the keepalive's next step: a PING due, the link lost to
  // silence, or the server taking nothing for the send limit.
  std::optional<SteadyTime> at;
  if (m_keepalive.count() > 0) {
    at = std::min(std::max(m_lastArrival, m_lastPing) + m_keepalive,
                  m_lastArrival + kLostAfterIntervals * m_keepalive);
  }
  if (const auto stalled = m_link->stalledSince()) {
    const SteadyTime limit = *stalled + sendLimitFor(m_keepalive);
    if (!at || limit < *at) at = limit;
  }
  if (m_timer && (!at || *at != m_timerAt)) {
    m_loop->cancel(*m_timer);
    m_timer.reset();
  }
  if (at && !m_timer) {
    m_timerAt = *at;
    m_timer = m_loop->at(*at, [this] {
      m_timer.reset();
      onTimer();
    });
  }
}

void ControlStream::onTimer() {
  if (!m_link || m_reported) return;
  const SteadyTime now = Clock::now();
  if (const auto stalled = m_link->stalledSince();
      stalled && now >= *stalled + sendLimitFor(m_keepalive)) {
    // Part of a packet may be out: the link cannot be used any more.
    linkFailed(Error("connection lost: the server took nothing for three keepalive intervals",
                     ErrorKind::Reset));
    return;
  }
  if (m_keepalive.count() == 0) return;
  if (now >= m_lastArrival + kLostAfterIntervals * m_keepalive) {
    linkFailed(
        Error("connection lost: nothing arrived for three keepalive intervals", ErrorKind::Reset));
    return;
  }
  if (now >= std::max(m_lastArrival, m_lastPing) + m_keepalive) {
    m_lastPing = now;
    (void)m_link->queuePing(m_nextToken++);
    if (auto st = m_link->flush(); !st) linkFailed(st.error());
  }
}

void ControlStream::onReady(short revents) {
  if (!m_link) return;
  if ((revents & (POLLOUT | POLLERR)) != 0 && m_link->wantsWrite()) {
    if (auto st = m_link->flush(); !st) {
      linkFailed(st.error());
      return;
    }
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) receive();
}

void ControlStream::deliverGathered() {
  if (m_gathered.empty() || m_events == nullptr) return;
  m_events->data(m_gathered);
  m_gathered.clear();
}

void ControlStream::receive() {
  // Frames already received are taken along while the terminal has room:
  // at small padding sizes one round then hands out hundreds of frames, and
  // the terminal gets them as one piece rather than one a frame.
  while (m_link && !m_reported && m_events != nullptr && m_events->hasRoom()) {
    auto frame = m_link->receive();
    if (!frame) {
      deliverGathered();
      const Error& e = frame.error();
      if (streamOver(e)) {
        linkFailed(e);
      } else if (e.message().starts_with("invalid control frame")) {
        lose(e, e.message());
      } else {
        // Any other failure of the stream still shows the link is alive.
        m_lastArrival = Clock::now();
      }
      return;
    }
    if (!*frame) break;
    if (!handle(**frame, Clock::now())) break;
  }
  deliverGathered();
  // Answers (PONG, ACK) go out in the same round; after a CLOSE too.
  if (m_link && !m_lost && !m_down && m_link->wantsWrite() && !m_link->conn().closed()) {
    if (auto st = m_link->flush(); !st) linkFailed(st.error());
  }
}

bool ControlStream::handle(const channel::Frame& f, SteadyTime now) {
  m_lastArrival = now;
  if (f.ignored) return true;
  if (f.type != channel::FrameType::Data) deliverGathered();
  switch (f.type) {
    case channel::FrameType::Data:
      if (m_reconnection) {
        m_resume.recordReceived(f.data.size());
        // Whether an ACK may be due is judged here first, without the
        // resume state's lock: most frames are far from one.
        m_sinceAckCheck += f.data.size();
        if (m_sinceAckCheck >= channel::kAckBytes ||
            now - m_lastAckCheck >= channel::kAckInterval) {
          m_sinceAckCheck = 0;
          m_lastAckCheck = now;
          if (auto due = m_resume.takeAckDue(now))
            (void)m_link->queueFrame(channel::encodeAck(*due));
        }
      }
      m_gathered.insert(m_gathered.end(), f.data.begin(), f.data.end());
      if (m_gathered.size() >= terminal::kOutputBufferSize) deliverGathered();
      return true;
    case channel::FrameType::Exit:
      m_exit = f.exit;
      return true;
    case channel::FrameType::Close:
      m_peerClosed = true;
      report(Error("EOF", ErrorKind::EndOfStream));
      return false;
    case channel::FrameType::Ping:
      (void)m_link->queuePong(f.token);
      return true;
    case channel::FrameType::Ack:
      if (!m_reconnection) return true;
      if (auto st = m_resume.acknowledge(f.count); !st) {
        lose(Error(st.error().message(), ErrorKind::Other),
             "invalid control frame: " + st.error().message());
        return false;
      }
      return true;
    default:  // PONG: its arrival is all it says
      return true;
  }
}

void ControlStream::linkFailed(const Error& error) {
  if (m_down || m_reported) return;
  if (resumable()) {
    goDown(error);
    return;
  }
  // A damaged packet says why; a plain end of the link needs no word.
  lose(error, error.is(ErrorKind::OutOfStep) ? error.message() : std::string());
}

void ControlStream::lose(const Error& error, std::string detail) {
  if (!m_peerClosed && !m_sentClose) {
    m_lost = true;
    if (m_detail.empty()) m_detail = std::move(detail);
  }
  if (m_link) m_link->conn().close();
  // The session loop ends its output on these kinds.
  if (error.is(ErrorKind::UnexpectedEof) || error.is(ErrorKind::Other)) {
    report(Error(error.message(), ErrorKind::EndOfStream));
  } else {
    report(error);
  }
}

void ControlStream::report(const Error& error) {
  if (m_reported) return;
  m_reported = true;
  if (m_events != nullptr) m_events->failed(error);
}

Status ControlStream::write(std::span<const uint8_t> data) {
  if (m_reconnection && m_down) {
    // In raw mode Ctrl-C is a keystroke: while the link is down it ends the
    // client the way the interrupt signal does, rather than wait for a
    // shell that may never come back.
    if (std::find(data.begin(), data.end(), uint8_t{0x03}) != data.end()) {
      (void)::kill(::getpid(), SIGINT);
      return {};
    }
    // Kept for the resume, up to the bound; what does not fit is dropped.
    const size_t room = kResumeInputLimit - std::min(kResumeInputLimit, m_typedWhileDown);
    m_typedWhileDown += m_resume.recordSentBounded(data.first(std::min(room, data.size())));
    return {};
  }
  if (!m_link || m_reported) return Error("use of closed network connection", ErrorKind::Closed);
  if (m_reconnection) m_resume.recordSent(data);
  Status sent = m_link->queueData(data);
  // Out at once: a keystroke waits for no other round.
  if (sent) sent = m_link->flush();
  if (!sent) {
    linkFailed(sent.error());
    // With resuming, what the server did not get goes again on the new link.
    if (m_reconnection) return {};
  }
  return sent;
}

void ControlStream::sendWindowSize(const terminal::WindowSize& size) {
  const channel::WindowSize frame{size.rows, size.cols, size.width, size.height};
  if (m_down) {
    m_sizeWhileDown = frame;
    return;
  }
  if (!m_link || m_reported) return;
  (void)m_link->queueWindowSize(frame);
  if (auto st = m_link->flush(); !st) linkFailed(st.error());
}

void ControlStream::close() {
  m_closing = true;
  if (m_link) m_link->conn().close();
  if (m_down) giveUp();
}

void ControlStream::closeOrderly() {
  closeOrderlyWithin(kCloseSendLimit);
}

void ControlStream::tryCloseOrderly() {
  closeOrderlyWithin(kSignalCloseSendLimit);
}

void ControlStream::closeOrderlyWithin(std::chrono::milliseconds limit) {
  const bool send = !m_peerClosed && !m_lost && !m_sentClose && !m_down;
  m_sentClose = true;
  m_closing = true;
  if (m_down) {
    // Nothing to tell the server: no link. No further attempt.
    if (m_attemptTimer && m_loop != nullptr) m_loop->cancel(*m_attemptTimer);
    m_attemptTimer.reset();
    m_down = false;
    return;
  }
  if (!m_link) return;
  if (!m_lost && !m_link->conn().closed()) {
    // Behind what is queued, and sent within the limit: a peer that no
    // longer reads then sees the connection end instead.
    if (send) (void)m_link->queueClose();
    flushUntil(m_link->link(), Clock::now() + limit);
  }
  m_link->conn().close();
}

ControlStream::End ControlStream::end() const {
  End e;
  if (m_peerClosed) {
    e.exitStatus = m_exit ? processExitStatus(*m_exit) : 0;
  } else if (m_lost) {
    e.lost = true;
    e.expired = m_expired;
    e.exitStatus = 255;
    e.detail = m_detail;
  }
  return e;
}

void ControlStream::message(std::string_view text) const {
  if (!m_reconnection || m_reconnection->messageFd < 0) return;
  // One attempt, never a wait: a terminal that takes nothing must not hold
  // the loop (the line is only news).
  (void)!::write(m_reconnection->messageFd, text.data(), text.size());
}

void ControlStream::goDown(const Error& error) {
  if (m_reconnection->cancelled && m_reconnection->cancelled()) {
    lose(error, error.is(ErrorKind::OutOfStep) ? error.message() : std::string());
    return;
  }
  if (m_reconnection->lost) m_reconnection->lost(error.message());
  m_down = true;
  m_downError = error;
  deliverGathered();
  // The link refers to the connection the attempts replace: it goes first.
  if (m_watchedFd >= 0 && m_loop != nullptr) m_loop->unwatch(m_watchedFd);
  m_watchedFd = -1;
  if (m_timer && m_loop != nullptr) m_loop->cancel(*m_timer);
  m_timer.reset();
  if (m_link) m_link->conn().close();
  m_link.reset();
  m_resend.clear();
  m_resendPos = 0;
  message("\r\n⚠️  Connection lost — reconnecting…");
  m_giveUpAt = Clock::now() + m_reconnection->timeout;
  m_backOff = std::chrono::milliseconds(500);
  if (m_loop != nullptr) {
    m_attemptTimer = m_loop->after(std::chrono::nanoseconds(0), [this] {
      m_attemptTimer.reset();
      attempt();
    });
  }
}

void ControlStream::giveUp() {
  if (!m_down) return;
  m_down = false;
  if (m_attemptTimer && m_loop != nullptr) m_loop->cancel(*m_attemptTimer);
  m_attemptTimer.reset();
  const Error error = m_downError.value_or(Error("connection lost", ErrorKind::Reset));
  lose(error, error.is(ErrorKind::OutOfStep) ? error.message() : std::string());
}

void ControlStream::attempt() {
  if (!m_down) return;
  if ((m_reconnection->cancelled && m_reconnection->cancelled()) || m_closing) {
    giveUp();
    return;
  }
  ResumeResult result = ResumeResult::Failed;
  {
    // The attempt waits (knock, connect, handshake, RESUMED) in this
    // thread: a termination signal meanwhile ends the process at once.
    const terminal::SignalsEndProcess signalsEnd;
    auto link = m_reconnection->attempt();
    if (link && link->expired) {
      m_expired = true;
      giveUp();
      return;
    }
    if (link) result = resumeOver(*link);
  }
  switch (result) {
    case ResumeResult::Resumed:
      m_down = false;
      m_downError.reset();
      m_lastArrival = Clock::now();
      m_lastPing = m_lastArrival;
      watchLink();
      return;
    case ResumeResult::Refused:
      m_link.reset();
      m_expired = true;
      giveUp();
      return;
    case ResumeResult::Failed:
      m_link.reset();
      break;
  }
  const auto now = Clock::now();
  if (now + m_backOff >= m_giveUpAt) {
    giveUp();
    return;
  }
  // The wait is a timer of the loop: a signal or a keystroke meanwhile is
  // handled at once.
  m_attemptTimer = m_loop->after(m_backOff, [this] {
    m_attemptTimer.reset();
    attempt();
  });
  m_backOff = std::min(m_backOff * 2, std::chrono::milliseconds(5000));
}

ControlStream::ResumeResult ControlStream::resumeOver(const ResumeLink& link) {
  uint64_t position = 0;
  uint64_t lost = 0;
  {
    // The exchange of RESUME and RESUMED precedes the loop's use of the
    // connection: it waits, with a deadline.
    channel::FrameLink exchange(*link.conn, *link.session, channel::FrameSender::Client,
                                sendLimitFor(m_keepalive));
    if (!exchange.sendFrame(channel::encodeResume(link.proof, m_resume.receivedTotal()))) {
      return ResumeResult::Failed;
    }
    link.conn->setReadDeadline(Clock::now() + std::chrono::seconds(10));
    for (;;) {
      auto frame = exchange.receive();
      if (!frame) {
        link.conn->setReadDeadline(std::nullopt);
        return ResumeResult::Failed;
      }
      if (frame->ignored) continue;
      if (frame->type == channel::FrameType::Refused || frame->type == channel::FrameType::Close) {
        link.conn->setReadDeadline(std::nullopt);
        return ResumeResult::Refused;
      }
      if (frame->type == channel::FrameType::Ping) {
        (void)exchange.sendPong(frame->token);
        continue;
      }
      if (frame->type != channel::FrameType::Resumed) continue;
      position = frame->count;
      lost = frame->lost;
      break;
    }
    link.conn->setReadDeadline(std::nullopt);
  }
  // The server's position must be one we can serve: never beyond what was
  // sent, and what was dropped here cannot be sent again.
  auto resend = m_resume.resendFrom(position);
  if (!resend || resend->lost > 0) return ResumeResult::Refused;
  m_link = std::make_unique<channel::FrameQueueLink>(*link.conn, *link.session,
                                                     channel::FrameSender::Client);
  // What the server lacks goes out before any keystroke typed from now on:
  // hasRoom() holds the terminal back until it is all queued.
  m_resend = std::move(resend->bytes);
  m_resendPos = 0;
  m_typedWhileDown = 0;
  topUpResend();
  // The terminal may have changed size while the link was down.
  if (m_sizeWhileDown) (void)m_link->queueWindowSize(*std::exchange(m_sizeWhileDown, std::nullopt));
  if (auto st = m_link->flush(); !st) return ResumeResult::Failed;
  message("\r\x1b[2K✓ Reconnected\r\n");
  if (lost > 0) {
    message("⚠️  " + std::to_string(lost) +
            " bytes of output were lost while disconnected\r\n");
    m_resume.recordReceived(static_cast<size_t>(lost));
  }
  return ResumeResult::Resumed;
}

void ControlStream::topUpResend() {
  while (m_link && m_resendPos < m_resend.size() && m_link->hasRoom()) {
    const size_t n = std::min<size_t>(m_resend.size() - m_resendPos, 16 * 1024);
    if (!m_link->queueData(std::span<const uint8_t>(m_resend.data() + m_resendPos, n))) return;
    m_resendPos += n;
  }
  if (m_resendPos >= m_resend.size() && !m_resend.empty()) {
    m_resend.clear();
    m_resendPos = 0;
  }
}

}  // namespace murl::client
