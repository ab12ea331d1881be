// The encrypted channel to the shell server: two ChaCha20-Poly1305 ciphers
// (one per direction), two sequence counters, the padding size, the protocol
// mode and the rekey bookkeeping.
//
// One task may read (ReadEncrypted / ReadStream) while another writes
// (WriteEncrypted / WriteStream); neither side may be used by two tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/net.h"
#include "crypto/crypto.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::channel {

// Which end of the channel this session is. The client seals with the
// client-to-server key and opens with the server-to-client key; the server
// the other way round.
enum class Role { Client, Server };

struct RekeyLimits {
  uint64_t bytes = 1073741824;  // 1 GiB
  uint64_t messages = 100000;
  std::chrono::nanoseconds time = std::chrono::hours(1);
};

// Largest record body accepted on receipt (length field, sequence included).
inline constexpr uint32_t kMaxRecordLength = 1048576;
// Padding sizes the stream accepts: the 16-bit inner length field frames at
// most 65535 payload bytes, and a packet must leave room for at least one
// payload byte beside that field.
inline constexpr int64_t kMinPaddingSize = 3;
inline constexpr int64_t kMaxPaddingSize = 65537;
// Damaged frames in a row after which the stream counts as out of step.
inline constexpr int kMaxConsecutiveDamaged = 8;
// The error of a stream that has lost its framing.
inline constexpr std::string_view kStreamOutOfStep = "stream out of step";

class EncryptedSession {
 public:
  static Result<std::unique_ptr<EncryptedSession>> create(
      std::span<const uint8_t> clientToServerKey, std::span<const uint8_t> serverToClientKey,
      Role role = Role::Client, const Clock& clock = systemClock(), RekeyLimits limits = {});
  ~EncryptedSession();

  // Explicit-sequence records. Decrypt takes only numbers above the last one
  // accepted and moves the counter only for a record that authenticates.
  // Neither counter of a session ever reaches 2^64-1: a call that would need
  // that number fails instead, so no nonce is ever used twice.
  Result<crypto::Bytes> Encrypt(std::span<const uint8_t> plaintext);
  Result<SecretBytes> Decrypt(std::span<const uint8_t> body);
  Status WriteEncrypted(Conn& conn, std::span<const uint8_t> plaintext);
  Result<SecretBytes> ReadEncrypted(Conn& conn);

  // Stream framing: padded packets when the padding size is positive,
  // legacy messages when it is 0. A padding size outside
  // kMinPaddingSize..kMaxPaddingSize is refused. End of stream is an
  // EndOfStream error; a read that reaches its deadline inside a frame keeps
  // the part received and the next call resumes it.
  //
  // Damaged frames (a packet or message that fails to open, a padded packet
  // whose inner length exceeds P - 2) are skipped and counted; the sequence
  // counter stays advanced past them. After kMaxConsecutiveDamaged of them
  // in a row the stream has lost its framing (a lost or forged length) and
  // every read from then on fails with "stream out of step" (kind OutOfStep).
  // With damage ending the stream (setDamageEndsStream), the first damaged
  // frame does that at once, its cause in the error.
  Result<size_t> WriteStream(Conn& conn, std::span<const uint8_t> data);
  // The bytes WriteStream would send for `data`, appended to `out` instead
  // of written: the same packets or message, with the same numbers, for a
  // sender that queues them and writes when the socket has room. On error
  // `out` is as it was.
  Result<size_t> sealStream(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // One whole payload: the n payload bytes of one padded packet, or the
  // payload of one legacy message (possibly empty). When ReadStream has left
  // part of a payload undelivered, that part comes first.
  Result<std::vector<uint8_t>> readStreamPayload(Conn& conn);
  // The next whole payload as a view into the session's own buffer, valid
  // until the next read: no copy. A part that ReadStream left undelivered
  // comes first.
  Result<std::span<const uint8_t>> readStreamPayloadView(Conn& conn);
  // Fills `buffer` from the next payload. A payload longer than `buffer` is
  // delivered over several calls: nothing is dropped.
  Result<size_t> ReadStream(Conn& conn, std::span<uint8_t> buffer);
  // When the next stream read has its whole packet or message already
  // received, so that it does not wait on the connection: the most payload
  // bytes it can deliver. Nothing when it would wait.
  std::optional<size_t> bufferedPayloadBound() const;
  // The legacy form on its own (WriteStream / ReadStream hand over to these
  // when the padding size is 0).
  Result<size_t> writeStreamLegacy(Conn& conn, std::span<const uint8_t> data);
  Result<size_t> readStreamLegacy(Conn& conn, std::span<uint8_t> buffer);
  // Stream bytes that another reader took from the connection before the
  // stream began (the wait for the shell signal): the stream reader takes
  // them before anything still in the connection.
  void unreadStream(std::span<const uint8_t> bytes);
  // The stream bytes read ahead and not yet opened, taken out of the
  // session so that another can go on with the connection (unreadStream
  // there). An error when the session holds part of a payload it has
  // opened: that cannot be handed on.
  Result<std::vector<uint8_t>> takeUnreadStream();
  // Damaged frames skipped so far; readable from any task.
  uint64_t damagedFrames() const;
  // A damaged frame ends the stream instead of being skipped. Set by the
  // control frames of the stream, whose byte counts must match what was
  // really delivered: a skipped frame would make a resume restart from the
  // wrong place. Reader side only.
  void setDamageEndsStream(bool on);

  int64_t GetPaddingSize() const;
  void SetPaddingSize(int64_t size);
  const std::string& protocolMode() const;
  void setProtocolMode(std::string mode);

  uint64_t readSeq() const;
  uint64_t writeSeq() const;
  // Sets both counters. A session only ever counts up; this exists so tests
  // can reach the far end of the number space.
  void restoreSequenceNumbers(uint64_t readSeq, uint64_t writeSeq);

  // Rekey bookkeeping. A rekey resets the counters and the time mark; keys,
  // sequence numbers and the wire stay as they are. The stream calls check
  // shouldRekey first and, when a rekey is due, claim it (rekeyInProgress)
  // and run it at once: it is a few stores under the mutex, cheaper than
  // handing it to another task, and the call's own traffic is then counted
  // after the reset.
  bool shouldRekey();
  void updateRekeyCounters(int64_t bytes, bool isWrite);
  Status performRekey(Conn& conn);
  struct RekeyCounters {
    uint64_t bytes;
    uint64_t messages;
  };
  RekeyCounters rekeyCounters();

 private:
  struct Impl;
  explicit EncryptedSession(std::unique_ptr<Impl> impl);
  // The next intact payload, opened in place in the read buffer (valid until
  // the next read), skipping damaged frames. `legacy` forces the legacy form.
  Result<std::span<const uint8_t>> nextPayload(Conn& conn, bool legacy);
  // sealStream in the form of padding size `p` (0: legacy).
  Result<size_t> sealStreamAs(int64_t p, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  Result<size_t> deliver(Conn& conn, std::span<uint8_t> buffer, bool legacy);
  std::unique_ptr<Impl> m_impl;
  std::vector<uint8_t> m_viewTail;  // readStreamPayloadView's copy of an undelivered part
};

}  // namespace murl::channel
