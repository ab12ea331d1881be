// The client's side of session control: the frames of the interactive
// session, the keepalive and the exit status.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "client/session_stream.h"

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
    : m_link(std::make_unique<channel::FrameLink>(conn, session, channel::FrameSender::Client,
                                                  sendLimitFor(keepalive))),
      m_keepalive(keepalive),
      m_lastArrival(Clock::now()),
      m_lastPing(m_lastArrival) {}

ControlStream::ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                             std::chrono::milliseconds keepalive, Reconnection reconnection)
    : ControlStream(conn, session, keepalive) {
  m_reconnection = std::move(reconnection);
}

channel::FrameLink* ControlStream::borrowLink() {
  // Under m_linkMutex.
  if (!m_link) return nullptr;
  ++m_borrowers;
  return m_link.get();
}

void ControlStream::returnLink() {
  {
    std::lock_guard lock(m_linkMutex);
    --m_borrowers;
  }
  m_borrowersCv.notify_all();
}

Status ControlStream::write(std::span<const uint8_t> data) {
  channel::FrameLink* link = nullptr;
  {
    std::lock_guard lock(m_linkMutex);
    if (m_reconnection && !m_link) {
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
    if (m_reconnection) m_resume.recordSent(data);
    link = borrowLink();
  }
  if (link == nullptr) return Error("use of closed network connection", ErrorKind::Closed);
  // The send runs outside the link lock: a peer that stops reading holds
  // this task until the send limit, never the keepalive, the signal path or
  // the orderly close.
  Status sent = link->sendData(data);
  if (!sent) {
    // A send that timed out leaves the link unusable (part of a packet may
    // be out): closing it lets the output task see the loss at once and,
    // with resuming, send again what the server did not get.
    link->conn().close();
  }
  returnLink();
  if (m_reconnection) return {};
  return sent;
}

void ControlStream::close() {
  std::lock_guard lock(m_linkMutex);
  m_closing = true;
  if (m_link) m_link->conn().close();
}

void ControlStream::message(std::string_view text) const {
  if (!m_reconnection || m_reconnection->messageFd < 0) return;
  (void)!::write(m_reconnection->messageFd, text.data(), text.size());
}

ControlStream::ResumeResult ControlStream::resumeOver(const ResumeLink& link) {
  auto fresh = std::make_unique<channel::FrameLink>(
      *link.conn, *link.session, channel::FrameSender::Client, sendLimitFor(m_keepalive));
  if (!fresh->sendFrame(channel::encodeResume(link.proof, m_resume.receivedTotal()))) {
    return ResumeResult::Failed;
  }
  link.conn->setReadDeadline(Clock::now() + std::chrono::seconds(10));
  for (;;) {
    auto frame = fresh->receive();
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
      (void)fresh->sendPong(frame->token);
      continue;
    }
    if (frame->type != channel::FrameType::Resumed) continue;
    link.conn->setReadDeadline(std::nullopt);
    // The server's position must be one we can serve: never beyond what
    // was sent, and what was dropped here cannot be sent again. What the
    // server lacks goes out on the new link before any other task can
    // reach it, and without the link lock (the orderly close needs it):
    // each round sends what was typed up to then, and the link is handed
    // over once a round finds nothing more, so no keystroke falls between.
    uint64_t position = frame->count;
    for (bool first = true;; first = false) {
      std::vector<uint8_t> bytes;
      {
        std::lock_guard lock(m_linkMutex);
        if (m_closing) return ResumeResult::Failed;
        auto resend = m_resume.resendFrom(position);
        if (!resend || (first && resend->lost > 0)) return ResumeResult::Refused;
        if (resend->bytes.empty()) {
          m_link = std::move(fresh);
          m_typedWhileDown = 0;
          break;
        }
        bytes = std::move(resend->bytes);
      }
      if (!fresh->sendData(bytes)) return ResumeResult::Failed;
      position += bytes.size();
    }
    // The terminal may have changed size while the link was down.
    {
      std::optional<channel::WindowSize> size;
      channel::FrameLink* now = nullptr;
      {
        std::lock_guard lock(m_linkMutex);
        size = std::exchange(m_sizeWhileDown, std::nullopt);
        if (size) now = borrowLink();
      }
      if (now != nullptr) {
        (void)now->sendWindowSize(*size);
        returnLink();
      }
    }
    message("\r\x1b[2K✓ Reconnected\r\n");
    if (frame->lost > 0) {
      message("⚠️  " + std::to_string(frame->lost) +
              " bytes of output were lost while disconnected\r\n");
      m_resume.recordReceived(static_cast<size_t>(frame->lost));
    }
    return ResumeResult::Resumed;
  }
}

