// The encrypted stream of the shell-server connection, as the terminal
// session loop sees it: plain bytes (ChannelStream), or control frames
// when the connection agreed on session control (ControlStream).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"
#include "channel/resume.h"
#include "terminal/session_loop.h"

namespace murl::client {

// How long one send may wait for room in the socket: three keepalive
// intervals (a peer that has not taken anything for that long is as lost as
// one that has sent nothing for that long), or the handshake's reply
// time-out when the keepalive is off.
std::chrono::milliseconds sendLimitFor(std::chrono::milliseconds keepalive);

// Reads and writes go through the stream framing of the session; errors
// keep the kinds the connection gives them (end of stream, time-out, closed,
// reset), which is what the session loop tells them apart by. Each write
// waits at most `sendLimit` for room in the socket (zero: no limit); only
// the input task writes.
class ChannelStream final : public terminal::SessionStream {
 public:
  ChannelStream(channel::Conn& conn, channel::EncryptedSession& session,
                std::chrono::milliseconds sendLimit)
      : m_conn(conn), m_session(session), m_sendLimit(sendLimit) {}

  void setReadDeadline(std::optional<SteadyTime> deadline) override {
    m_conn.setReadDeadline(deadline);
  }
  Result<size_t> read(std::span<uint8_t> buffer) override {
    return m_session.ReadStream(m_conn, buffer);
  }
  Status write(std::span<const uint8_t> data) override {
    m_conn.setWriteDeadline(m_sendLimit.count() > 0
                                ? channel::Deadline(std::chrono::steady_clock::now() + m_sendLimit)
                                : channel::Deadline(std::nullopt));
    auto written = m_session.WriteStream(m_conn, data);
    if (!written) return written.error();
    return {};
  }
  void close() override { m_conn.close(); }

 private:
  channel::Conn& m_conn;
  channel::EncryptedSession& m_session;
  const std::chrono::milliseconds m_sendLimit;
};

// A new connection that carries on a session: the connection and its
// encrypted session (owned by the client) and the resume proof bound to
// its transcript. `expired`: the server no longer offers to resume.
struct ResumeLink {
  channel::Conn* conn = nullptr;
  channel::EncryptedSession* session = nullptr;
  crypto::Sha256Digest proof{};
  bool expired = false;
};

// What a stream needs to outlive its connection.
struct Reconnection {
  // One attempt; an error means "try again later".
  std::function<Result<ResumeLink>()> attempt;
  // Set once the session is to end (a signal): no further attempt.
  std::function<bool()> cancelled;
  // Told once per loss, before the first attempt, why the link was given up.
  std::function<void(std::string_view reason)> lost;
  std::chrono::milliseconds timeout{0};  // give up after this long
  int messageFd = -1;                    // where the reconnection lines go
};

// Keystrokes typed while the link is down, kept for the resume.
inline constexpr size_t kResumeInputLimit = 64 * 1024;
// Keystrokes sent and not yet acknowledged, kept to send again.
inline constexpr size_t kResumeHoldLimit = 1024 * 1024;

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
  // A stream whose session may be resumed over a new connection when this
  // one is lost.
  ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                std::chrono::milliseconds keepalive, Reconnection reconnection);

  // The first frames of the session: TERM (when `term` is a sendable
  // terminal type that fits a frame), then WINSZ (when there is a size).
  Status start(std::string_view term, const std::optional<terminal::WindowSize>& size);

  void setReadDeadline(std::optional<SteadyTime> deadline) override { m_userDeadline = deadline; }
  Result<size_t> read(std::span<uint8_t> buffer) override;
  Status write(std::span<const uint8_t> data) override;
  void close() override;
  void sendWindowSize(const terminal::WindowSize& size) override;
  void closeOrderly() override;
  // closeOrderly() when the link is free at once (a keystroke write blocked
  // on a dead link holds it): for the signal path, which may not wait.
  void tryCloseOrderly();
  End end() const override;
  bool reconnecting() const override { return m_down.load(); }

 private:
  // closeOrderly() with m_linkMutex held (it is released inside): the
  // CLOSE waits at most `limit` for another task's send and as long again
  // for room in the socket.
  void closeOrderlyWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);
  // With m_linkMutex held: the link for a send outside the lock (nullptr
  // while it is down). The link is not replaced until it is returned.
  channel::FrameLink* borrowLink();
  void returnLink();
  // Output task: a frame of its own (PING, PONG, ACK), sent only when no
  // other send is under way.
  void sendIfFree(std::span<const uint8_t> frame);
  // The stream ended without an orderly end from either side.
  Error lose(Error error, std::string detail = {});

  // Brings the session back over a new connection: true when it did.
  // `reason`: why the link counts as lost.
  bool reconnect(std::string_view reason);
  // RESUME, then RESUMED (or REFUSED) on the new link.
  enum class ResumeResult { Resumed, Refused, Failed };
  ResumeResult resumeOver(const ResumeLink& link);
  void message(std::string_view text) const;

  // The link is replaced by a reconnection: under m_linkMutex for every
  // task but the output task's own use. No send holds m_linkMutex: a task
  // borrows the link under it and sends after; the output task waits for
  // the borrowers (after closing the connection) before replacing it.
  std::mutex m_linkMutex;
  std::condition_variable m_borrowersCv;
  int m_borrowers = 0;  // under m_linkMutex
  std::unique_ptr<channel::FrameLink> m_link;
  const std::chrono::milliseconds m_keepalive;
  std::optional<Reconnection> m_reconnection;
  channel::ResumeState m_resume{kResumeHoldLimit};
  size_t m_typedWhileDown = 0;                         // under m_linkMutex
  std::optional<channel::WindowSize> m_sizeWhileDown;  // under m_linkMutex
  bool m_closing = false;                              // under m_linkMutex: close() was called
  std::atomic<bool> m_expired{false};
  std::atomic<bool> m_down{false};  // reconnect() is at work

  // Output task only.
  std::optional<SteadyTime> m_userDeadline;
  std::vector<uint8_t> m_pending;  // DATA bytes not yet handed out
  // What the link gave that the last read left for the next: a frame other
  // than DATA, or an error, met after DATA bytes were gathered.
  std::optional<Result<channel::Frame>> m_held;
  size_t m_pendingPos = 0;
  SteadyTime m_lastArrival;
  SteadyTime m_lastPing;
  uint64_t m_nextToken = 1;
  uint64_t m_sinceAckCheck = 0;  // DATA bytes since the last look at the ACK
  SteadyTime m_lastAckCheck{};

  mutable std::mutex m_mutex;
  bool m_peerClosed = false;
  bool m_sentClose = false;
  bool m_lost = false;
  std::optional<channel::ExitStatus> m_exit;
  std::string m_detail;
};

}  // namespace murl::client
