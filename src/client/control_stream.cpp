// The client's side of session control: the frames of the interactive
// session, the keepalive and the exit status.
#include <algorithm>
#include <cstring>

#include "client/session_stream.h"

namespace murl::client {
namespace {

using Clock = std::chrono::steady_clock;

// How long an orderly end may wait for room in the socket: a peer that no
// longer reads must not hold the client at its exit.
constexpr auto kCloseSendLimit = std::chrono::seconds(2);
// Silent keepalive intervals after which the link counts as lost.
constexpr int kLostAfterIntervals = 3;

bool streamOver(const Error& e) {
  if (e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::UnexpectedEof) || e.is(ErrorKind::Closed) ||
      e.is(ErrorKind::Reset)) {
    return true;
  }
  const std::string& text = e.message();
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos ||
         text.find("out of step") != std::string::npos;
}

}  // namespace

int processExitStatus(const channel::ExitStatus& status) {
  if (status.kind == channel::ExitStatus::Signaled) {
    return static_cast<int>(std::min<uint32_t>(128 + std::min<uint32_t>(status.value, 127), 255));
  }
  return static_cast<int>(status.value & 0xff);
}

ControlStream::ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                             std::chrono::milliseconds keepalive)
    : m_link(conn, session, channel::FrameSender::Client),
      m_keepalive(keepalive),
      m_lastArrival(Clock::now()),
      m_lastPing(m_lastArrival) {}

Status ControlStream::start(std::string_view term,
                            const std::optional<terminal::WindowSize>& size) {
  // A terminal type that does not fit the packet is left out: the server
  // then picks its default.
  if (channel::validTermName(term) && term.size() <= m_link.dataBodyLimit()) {
    if (auto st = m_link.sendTerm(term); !st) return st;
  }
  if (size) sendWindowSize(*size);
  return {};
}

void ControlStream::sendWindowSize(const terminal::WindowSize& size) {
  (void)m_link.sendWindowSize({size.rows, size.cols, size.width, size.height});
}

Error ControlStream::lose(Error error, std::string detail) {
  std::lock_guard lock(m_mutex);
  if (!m_peerClosed && !m_sentClose) {
    m_lost = true;
    if (m_detail.empty()) m_detail = std::move(detail);
  }
  // The session loop ends its output on these kinds.
  if (error.is(ErrorKind::UnexpectedEof) || error.is(ErrorKind::Other)) {
    return Error(error.message(), ErrorKind::EndOfStream);
  }
  return error;
}

Result<size_t> ControlStream::read(std::span<uint8_t> buffer) {
  channel::Conn& conn = m_link.conn();
  for (;;) {
    if (m_pendingPos < m_pending.size()) {
      const size_t n = std::min(buffer.size(), m_pending.size() - m_pendingPos);
      std::memcpy(buffer.data(), m_pending.data() + m_pendingPos, n);
      m_pendingPos += n;
      return n;
    }

    // The read waits for the caller's deadline (the inactivity limit) or the
    // next keepalive step, whichever comes first.
    std::optional<SteadyTime> deadline = m_userDeadline;
    SteadyTime nextPing{};
    SteadyTime lostAt{};
    if (m_keepalive.count() > 0) {
      nextPing = std::max(m_lastArrival, m_lastPing) + m_keepalive;
      lostAt = m_lastArrival + kLostAfterIntervals * m_keepalive;
      const SteadyTime step = std::min(nextPing, lostAt);
      if (!deadline || step < *deadline) deadline = step;
    }
    conn.setReadDeadline(deadline);
    auto frame = m_link.receive();
    conn.setReadDeadline(std::nullopt);
    const SteadyTime now = Clock::now();

    if (!frame) {
      const Error& e = frame.error();
      if (e.is(ErrorKind::Timeout)) {
        if (m_userDeadline && now >= *m_userDeadline) return e;
        if (m_keepalive.count() == 0) continue;
        if (now >= lostAt) {
          return lose(Error("connection lost: nothing arrived for three keepalive intervals",
                            ErrorKind::Reset));
        }
        if (now >= nextPing) {
          m_lastPing = now;
          (void)m_link.sendPing(m_nextToken++);
        }
        continue;
      }
      if (streamOver(e)) return lose(e);
      if (e.message().starts_with("invalid control frame")) return lose(e, e.message());
      // A packet that failed to open costs only itself; it still shows the
      // link is alive.
      m_lastArrival = now;
      return e;
    }

    m_lastArrival = now;
    const channel::Frame& f = *frame;
    if (f.ignored) continue;
    switch (f.type) {
      case channel::FrameType::Data:
        if (f.data.size() <= buffer.size()) {
          std::memcpy(buffer.data(), f.data.data(), f.data.size());
          return f.data.size();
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
        (void)m_link.sendPong(f.token);
        continue;
      default:  // PONG: its arrival is all it says
        continue;
    }
  }
}

void ControlStream::closeOrderly() {
  bool send = false;
  {
    std::lock_guard lock(m_mutex);
    send = !m_peerClosed && !m_lost && !m_sentClose;
    m_sentClose = true;
  }
  if (send) {
    m_link.conn().setWriteDeadline(Clock::now() + kCloseSendLimit);
    (void)m_link.sendClose();
  }
  m_link.conn().close();
}

ControlStream::End ControlStream::end() const {
  std::lock_guard lock(m_mutex);
  End e;
  if (m_peerClosed) {
    e.exitStatus = m_exit ? processExitStatus(*m_exit) : 0;
  } else if (m_lost) {
    e.lost = true;
    e.exitStatus = 255;
    e.detail = m_detail;
  }
  return e;
}

}  // namespace murl::client
