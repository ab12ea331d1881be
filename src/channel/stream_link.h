// The encrypted stream of one connection for a single owner that runs an
// event loop: nothing here waits and nothing takes a lock. Whatever is
// queued is sealed at once into a bounded outbound buffer (the same bytes
// the blocking stream calls send, in every padding form), and flush()
// writes what the socket takes. Receiving hands out the next whole payload
// or says that none has fully arrived yet.
//
// StreamLink carries plain payloads (a stream without session control);
// FrameQueueLink carries the control frames over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"
#include "util/clock.h"
#include "util/error.h"

namespace murl::channel {

// How many sealed bytes may wait for the socket before the sources that
// feed the link are no longer read.
inline constexpr size_t kOutboundLimit = 256 * 1024;

class StreamLink {
 public:
  // Puts `conn` in non-waiting reads for the life of the link.
  StreamLink(Conn& conn, EncryptedSession& session, size_t outboundLimit = kOutboundLimit,
             const Clock& clock = systemClock());
  ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // Seals `payload` into the outbound buffer (as many packets as the padding
  // needs). Refused, with nothing queued, once the buffer holds more than
  // its limit plus one largest message: callers that respect hasRoom()
  // never see that, and the buffer stays bounded whatever they do.
  Status queue(std::span<const uint8_t> payload);
  // Below the limit: a source feeding the link may be read.
  bool hasRoom() const { return pending() < m_limit; }
  size_t pending() const { return m_out.size() - m_outPos; }
  bool wantsWrite() const { return pending() > 0; }
  // Writes what the socket takes now; an error when the connection failed.
  Status flush();
  // Since when queued bytes have waited with the socket taking none of
  // them: a peer that stopped reading. None while nothing waits.
  std::optional<SteadyTime> stalledSince() const;

  // The next whole payload, without waiting: nothing when none has fully
  // arrived (what arrived of it is kept). The end of the stream and other
  // failures are errors with their kinds. The view is valid until the next
  // receive.
  Result<std::optional<std::span<const uint8_t>>> receive();
  // Whether a payload has fully arrived and receive() will hand it out
  // without reading the socket.
  bool hasWholePayload() const { return m_session.bufferedPayloadBound().has_value(); }

  Conn& conn() { return m_conn; }
  EncryptedSession& session() { return m_session; }
  const EncryptedSession& session() const { return m_session; }
  size_t limit() const { return m_limit; }

 private:
  Conn& m_conn;
  EncryptedSession& m_session;
  const size_t m_limit;
  const Clock& m_clock;
  std::vector<uint8_t> m_out;  // sealed bytes at [m_outPos, end)
  size_t m_outPos = 0;
  SteadyTime m_lastProgress{};
};

// The control frames over a StreamLink: each queued frame is one stream
// payload, so it arrives in one packet; DATA longer than a packet holds is
// cut into several frames. A damaged packet ends the stream (the resume
// counts must match what was delivered).
class FrameQueueLink {
 public:
  FrameQueueLink(Conn& conn, EncryptedSession& session, FrameSender self,
                 size_t outboundLimit = kOutboundLimit, const Clock& clock = systemClock());

  // Terminal bytes as as many DATA frames as they need; nothing for none.
  Status queueData(std::span<const uint8_t> bytes);
  // Any encoded frame; an error when it does not fit one packet.
  Status queueFrame(std::span<const uint8_t> payload);
  Status queueWindowSize(const WindowSize& size) { return queueFrame(encodeWindowSize(size)); }
  Status queueTerm(std::string_view name);
  Status queueExit(const ExitStatus& status) { return queueFrame(encodeExit(status)); }
  Status queueClose() { return queueFrame(encodeClose()); }
  Status queuePing(uint64_t token) { return queueFrame(encodePing(token)); }
  Status queuePong(uint64_t token) { return queueFrame(encodePong(token)); }

  // The next whole frame, or nothing yet. A malformed frame is an error
  // whose text starts with "invalid control frame". The frame's views stay
  // valid until the next receive.
  Result<std::optional<Frame>> receive();
  // When a whole frame has arrived: the most DATA bytes it can carry.
  std::optional<size_t> bufferedDataBound() const {
    const auto payload = m_link.session().bufferedPayloadBound();
    if (!payload) return std::nullopt;
    return *payload > 0 ? *payload - 1 : 0;
  }

  Status flush() { return m_link.flush(); }
  bool wantsWrite() const { return m_link.wantsWrite(); }
  bool hasRoom() const { return m_link.hasRoom(); }
  size_t pending() const { return m_link.pending(); }
  std::optional<SteadyTime> stalledSince() const { return m_link.stalledSince(); }
  size_t dataBodyLimit() const { return m_dataLimit; }
  Conn& conn() { return m_link.conn(); }
  StreamLink& link() { return m_link; }

 private:
  StreamLink m_link;
  const FrameSender m_peer;
  const size_t m_dataLimit;
  std::vector<uint8_t> m_scratch;  // one DATA frame being built
};

}  // namespace murl::channel
