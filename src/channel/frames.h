// Control frames of the stream: with the "ctrl" connection feature, every
// stream payload after READY_FOR_SHELL is one frame, a type byte and its
// body, in both directions and in both stream framings. They carry terminal
// bytes, the window size, the terminal type, the shell's exit status, an
// orderly end and a keepalive. This is the one codec of them; the client and
// the server both go through FrameLink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "util/error.h"

namespace murl::channel {

// The name of the feature in the connection-key offer and answer.
inline constexpr std::string_view kControlFeature = "ctrl";

enum class FrameType : uint8_t {
  Data = 0x00,        // both: terminal bytes (may be empty)
  WindowSize = 0x01,  // client -> server: rows, cols, width px, height px (u16 each)
  Term = 0x02,        // client -> server: 1-64 bytes of [A-Za-z0-9._+-]
  Exit = 0x03,        // server -> client: kind u8, value u32
  Close = 0x04,       // both: empty; the sender sends nothing after it
  Ping = 0x05,        // both: u64 token
  Pong = 0x06,        // both: the token of the PING answered
  // With the "resume" feature as well:
  Ack = 0x07,      // both: u64 count of DATA bytes received in the session
  Resume = 0x08,   // client -> server: proof (32 bytes), u64 count of DATA bytes received
  Resumed = 0x09,  // server -> client: u64 count of DATA bytes received, u64 bytes lost
  Refused = 0x0a,  // server -> client: empty; the resume is refused, CLOSE follows
};

// Who sent a frame: decides which types are in the right direction.
enum class FrameSender { Client, Server };

struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t width = 0;   // pixels
  uint16_t height = 0;  // pixels
};

// How the shell ended: its exit code, or the signal that killed it.
struct ExitStatus {
  enum Kind : uint8_t { Exited = 0, Signaled = 1 };
  Kind kind = Exited;
  uint32_t value = 0;
};

inline constexpr size_t kMaxTermLength = 64;
inline constexpr size_t kResumeProofBytes = 32;
// Below this padding size the frames do not fit a packet.
inline constexpr int64_t kMinControlPadding = 16;
// Largest DATA body of a legacy message: the payload limit less the type byte.
inline constexpr size_t kMaxLegacyDataBody = 65535 - 16 - 1;

struct Frame {
  // Ignored: a zero-length payload, an unknown type, or a known type that
  // the sender may not send. Room for later features; the receiver skips it.
  bool ignored = false;
  FrameType type = FrameType::Data;
  std::span<const uint8_t> data;  // DATA bytes, TERM text (views into the payload)
  WindowSize windowSize;
  ExitStatus exit;
  uint64_t token = 0;              // PING / PONG
  uint64_t count = 0;              // ACK, RESUME, RESUMED: DATA bytes received
  uint64_t lost = 0;               // RESUMED: bytes dropped before they could be sent again
  std::span<const uint8_t> proof;  // RESUME (32 bytes)
};

// Whether `name` may travel in a TERM frame.
bool validTermName(std::string_view name);

// Decodes one payload sent by `sender`. A known type with a malformed body
// (wrong length, EXIT kind above 1, TERM outside its alphabet) is an error.
Result<Frame> parseFrame(std::span<const uint8_t> payload, FrameSender sender);

// Encoders: the whole payload of one frame.
std::vector<uint8_t> encodeData(std::span<const uint8_t> bytes);
std::vector<uint8_t> encodeWindowSize(const WindowSize& size);
std::vector<uint8_t> encodeTerm(std::string_view name);
std::vector<uint8_t> encodeExit(const ExitStatus& status);
std::vector<uint8_t> encodeClose();
std::vector<uint8_t> encodePing(uint64_t token);
std::vector<uint8_t> encodePong(uint64_t token);
std::vector<uint8_t> encodeAck(uint64_t received);
std::vector<uint8_t> encodeResume(std::span<const uint8_t, 32> proof, uint64_t received);
std::vector<uint8_t> encodeResumed(uint64_t received, uint64_t lost);
std::vector<uint8_t> encodeRefused();

// "padding too small for control frames" for a padding size 1 to 15.
Status checkControlPadding(int64_t paddingSize);

// Largest DATA body one frame may carry at the padding size (0: legacy).
size_t maxDataBody(int64_t paddingSize);

// The frames of one connection over its encrypted stream, and the one
// writer of that stream: every frame that leaves the connection is sealed
// and sent here, under one lock that owns the cipher, the sequence counter
// and the seal buffer, so no two frames can ever share a number or
// interleave on the wire. Each send has a deadline (the send limit): a peer
// that stops reading fails the send with a time-out instead of holding the
// writer, and so every task that waits for it, for ever. A damaged packet
// ends the stream (kind OutOfStep) rather than being skipped.
//
// One task receives while others send.
class FrameLink {
 public:
  // `sendLimit`: how long one frame may wait for room in the socket (zero:
  // no limit).
  FrameLink(Conn& conn, EncryptedSession& session, FrameSender self,
            std::chrono::milliseconds sendLimit = std::chrono::milliseconds(0));

  // Sends terminal bytes as as many DATA frames as they need: a frame never
  // spans two stream payloads. Nothing is sent for no bytes.
  Status sendData(std::span<const uint8_t> bytes);
  Status sendWindowSize(const WindowSize& size);
  Status sendTerm(std::string_view name);
  Status sendExit(const ExitStatus& status);
  Status sendClose();
  Status sendPing(uint64_t token);
  Status sendPong(uint64_t token);
  // Any encoded frame (ACK, the resume frames).
  Status sendFrame(std::span<const uint8_t> payload);
  // Sends the frame only when no other send is under way, or ends within
  // `wait`: false when none did (the frame is not sent). For a task that
  // must never wait on a writer, such as a reader answering a PING (a link
  // busy sending is a link the peer hears from anyway), or one that may
  // wait only so long, such as an orderly close.
  Result<bool> trySendFrame(std::span<const uint8_t> payload,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // The send limit of the sends that start from now on.
  void setSendLimit(std::chrono::milliseconds limit);

  // Reads one stream payload and decodes it. Errors of the stream keep
  // their kinds (end of stream, time-out, closed, reset); a malformed frame
  // is an error of kind Other whose text starts with "invalid control frame".
  // The frame's views stay valid until the next receive.
  Result<Frame> receive();

  // When the next receive() has its whole packet already read, so that it
  // returns without waiting on the connection: the most DATA bytes its
  // frame can carry. Nothing when it would wait.
  std::optional<size_t> bufferedDataBound() const {
    const auto payload = m_session.bufferedPayloadBound();
    if (!payload) return std::nullopt;
    return *payload > 0 ? *payload - 1 : 0;
  }

  Conn& conn() { return m_conn; }
  size_t dataBodyLimit() const { return m_dataLimit; }

 private:
  // With m_sendMutex held: seals and sends one payload within the limit.
  Status sendLocked(std::span<const uint8_t> payload);

  Conn& m_conn;
  EncryptedSession& m_session;
  const FrameSender m_peer;
  const size_t m_dataLimit;
  std::atomic<int64_t> m_sendLimitMs;
  std::mutex m_sendMutex;
  std::vector<uint8_t> m_sendBuf;  // under m_sendMutex
  std::vector<uint8_t> m_recvBuf;  // receiving task only
};

}  // namespace murl::channel
