#include "channel/stream_link.h"

#include <algorithm>

namespace murl::channel {
namespace {

// Room beyond the limit for the last message queued while under it: a
// legacy message or one padded packet at the largest padding size, with
// their tags.
constexpr size_t kLargestMessage = 65537 + 16 + 2;

}  // namespace

StreamLink::StreamLink(Conn& conn, EncryptedSession& session, size_t outboundLimit,
                       const Clock& clock)
    : m_conn(conn), m_session(session), m_limit(outboundLimit), m_clock(clock) {
  m_conn.setReadsWait(false);
}

StreamLink::~StreamLink() {
  m_conn.setReadsWait(true);
}

Status StreamLink::queue(std::span<const uint8_t> payload) {
  if (pending() > m_limit + kLargestMessage) {
    return errorf("outbound queue full (%zu bytes waiting)", pending());
  }
  // Reclaims what went out before it grows.
  if (m_outPos > 0 && (m_outPos == m_out.size() || m_outPos >= m_out.size() / 2)) {
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outPos));
    m_outPos = 0;
  }
  const bool wasEmpty = pending() == 0;
  auto sealed = m_session.sealStream(payload, m_out);
  if (!sealed) return sealed.error();
  if (wasEmpty && pending() > 0) m_lastProgress = m_clock.now();
  return {};
}

Status StreamLink::flush() {
  while (pending() > 0) {
    auto n = m_conn.writeSome(std::span<const uint8_t>(m_out.data() + m_outPos, pending()));
    if (!n) return n.error();
    if (*n == 0) return {};
    m_outPos += *n;
    m_lastProgress = m_clock.now();
  }
  m_out.clear();
  m_outPos = 0;
  return {};
}

std::optional<SteadyTime> StreamLink::stalledSince() const {
  if (pending() == 0) return std::nullopt;
  return m_lastProgress;
}

Result<std::optional<std::span<const uint8_t>>> StreamLink::receive() {
  auto payload = m_session.readStreamPayloadView(m_conn);
  if (!payload) {
    // The connection had nothing more: the part of a frame read so far
    // stays with the session for the next call.
    if (payload.error().is(ErrorKind::Timeout)) return std::optional<std::span<const uint8_t>>();
    return payload.error();
  }
  return std::optional<std::span<const uint8_t>>(*payload);
}

FrameQueueLink::FrameQueueLink(Conn& conn, EncryptedSession& session, FrameSender self,
                               size_t outboundLimit, const Clock& clock)
    : m_link(conn, session, outboundLimit, clock),
      m_peer(self == FrameSender::Client ? FrameSender::Server : FrameSender::Client),
      m_dataLimit(maxDataBody(session.GetPaddingSize())) {
  // Both ends count the DATA bytes delivered, and a resume restarts from
  // those counts: a skipped packet would make them lie.
  session.setDamageEndsStream(true);
}

Status FrameQueueLink::queueFrame(std::span<const uint8_t> payload) {
  // The stream would cut a longer payload over two packets, and a frame
  // must arrive in one.
  if (payload.size() > 1 + m_dataLimit) {
    return errorf("control frame of %zu bytes does not fit one packet", payload.size());
  }
  return m_link.queue(payload);
}

Status FrameQueueLink::queueData(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), m_dataLimit);
    m_scratch.resize(1 + n);
    m_scratch[0] = static_cast<uint8_t>(FrameType::Data);
    std::copy_n(bytes.begin(), n, m_scratch.begin() + 1);
    if (auto st = m_link.queue(m_scratch); !st) return st;
    bytes = bytes.subspan(n);
  }
  return {};
}

Status FrameQueueLink::queueTerm(std::string_view name) {
  if (!validTermName(name)) return Error("terminal type not sendable");
  return queueFrame(encodeTerm(name));
}

Result<std::optional<Frame>> FrameQueueLink::receive() {
  auto payload = m_link.receive();
  if (!payload) return payload.error();
  if (!*payload) return std::optional<Frame>();
  auto frame = parseFrame(**payload, m_peer);
  if (!frame) return frame.error();
  return std::optional<Frame>(*frame);
}

}  // namespace murl::channel
