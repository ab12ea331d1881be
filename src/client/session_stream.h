// The encrypted stream of the shell-server connection, as the terminal
// session loop sees it: plain bytes (ChannelStream), or control frames
// when the connection agreed on session control (ControlStream).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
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

// The exit status of the process for the shell's end: its exit code, or
// 128 + the number of the signal that killed it (at most 255).
int processExitStatus(const channel::ExitStatus& status);

// The stream with session control: terminal bytes in DATA frames, the
// window size in WINSZ, an orderly end in CLOSE, the shell's status from
// EXIT, and the keepalive that tells a dead link from a quiet one. This is
// the client's one place for the keepalive and the exit status.
//
// The read side (read, setReadDeadline) belongs to the output task; the
// send side may be used by any task.
class ControlStream final : public terminal::SessionStream {
 public:
  // `keepalive`: silence after which a PING goes out; three of them without
  // anything arriving and the link counts as lost. Zero turns it off.
  ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                std::chrono::milliseconds keepalive);

  // The first frames of the session: TERM (when `term` is a sendable
  // terminal type that fits a frame), then WINSZ (when there is a size).
  Status start(std::string_view term, const std::optional<terminal::WindowSize>& size);

  void setReadDeadline(std::optional<SteadyTime> deadline) override { m_userDeadline = deadline; }
  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override { return m_link.sendData(data); }
  void close() override { m_link.conn().close(); }
  void sendWindowSize(const terminal::WindowSize& size) override;
  void closeOrderly() override;
  End end() const override;

 private:
  // The stream ended without an orderly end from either side.
  Error lose(Error error, std::string detail = {});

  channel::FrameLink m_link;
  const std::chrono::milliseconds m_keepalive;

  // Output task only.
  std::optional<SteadyTime> m_userDeadline;
  std::vector<uint8_t> m_pending;  // DATA bytes not yet handed out
  size_t m_pendingPos = 0;
  SteadyTime m_lastArrival;
  SteadyTime m_lastPing;
  uint64_t m_nextToken = 1;

  mutable std::mutex m_mutex;
  bool m_peerClosed = false;
  bool m_sentClose = false;
  bool m_lost = false;
  std::optional<channel::ExitStatus> m_exit;
  std::string m_detail;
};

}  // namespace murl::client