bool ControlStream::reconnect(std::string_view reason) {
  const auto cancelled = [this] {
    return m_reconnection->cancelled && m_reconnection->cancelled();
  };
  const auto dropLink = [this] {
    std::unique_lock lock(m_linkMutex);
    if (m_link) m_link->conn().close();
    // Each attempt replaces the connection the link refers to: a task still
    // sending on it (woken by the close) must be done with it first.
    m_borrowersCv.wait(lock, [this] { return m_borrowers == 0; });
    m_link.reset();
    return !m_closing;
  };
  if (cancelled()) return false;
  if (m_reconnection->lost) m_reconnection->lost(reason);
  m_down = true;
  const struct Up {
    std::atomic<bool>& down;
    ~Up() { down = false; }
  } up{m_down};
  // Closed before the lock: a keystroke write blocked on the dead link
  // holds it, and the close frees it. Only this task replaces the link.
  if (m_link) m_link->conn().close();
  if (!dropLink()) return false;
  message("\r\n⚠️  Connection lost — reconnecting…");
  const auto giveUp = Clock::now() + m_reconnection->timeout;
  auto wait = std::chrono::milliseconds(500);
  for (;;) {
    if (cancelled() || !dropLink()) return false;
    auto link = m_reconnection->attempt();
    if (link && link->expired) {
      m_expired = true;
      return false;
    }
    if (link) {
      switch (resumeOver(*link)) {
        case ResumeResult::Resumed:
          m_lastArrival = Clock::now();
          m_lastPing = m_lastArrival;
          return true;
        case ResumeResult::Refused:
          m_expired = true;
          return false;
        case ResumeResult::Failed:
          break;
      }
    }
    const auto now = Clock::now();
    if (now + wait >= giveUp) return false;
    // Sleeps in small steps, so that a signal ends the wait.
    const auto wake = now + wait;
    while (Clock::now() < wake) {
      if (cancelled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    wait = std::min(wait * 2, std::chrono::milliseconds(5000));
  }
}

Status ControlStream::start(std::string_view term,
                            const std::optional<terminal::WindowSize>& size) {
  // A terminal type that does not fit the packet is left out: the server
  // then picks its default.
  if (channel::validTermName(term) && term.size() <= m_link->dataBodyLimit()) {
    if (auto st = m_link->sendTerm(term); !st) return st;
  }
  if (size) sendWindowSize(*size);
  return {};
}

void ControlStream::sendWindowSize(const terminal::WindowSize& size) {
  const channel::WindowSize frame{size.rows, size.cols, size.width, size.height};
  channel::FrameLink* link = nullptr;
  {
    std::lock_guard lock(m_linkMutex);
    link = borrowLink();
    if (link == nullptr) m_sizeWhileDown = frame;
  }
  if (link == nullptr) return;
  (void)link->sendWindowSize(frame);
  returnLink();
}

Error ControlStream::lose(Error error, std::string detail) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_peerClosed && !m_sentClose) {
      m_lost = true;
      if (m_detail.empty()) m_detail = std::move(detail);
    }
  }
  // A keystroke send blocked on the lost link ends now, not at its limit.
  if (m_link) m_link->conn().close();
  std::lock_guard lock(m_mutex);
  // The session loop ends its output on these kinds.
  if (error.is(ErrorKind::UnexpectedEof) || error.is(ErrorKind::Other)) {
    return Error(error.message(), ErrorKind::EndOfStream);
  }
  return error;
}

