// Sessions that outlive their connection (connection feature "resume").
//
// A connection that agreed on "resume" (with "ctrl") gives its session an
// identifier and a resume secret, both derived from the connection's
// version-2 key material: neither ever crosses the wire in clear, and the
// secret never at all. When the connection is lost without an orderly end,
// the server keeps the session detached; a new connection of the same user
// names the identifier on its answer line and proves the secret with an
// HMAC over its own transcript hash, so a recorded resume cannot be played
// again on another connection.
//
// Each side keeps one ResumeState: what it sent that the peer has not yet
// acknowledged (to send again after a resume) and how much it received (to
// acknowledge, and to tell the peer where to resume).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connkey.h"
#include "crypto/crypto.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::channel {

// The name of the feature in the connection-key offer and answer.
inline constexpr std::string_view kResumeFeature = "resume";
// HKDF info prefix of the session identifier and resume secret (followed by th).
inline constexpr std::string_view kResumeInfo = "murl-resume-v1";
// HMAC label of the proof (followed by the new connection's th).
inline constexpr std::string_view kResumeProofLabel = "murl-resume-proof-v1";
inline constexpr size_t kResumeIdSize = 16;
inline constexpr size_t kResumeSecretSize = 32;
inline constexpr size_t kResumeProofSize = 32;

using ResumeId = std::array<uint8_t, kResumeIdSize>;

// What a session needs to be resumed: derived once, on the connection that
// started it, and kept for every later connection of the session.
struct ResumeTicket {
  ResumeId id{};
  SecretBytes secret;  // kResumeSecretSize bytes
};

// OKM = HKDF-SHA256(IKM = clientToServer ‖ serverToClient ‖ shared,
//                   salt = server nonce ‖ client nonce, info = kResumeInfo ‖ th, L = 48);
// the identifier is OKM[0..15], the secret OKM[16..47]. Versions 2 and 3
// (for 3, `shared` and th are the combined secret and th_pq).
Result<ResumeTicket> deriveResumeTicket(std::span<const uint8_t> clientToServer,
                                        std::span<const uint8_t> serverToClient,
                                        const ConnKeyAgreement& agreement);

// HMAC-SHA256(key = secret, kResumeProofLabel ‖ th of the resuming connection).
crypto::Sha256Digest resumeProof(std::span<const uint8_t> secret, const crypto::Sha256Digest& th);

// The answer line of a resuming connection: the version-2 answer with
// ":<32 lower-case hex: session identifier>" before its line feed. The
// answer must take the "resume" feature.
std::string resumeAnswerLine(const ConnKeyV2Answer& answer, const ResumeId& id);

// An answer line as received, split into the version-2 answer line proper
// (the resume field taken out, so the version-2 parser sees its own
// grammar) and the identifier, when a resume field stood in it. A line
// with a fifth field that is not exactly 32 lower-case hex digits, or a
// resume field without the "resume" feature, is an error.
struct ResumeAnswer {
  ConnKeyV2Answer answer;
  std::optional<ResumeId> resume;
};
Result<ResumeAnswer> parseResumeAnswerLine(std::span<const uint8_t> line);

// One direction of a session's stream as its sender and its receiver count
// it. Offsets count DATA bytes from the start of the session (not of the
// connection). Thread-safe.
class ResumeState {
 public:
  // `holdLimit`: the most unacknowledged bytes kept to send again; beyond
  // it the oldest are dropped and counted (the server's output), or new
  // bytes are refused while the link is down (the client's keystrokes).
  explicit ResumeState(size_t holdLimit);

  // Sending side. Records bytes as sent (or as queued while the link is
  // down); the oldest beyond the limit are dropped.
  void recordSent(std::span<const uint8_t> bytes);
  // Records queued bytes only while there is room; what does not fit is
  // refused. Returns how many were taken.
  size_t recordSentBounded(std::span<const uint8_t> bytes);
  // The peer holds everything before `received`. An offset beyond what was
  // sent is refused (never read), one below an earlier acknowledgement is
  // ignored.
  Status acknowledge(uint64_t received);
  // What to send again to a peer that holds everything before `received`:
  // the bytes from there on, and how many between `received` and the
  // oldest byte still held were dropped. An offset beyond what was sent is
  // an error.
  struct Resend {
    std::vector<uint8_t> bytes;
    uint64_t lost = 0;
  };
  Result<Resend> resendFrom(uint64_t received);
  uint64_t sentTotal() const;
  size_t held() const;

  // Receiving side.
  void recordReceived(size_t n);
  uint64_t receivedTotal() const;
  // Whether an ACK is due: enough bytes since the last one, or some bytes
  // and enough time. Marks it sent when it says yes.
  std::optional<uint64_t> takeAckDue(std::chrono::steady_clock::time_point now);

 private:
  // Small writes (keystrokes) share a chunk up to this size.
  static constexpr size_t kChunkSize = 16 * 1024;
  // Emptied chunks kept for reuse, at most (a quarter MiB: one ACK's worth).
  static constexpr size_t kMaxSpareChunks = 16;
  // Adds bytes after the held ones; drops `n` of the oldest.
  void append(std::span<const uint8_t> bytes);
  void dropOldest(size_t n);

  mutable std::mutex m_mutex;
  const size_t m_holdLimit;
  // Sent bytes [m_heldBase, m_sent), in chunks (small writes share one):
  // the first chunk's bytes before m_frontSkip are already dropped.
  std::deque<std::vector<uint8_t>> m_chunks;
  size_t m_frontSkip = 0;
  std::vector<std::vector<uint8_t>> m_spare;  // empty, capacity kChunkSize
  size_t m_heldSize = 0;
  uint64_t m_heldBase = 0;
  uint64_t m_sent = 0;
  uint64_t m_received = 0;
  uint64_t m_acked = 0;  // what we last acknowledged to the peer
  std::chrono::steady_clock::time_point m_lastAck{};
};

// An ACK goes out after this many unacknowledged received bytes, or after
// kAckInterval with any. Each ACK is a packet the other way (at P = 4096 a
// whole padded one, sealed and opened), and a wake-up of the sender's
// reading task: at 32 KiB they cost bulk output a quarter of its speed.
// A quarter MiB keeps them rare while the sender's buffer (the server's 4
// MiB by default, the client's 1 MiB) stays well ahead of them.
inline constexpr uint64_t kAckBytes = 256 * 1024;
inline constexpr auto kAckInterval = std::chrono::milliseconds(500);

}  // namespace murl::channel
