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
#include <span>
#include <string>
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
// Padding sizes the 16-bit inner length field can frame.
inline constexpr int64_t kMinPaddingSize = 2;
inline constexpr int64_t kMaxPaddingSize = 65537;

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
  Result<size_t> WriteStream(Conn& conn, std::span<const uint8_t> data);
  Result<size_t> ReadStream(Conn& conn, std::span<uint8_t> buffer);
  // The legacy form on its own (WriteStream / ReadStream hand over to these
  // when the padding size is 0).
  Result<size_t> writeStreamLegacy(Conn& conn, std::span<const uint8_t> data);
  Result<size_t> readStreamLegacy(Conn& conn, std::span<uint8_t> buffer);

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
  std::unique_ptr<Impl> m_impl;
};

}  // namespace murl::channel