Result<size_t> ControlStream::read(std::span<uint8_t> buffer) {
  // Whether a loss may be repaired by resuming over a new connection.
  const auto resumable = [this] {
    if (!m_reconnection) return false;
    std::lock_guard lock(m_mutex);
    return !m_peerClosed && !m_sentClose;
  };
  // DATA bytes already in `buffer`. Frames whose packets are already
  // received are taken along while their DATA still fits: at small padding
  // sizes one read then hands out hundreds of frames, and the terminal is
  // written once for them rather than once a frame.
  size_t got = 0;
  for (;;) {
    channel::Conn& conn = m_link->conn();
    if (got == 0 && m_pendingPos < m_pending.size()) {
      const size_t n = std::min(buffer.size(), m_pending.size() - m_pendingPos);
      std::memcpy(buffer.data(), m_pending.data() + m_pendingPos, n);
      m_pendingPos += n;
      return n;
    }
    if (got > 0) {
      const auto next = m_link->bufferedDataBound();
      if (!next || *next > buffer.size() - got) return got;
    }

    // The read waits for the caller's deadline (the inactivity limit) or
    // the next keepalive step, whichever comes first.
    std::optional<SteadyTime> deadline = m_userDeadline;
    SteadyTime nextPing{};
    SteadyTime lostAt{};
    if (m_keepalive.count() > 0) {
      nextPing = std::max(m_lastArrival, m_lastPing) + m_keepalive;
      lostAt = m_lastArrival + kLostAfterIntervals * m_keepalive;
      const SteadyTime step = std::min(nextPing, lostAt);
      if (!deadline || step < *deadline) deadline = step;
    }
    std::optional<Result<channel::Frame>> taken;
    if (m_held) {
      taken.swap(m_held);
    } else {
      conn.setReadDeadline(deadline);
      taken.emplace(m_link->receive());
      conn.setReadDeadline(std::nullopt);
    }
    Result<channel::Frame>& frame = *taken;
    // Anything but DATA is dealt with by the next call, after the bytes
    // gathered so far are out.
    if (got > 0 && (!frame || frame->ignored || frame->type != channel::FrameType::Data)) {
      m_held = std::move(taken);
      return got;
    }
    const SteadyTime now = Clock::now();

    if (!frame) {
      const Error& e = frame.error();
      if (e.is(ErrorKind::Timeout)) {
        if (m_userDeadline && now >= *m_userDeadline) return e;
        if (m_keepalive.count() == 0) continue;
        if (now >= lostAt) {
          if (resumable() && reconnect("nothing arrived for three keepalive intervals")) continue;
          return lose(Error("connection lost: nothing arrived for three keepalive intervals",
                            ErrorKind::Reset));
        }
        if (now >= nextPing) {
          m_lastPing = now;
          sendIfFree(channel::encodePing(m_nextToken++));
        }
        continue;
      }
      if (streamOver(e)) {
        if (resumable() && reconnect(e.message())) continue;
        // A damaged packet says why; a plain end of the link needs no word.
        return lose(e, e.is(ErrorKind::OutOfStep) ? e.message() : std::string());
      }
      if (e.message().starts_with("invalid control frame")) return lose(e, e.message());
      // Any other failure of the stream still shows the link is alive.
      m_lastArrival = now;
      return e;
    }

    m_lastArrival = now;
    const channel::Frame& f = *frame;
    if (f.ignored) continue;
    switch (f.type) {
      case channel::FrameType::Data:
        if (m_reconnection) {
          m_resume.recordReceived(f.data.size());
          // A skipped ACK comes with the next.
          // Whether an ACK may be due is judged here first, without the
          // resume state's lock: most frames are far from one.
          m_sinceAckCheck += f.data.size();
          if (m_sinceAckCheck >= channel::kAckBytes ||
              now - m_lastAckCheck >= channel::kAckInterval) {
            m_sinceAckCheck = 0;
            m_lastAckCheck = now;
            if (auto due = m_resume.takeAckDue(now)) sendIfFree(channel::encodeAck(*due));
          }
        }
        if (got + f.data.size() <= buffer.size()) {
          if (!f.data.empty()) std::memcpy(buffer.data() + got, f.data.data(), f.data.size());
          got += f.data.size();
          continue;
        }
        m_pending.assign(f.data.begin(), f.data.end());
        m_pendingPos = 0;
        continue;
      case channel::FrameType::Exit: {
        std::lock_guard lock(m_mutex);
        m_exit = f.exit;
        continue;
      }
      case channel::FrameType::Close: {
        std::lock_guard lock(m_mutex);
        m_peerClosed = true;
        return Error("EOF", ErrorKind::EndOfStream);
      }
      case channel::FrameType::Ping:
        sendIfFree(channel::encodePong(f.token));
        continue;
      case channel::FrameType::Ack:
        if (!m_reconnection) continue;
        if (auto st = m_resume.acknowledge(f.count); !st) {
          return lose(Error(st.error().message(), ErrorKind::Other),
                      "invalid control frame: " + st.error().message());
        }
        continue;
      default:  // PONG: its arrival is all it says
        continue;
    }
  }
}

void ControlStream::sendIfFree(std::span<const uint8_t> frame) {
  // Only this task replaces the link, so it may use it without the lock.
  // It never waits for a send of another task: a keystroke write blocked on
  // a full socket holds the link, and this task must go on reading, or both
  // ends would wait on each other. A link busy sending is one the peer hears
  // from anyway; a failed send shows up in the next read.
  (void)m_link->trySendFrame(frame);
}

void ControlStream::closeOrderly() {
  std::unique_lock lock(m_linkMutex);
  closeOrderlyWithin(lock, kCloseSendLimit);
}

void ControlStream::tryCloseOrderly() {
  std::unique_lock lock(m_linkMutex, std::try_to_lock);
  if (lock.owns_lock()) closeOrderlyWithin(lock, kSignalCloseSendLimit);
}

void ControlStream::closeOrderlyWithin(std::unique_lock<std::mutex>& lock,
                                       std::chrono::milliseconds limit) {
  bool send = false;
  {
    std::lock_guard stateLock(m_mutex);
    send = !m_peerClosed && !m_lost && !m_sentClose;
    m_sentClose = true;
  }
  m_closing = true;
  channel::FrameLink* link = borrowLink();
  lock.unlock();
  if (link == nullptr) return;
  if (send) {
    // Behind a send of another task for at most the limit, and sent within
    // it: a peer that no longer reads then sees the connection end instead.
    link->setSendLimit(limit);
    (void)link->trySendFrame(channel::encodeClose(), limit);
  }
  link->conn().close();
  returnLink();
}

ControlStream::End ControlStream::end() const {
  std::lock_guard lock(m_mutex);
  End e;
  if (m_peerClosed) {
    e.exitStatus = m_exit ? processExitStatus(*m_exit) : 0;
  } else if (m_lost) {
    e.lost = true;
    e.expired = m_expired.load();
    e.exitStatus = 255;
    e.detail = m_detail;
  }
  return e;
}

}  // namespace murl::client
