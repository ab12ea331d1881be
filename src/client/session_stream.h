// The encrypted stream of the shell-server connection, as the terminal
// session loop sees it.
#pragma once

#include <optional>
#include <span>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "terminal/session_loop.h"

namespace murl::client {

// Reads and writes go through the stream framing of the session; errors
// keep the kinds the connection gives them (end of stream, time-out, closed,
// reset), which is what the session loop tells them apart by.
class ChannelStream final : public terminal::SessionStream {
 public:
  ChannelStream(channel::Conn& conn, channel::EncryptedSession& session)
      : m_conn(conn), m_session(session) {}

  void setReadDeadline(std::optional<SteadyTime> deadline) override {
    m_conn.setReadDeadline(deadline);
  }
  Result<size_t> read(std::span<uint8_t> buffer) override {
    return m_session.ReadStream(m_conn, buffer);
  }
  Status write(std::span<const uint8_t> data) override {
    auto written = m_session.WriteStream(m_conn, data);
    if (!written) return written.error();
    return {};
  }
  void close() override { m_conn.close(); }

 private:
  channel::Conn& m_conn;
  channel::EncryptedSession& m_session;
};

}  // namespace murl::client
