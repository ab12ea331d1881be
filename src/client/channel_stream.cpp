// The plain stream of the interactive session, driven by the session loop.
#include <poll.h>

#include <algorithm>

#include "client/session_stream.h"

namespace murl::client {

using namespace std::chrono_literals;

// Writes what is queued until `until`, waiting for room in between: the
// orderly end of a stream, after its loop.
void flushUntil(channel::StreamLink& link, SteadyTime until) {
  while (link.wantsWrite()) {
    if (!link.flush()) return;
    if (!link.wantsWrite()) return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{link.conn().fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
  }
}

void ChannelStream::attach(EventLoop& loop, Events& events) {
  m_loop = &loop;
  m_events = &events;
  loop.watch(m_link.conn().fd(), 0, [this](short revents) { onReady(revents); });
}

void ChannelStream::detach() {
  if (m_loop == nullptr) return;
  m_loop->unwatch(m_link.conn().fd());
  if (m_stallTimer) m_loop->cancel(*m_stallTimer);
  m_stallTimer.reset();
  m_loop = nullptr;
  m_events = nullptr;
}

void ChannelStream::prepare() {
  if (m_loop == nullptr) return;
  const bool room = !m_failed && m_events->hasRoom();
  short interest = 0;
  if (room) interest |= POLLIN;
  if (!m_failed && m_link.wantsWrite()) interest |= POLLOUT;
  m_loop->setInterest(m_link.conn().fd(), interest);
  // Payloads read ahead while the terminal was full wake no poll: a round
  // of their own hands them out.
  if (room && !m_drainQueued && m_link.hasWholePayload()) {
    m_drainQueued = true;
    m_loop->after(std::chrono::nanoseconds(0), [this] {
      m_drainQueued = false;
      receive();
    });
  }
  // A server that takes nothing for the send limit is gone.
  const auto stalled = m_link.stalledSince();
  if (m_failed || !stalled || m_sendLimit.count() == 0) {
    if (m_stallTimer) m_loop->cancel(*m_stallTimer);
    m_stallTimer.reset();
    return;
  }
  const SteadyTime at = *stalled + m_sendLimit;
  if (m_stallTimer && at == m_stallAt) return;
  if (m_stallTimer) m_loop->cancel(*m_stallTimer);
  m_stallAt = at;
  m_stallTimer = m_loop->at(at, [this] {
    m_stallTimer.reset();
    const auto since = m_link.stalledSince();
    if (!since || std::chrono::steady_clock::now() < *since + m_sendLimit) return;
    m_link.conn().close();
    fail(Error("write: i/o timeout: the server took nothing within the send limit",
               ErrorKind::Reset));
  });
}

void ChannelStream::onReady(short revents) {
  if ((revents & (POLLOUT | POLLERR)) != 0 && m_link.wantsWrite()) {
    if (auto st = m_link.flush(); !st) {
      fail(st.error());
      return;
    }
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) receive();
}

void ChannelStream::receive() {
  while (!m_failed && m_events != nullptr && m_events->hasRoom()) {
    auto payload = m_link.receive();
    if (!payload) {
      const Error& e = payload.error();
      // Anything but the end of the link costs only this read.
      if (e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::UnexpectedEof) ||
          e.is(ErrorKind::Closed) || e.is(ErrorKind::Reset) || e.is(ErrorKind::OutOfStep)) {
        fail(e);
      } else {
        m_events->failed(e);
      }
      return;
    }
    if (!*payload) return;
    m_events->data(**payload);
  }
}

void ChannelStream::fail(const Error& error) {
  if (m_failed) return;
  m_failed = true;
  if (m_events != nullptr) m_events->failed(error);
}

Status ChannelStream::write(std::span<const uint8_t> data) {
  if (m_failed) return Error("write: use of closed network connection", ErrorKind::Closed);
  if (auto st = m_link.queue(data); !st) return st;
  // Out at once: a keystroke waits for no other round.
  if (auto st = m_link.flush(); !st) {
    fail(st.error());
    return st;
  }
  return {};
}

void ChannelStream::closeOrderly() {
  if (!m_failed && !m_link.conn().closed()) {
    // Bounded: a server that no longer reads must not hold the exit.
    const std::chrono::milliseconds limit =
        m_sendLimit.count() > 0 ? std::min<std::chrono::milliseconds>(m_sendLimit, 2s) : 2s;
    flushUntil(m_link, std::chrono::steady_clock::now() + limit);
  }
  close();
}

}  // namespace murl::client
