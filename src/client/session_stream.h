// The encrypted stream of the shell-server connection, as the terminal
// session loop sees it: plain bytes (ChannelStream), or control frames
// when the connection agreed on session control (ControlStream).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"
#include "channel/resume.h"
#include "channel/stream_link.h"
#include "terminal/session_loop.h"

namespace murl::client {

// How long one send may wait for room in the socket: three keepalive
// intervals (a peer that has not taken anything for that long is as lost as
// one that has sent nothing for that long), or the handshake's reply
// time-out when the keepalive is off.
std::chrono::milliseconds sendLimitFor(std::chrono::milliseconds keepalive);

// Writes what `link` holds until `until`, waiting for room in between: the
// orderly end of a stream, after its loop.
void flushUntil(channel::StreamLink& link, SteadyTime until);

// The plain stream (no session control): terminal bytes as stream
// payloads both ways. Keystrokes are sealed into a bounded queue and
// written as the socket takes them; a server that takes nothing for
// `sendLimit` (zero: no limit) counts as gone, and the session ends.
class ChannelStream final : public terminal::SessionStream {
 public:
  ChannelStream(channel::Conn& conn, channel::EncryptedSession& session,
                std::chrono::milliseconds sendLimit)
      : m_link(conn, session), m_sendLimit(sendLimit) {}

  void attach(EventLoop& loop, Events& events) override;
  void prepare() override;
  void detach() override;
  bool hasRoom() const override { return m_link.hasRoom(); }
  Status write(std::span<const uint8_t> data) override;
  void close() override { m_link.conn().close(); }
  // What is queued goes out first (within the send limit), then the close.
  void closeOrderly() override;

 private:
  void onReady(short revents);
  void receive();
  // Reports the failure that ends the stream, once.
  void fail(const Error& error);

  channel::StreamLink m_link;
  const std::chrono::milliseconds m_sendLimit;
  EventLoop* m_loop = nullptr;
  Events* m_events = nullptr;
  bool m_failed = false;
  bool m_drainQueued = false;  // a round is set to hand out payloads already received
  std::optional<EventLoop::TimerId> m_stallTimer;
  SteadyTime m_stallAt{};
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
  // One attempt; an error means "try again later". It runs on the session
  // loop's thread and may wait (knock, connect, handshake).
  std::function<Result<ResumeLink>()> attempt;
  // Set once the session is to end (a signal waits): no further attempt.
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
// the client's one place for the keepalive and the exit status. Everything
// runs on the session loop's thread; with a Reconnection the loss of the
// link is repaired there too (the attempt itself runs in that thread, with
// termination signals ending the process at once meanwhile).
class ControlStream final : public terminal::SessionStream {
 public:
  // `keepalive`: silence after which a PING goes out; three of them without
  // anything arriving (or with the server taking nothing) and the link
  // counts as lost. Zero turns it off.
  ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                std::chrono::milliseconds keepalive);
  // A stream whose session may be resumed over a new connection when this
  // one is lost.
  ControlStream(channel::Conn& conn, channel::EncryptedSession& session,
                std::chrono::milliseconds keepalive, Reconnection reconnection);
  ~ControlStream() override;

  // The first frames of the session: TERM (when `term` is a sendable
  // terminal type that fits a frame), then WINSZ (when there is a size).
  Status start(std::string_view term, const std::optional<terminal::WindowSize>& size);

  void attach(EventLoop& loop, Events& events) override;
  void prepare() override;
  void detach() override;
  bool hasRoom() const override;
  Status write(std::span<const uint8_t> data) override;
  void close() override;
  void sendWindowSize(const terminal::WindowSize& size) override;
  void closeOrderly() override;
  // closeOrderly() with a short limit: for the signal path, which must end
  // the client within a second.
  void tryCloseOrderly();
  End end() const override;
  bool reconnecting() const override { return m_down; }

 private:
  void closeOrderlyWithin(std::chrono::milliseconds limit);
  void watchLink();
  void onReady(short revents);
  void receive();
  // Handles one frame; false when the stream is over.
  bool handle(const channel::Frame& frame, SteadyTime now);
  void deliverGathered();
  void onTimer();
  // A failure of the link: resumed when it may be, else the end.
  void linkFailed(const Error& error);
  // The stream ended without an orderly end from either side.
  void lose(const Error& error, std::string detail = {});
  // Reports the end to the session, once.
  void report(const Error& error);
  bool resumable() const;

  // Reconnection: the link down, attempts on a back-off.
  void goDown(const Error& error);
  void attempt();
  void giveUp();
  enum class ResumeResult { Resumed, Refused, Failed };
  ResumeResult resumeOver(const ResumeLink& link);
  void topUpResend();
  void message(std::string_view text) const;

  std::unique_ptr<channel::FrameQueueLink> m_link;
  const std::chrono::milliseconds m_keepalive;
  std::optional<Reconnection> m_reconnection;
  channel::ResumeState m_resume{kResumeHoldLimit};
  EventLoop* m_loop = nullptr;
  Events* m_events = nullptr;
  int m_watchedFd = -1;

  bool m_down = false;  // the link is lost and attempts are under way
  std::optional<Error> m_downError;
  SteadyTime m_giveUpAt{};
  std::chrono::milliseconds m_backOff{500};
  std::optional<EventLoop::TimerId> m_attemptTimer;
  size_t m_typedWhileDown = 0;
  std::optional<channel::WindowSize> m_sizeWhileDown;
  std::vector<uint8_t> m_resend;  // what the server lacks after a resume
  size_t m_resendPos = 0;

  // Frames received together: their DATA goes to the terminal in one piece.
  std::vector<uint8_t> m_gathered;
  bool m_drainQueued = false;
  SteadyTime m_lastArrival;
  SteadyTime m_lastPing;
  uint64_t m_nextToken = 1;
  uint64_t m_sinceAckCheck = 0;  // DATA bytes since the last look at the ACK
  SteadyTime m_lastAckCheck{};
  std::optional<EventLoop::TimerId> m_timer;
  SteadyTime m_timerAt{};

  bool m_reported = false;
  bool m_closing = false;  // close() or closeOrderly() was called
  bool m_peerClosed = false;
  bool m_sentClose = false;
  bool m_lost = false;
  bool m_expired = false;
  std::optional<channel::ExitStatus> m_exit;
  std::string m_detail;
};

}  // namespace murl::client
