#include "channel/encrypted_session.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "util/byte_reader.h"

namespace murl::channel {
namespace {

using Cipher = crypto::ChaCha20Poly1305;
using Nonce = std::array<uint8_t, Cipher::kNonceSize>;

constexpr size_t kSeqSize = 8;
constexpr size_t kTag = Cipher::kTagSize;
// Largest payload a legacy message can frame: its 16-bit length field counts
// the tag as well.
constexpr size_t kMaxLegacyPayload = 65535 - kTag;
// The last sequence number a session may use. Reaching 2^64-1 would leave no
// number for the next message, and wrapping to 0 would reuse nonces.
constexpr uint64_t kLastSeq = std::numeric_limits<uint64_t>::max() - 1;
// How much stream data one receive may take ahead of the current frame.
constexpr size_t kReadAhead = 256 * 1024;

// RFC 8439 §2.8 leaves the nonce layout to the protocol: here four zero bytes,
// then the sequence number little-endian.
Nonce nonceFor(uint64_t seq) {
  Nonce n{};
  for (size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

Error seqExhausted(const char* direction) {
  return errorf("%s sequence numbers exhausted: the session must be re-established", direction);
}

bool validPadding(int64_t p) {
  return p >= kMinPaddingSize && p <= kMaxPaddingSize;
}

Error invalidPadding(int64_t p) {
  return errorf("invalid padding size %" PRId64 " (must be 0 or %" PRId64 "..%" PRId64 ")", p,
                kMinPaddingSize, kMaxPaddingSize);
}

}  // namespace

struct EncryptedSession::Impl {
  Impl(const Clock& c, RekeyLimits l) : clock(c), limits(l), lastRekeyTime(c.now()) {}

  // `sealer` seals what this end sends, `opener` opens what it receives.
  std::unique_ptr<Cipher> sealer;
  std::unique_ptr<Cipher> opener;
  std::atomic<uint64_t> readSeq{0};
  std::atomic<uint64_t> writeSeq{0};
  std::atomic<int64_t> paddingSize{0};
  std::string protocolMode;

  // Rekey bookkeeping. The mutex is held only for the field updates.
  const Clock& clock;
  const RekeyLimits limits;
  std::mutex rekeyMutex;
  std::atomic<bool> rekeyInProgress{false};
  bool rekeyRequested = false;
  uint64_t bytesSinceRekey = 0;
  uint64_t messagesSinceRekey = 0;
  SteadyTime lastRekeyTime;

  // Writer side only: one buffer reused for every outgoing record or packet,
  // sealed in place so the bytes go from the cipher straight to the socket.
  std::vector<uint8_t> writeBuf;
  // Reader side only: stream bytes received and not yet taken, at
  // readBuf[readPos, readEnd). Reading ahead saves a system call per frame
  // in bulk output; frames are opened in place in this buffer. A read that
  // hits its deadline in the middle of a frame keeps what arrived and the
  // next call goes on from there, so a time-out never knocks the stream out
  // of step. Records never read ahead: they precede the stream.
  std::vector<uint8_t> readBuf;
  size_t readPos = 0;
  size_t readEnd = 0;
  bool legacyHeaderDone = false;
  size_t legacyLength = 0;
  // Reader side only: the part of the last payload that did not fit the
  // caller's buffer, at tail[tailPos, end).
  std::vector<uint8_t> tail;
  size_t tailPos = 0;
  // Damaged frames: in all (read by other tasks) and in a row.
  std::atomic<uint64_t> damagedCount{0};
  int consecutiveDamaged = 0;
  bool outOfStep = false;
  bool damageEndsStream = false;

  Result<uint64_t> nextWriteSeq() {
    const uint64_t cur = writeSeq.load(std::memory_order_relaxed);
    if (cur >= kLastSeq) return seqExhausted("send");
    writeSeq.store(cur + 1, std::memory_order_relaxed);
    return cur + 1;
  }
  Result<uint64_t> nextReadSeq() {
    const uint64_t cur = readSeq.load(std::memory_order_relaxed);
    if (cur >= kLastSeq) return seqExhausted("receive");
    readSeq.store(cur + 1, std::memory_order_relaxed);
    return cur + 1;
  }

  // Bookkeeping only: the keys and sequence counters stay, nothing is sent.
  void resetRekey() {
    std::lock_guard lock(rekeyMutex);
    bytesSinceRekey = 0;
    messagesSinceRekey = 0;
    lastRekeyTime = clock.now();
    rekeyRequested = false;
    rekeyInProgress.store(false);
  }

  void resetRead() {
    readPos = readEnd = 0;
    legacyHeaderDone = false;
    legacyLength = 0;
  }

  // Makes `need` bytes available at readBuf[readPos]. A time-out keeps the
  // partial frame; any other failure drops it (the stream is over).
  Status fillRead(Conn& conn, size_t need) {
    if (readEnd - readPos >= need) return {};
    if (readBuf.size() < std::max(need, kReadAhead)) readBuf.resize(std::max(need, kReadAhead));
    if (readPos + need > readBuf.size()) {
      std::memmove(readBuf.data(), readBuf.data() + readPos, readEnd - readPos);
      readEnd -= readPos;
      readPos = 0;
    }
    while (readEnd - readPos < need) {
      auto n = conn.read(std::span<uint8_t>(readBuf.data() + readEnd, readBuf.size() - readEnd));
      if (!n) {
        if (n.error().is(ErrorKind::Timeout)) return n.error();
        const bool inside = readEnd > readPos;
        resetRead();
        if (inside && n.error().is(ErrorKind::EndOfStream)) {
          return Error("unexpected EOF", ErrorKind::UnexpectedEof);
        }
        return n.error();
      }
      readEnd += *n;
    }
    return {};
  }
  // One padded packet. `damaged` is set when the packet arrived whole but
  // does not hold an intact payload.
  Result<std::span<const uint8_t>> readPaddedFrame(Conn& conn, size_t packet, bool& damaged) {
    if (auto st = fillRead(conn, packet + kTag); !st) {
      const Error& e = st.error();
      if (e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::UnexpectedEof)) {
        return Error("EOF", ErrorKind::EndOfStream);
      }
      return e.wrap("failed to read padded packet");
    }
    uint8_t* buf = take(packet + kTag);
    auto seq = nextReadSeq();
    if (!seq) return seq.error();
    const Nonce nonce = nonceFor(*seq);
    damaged = true;
    // The counter stays advanced on failure: the peer numbered this packet
    // whether or not it arrived intact, so the next one opens with the next number.
    if (auto st = opener->open(nonce, {}, std::span<const uint8_t>(buf, packet + kTag), buf); !st) {
      return st.error().wrap(format("decryption failed (seq=%" PRIu64 ")", *seq));
    }
    const size_t n = loadU16be(buf);
    if (n > packet - 2) return errorf("invalid payload length: %zu (max %zu)", n, packet - 2);
    damaged = false;
    return std::span<const uint8_t>(buf + 2, n);
  }

  // One legacy message; `damaged` as above.
  Result<std::span<const uint8_t>> readLegacyFrame(Conn& conn, bool& damaged) {
    if (!legacyHeaderDone) {
      if (auto st = fillRead(conn, 2); !st) {
        const Error& e = st.error();
        if (e.is(ErrorKind::EndOfStream) || e.is(ErrorKind::UnexpectedEof)) {
          return Error("EOF", ErrorKind::EndOfStream);
        }
        return e;
      }
      legacyLength = loadU16be(take(2));
      legacyHeaderDone = true;
    }
    const size_t len = legacyLength;
    if (auto st = fillRead(conn, len); !st) {
      Error e = st.error();
      if (e.is(ErrorKind::EndOfStream)) e = Error("unexpected EOF", ErrorKind::UnexpectedEof);
      return e;
    }
    uint8_t* buf = take(len);
    legacyHeaderDone = false;
    auto seq = nextReadSeq();
    if (!seq) return seq.error();
    const Nonce nonce = nonceFor(*seq);
    damaged = true;
    // A length too short for the tag cannot open either.
    if (auto st = opener->open(nonce, {}, std::span<const uint8_t>(buf, len), buf); !st) {
      return st.error().wrap(format("decryption failed (seq=%" PRIu64 ")", *seq));
    }
    damaged = false;
    return std::span<const uint8_t>(buf, len - kTag);
  }

  // The frame at readPos has been taken.
  uint8_t* take(size_t n) {
    uint8_t* frame = readBuf.data() + readPos;
    readPos += n;
    if (readPos == readEnd) readPos = readEnd = 0;
    return frame;
  }
};

EncryptedSession::EncryptedSession(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

EncryptedSession::~EncryptedSession() = default;

Result<std::unique_ptr<EncryptedSession>> EncryptedSession::create(
    std::span<const uint8_t> clientToServerKey, std::span<const uint8_t> serverToClientKey,
    Role role, const Clock& clock, RekeyLimits limits) {
  auto clientAEAD = Cipher::create(clientToServerKey);
  if (!clientAEAD) return clientAEAD.error().wrap("failed to create client AEAD");
  auto serverAEAD = Cipher::create(serverToClientKey);
  if (!serverAEAD) return serverAEAD.error().wrap("failed to create server AEAD");
  auto impl = std::make_unique<Impl>(clock, limits);
  if (role == Role::Client) {
    impl->sealer = std::move(*clientAEAD);
    impl->opener = std::move(*serverAEAD);
  } else {
    impl->sealer = std::move(*serverAEAD);
    impl->opener = std::move(*clientAEAD);
  }
  return std::unique_ptr<EncryptedSession>(new EncryptedSession(std::move(impl)));
}

// ---------------------------------------------------------------------------
// Explicit-sequence records: u32 length | u64 sequence | ciphertext || tag.

Result<crypto::Bytes> EncryptedSession::Encrypt(std::span<const uint8_t> plaintext) {
  Impl& s = *m_impl;
  if (plaintext.size() > kMaxRecordLength - kSeqSize - kTag) {
    return errorf("record too long: %zu bytes of plaintext", plaintext.size());
  }
  auto seq = s.nextWriteSeq();
  if (!seq) return seq.error();
  crypto::Bytes rec(4 + kSeqSize + plaintext.size() + kTag);
  storeU32be(rec.data(), static_cast<uint32_t>(kSeqSize + plaintext.size() + kTag));
  storeU64be(rec.data() + 4, *seq);
  const Nonce nonce = nonceFor(*seq);
  if (auto st = s.sealer->seal(nonce, std::span<const uint8_t>(rec.data() + 4, kSeqSize), plaintext,
                               rec.data() + 4 + kSeqSize);
      !st) {
    return st.error();
  }
  return rec;
}

Result<SecretBytes> EncryptedSession::Decrypt(std::span<const uint8_t> body) {
  Impl& s = *m_impl;
  if (body.size() < kSeqSize) {
    return errorf("encrypted data too short (got %zu bytes, need >=8)", body.size());
  }
  const uint64_t seq = loadU64be(body.data());
  const uint64_t last = s.readSeq.load(std::memory_order_relaxed);
  if (seq <= last) {
    return errorf("replay attack detected: got %" PRIu64 ", expected > %" PRIu64, seq, last);
  }
  if (seq > kLastSeq) {
    return errorf("decryption failed (seq=%" PRIu64 "): sequence number out of range", seq);
  }
  const auto sealed = body.subspan(kSeqSize);
  SecretBytes out(sealed.size() >= kTag ? sealed.size() - kTag : 0);
  const Nonce nonce = nonceFor(seq);
  if (auto st = s.opener->open(nonce, body.first(kSeqSize), sealed, out.data()); !st) {
    return st.error().wrap(format("decryption failed (seq=%" PRIu64 ")", seq));
  }
  // The counter moves only for a record that authenticated: a forged number
  // must not be able to push it forward and lock out the real records.
  s.readSeq.store(seq, std::memory_order_relaxed);
  return out;
}

Status EncryptedSession::WriteEncrypted(Conn& conn, std::span<const uint8_t> plaintext) {
  Impl& s = *m_impl;
  // No record carries an empty plaintext.
  static constexpr uint8_t kSpace[1] = {' '};
  if (plaintext.empty()) plaintext = kSpace;
  if (plaintext.size() > kMaxRecordLength - kSeqSize - kTag) {
    return errorf("record too long: %zu bytes of plaintext", plaintext.size());
  }
  auto seq = s.nextWriteSeq();
  if (!seq) return seq.error();
  const size_t total = 4 + kSeqSize + plaintext.size() + kTag;
  if (s.writeBuf.size() < total) s.writeBuf.resize(total);
  uint8_t* rec = s.writeBuf.data();
  storeU32be(rec, static_cast<uint32_t>(kSeqSize + plaintext.size() + kTag));
  storeU64be(rec + 4, *seq);
  const Nonce nonce = nonceFor(*seq);
  if (auto st = s.sealer->seal(nonce, std::span<const uint8_t>(rec + 4, kSeqSize), plaintext,
                               rec + 4 + kSeqSize);
      !st) {
    return st.error();
  }
  return conn.writeAll(std::span<const uint8_t>(rec, total));
}

Result<SecretBytes> EncryptedSession::ReadEncrypted(Conn& conn) {
  uint8_t header[4];
  if (auto st = conn.readFull(header); !st) {
    return st.error().wrap("failed to read message length");
  }
  const uint32_t len = loadU32be(header);
  // Checked before anything is allocated or read for the body.
  if (len < kSeqSize || len > kMaxRecordLength) {
    return errorf("invalid payload length: %" PRIu32 " bytes", len);
  }
  crypto::Bytes body(len);
  if (auto st = conn.readFull(body); !st) {
    Error e = st.error();
    // The length was read, so an end here is inside the record.
    if (e.is(ErrorKind::EndOfStream)) e = Error("unexpected EOF", ErrorKind::UnexpectedEof);
    return e.wrap(format("failed to read payload of length %" PRIu32, len));
  }
  return Decrypt(body);
}

// ---------------------------------------------------------------------------
// Stream framing.

Result<size_t> EncryptedSession::WriteStream(Conn& conn, std::span<const uint8_t> data) {
  Impl& s = *m_impl;
  const int64_t p = s.paddingSize.load(std::memory_order_acquire);
  if (shouldRekey() && !s.rekeyInProgress.exchange(true)) (void)performRekey(conn);
  if (p == 0) return writeStreamLegacy(conn, data);
  if (!validPadding(p)) return invalidPadding(p);
  const size_t maxPayload = static_cast<size_t>(p) - 2;
  if (maxPayload == 0 && !data.empty()) {
    return errorf("padding size %" PRId64 " leaves no room for payload", p);
  }
  size_t sent = 0;
  while (sent < data.size()) {
    // One write per packet: the packet is the unit an observer sees.
    s.writeBuf.clear();
    auto sealed =
        sealStreamAs(p, data.subspan(sent, std::min(maxPayload, data.size() - sent)), s.writeBuf);
    if (!sealed) return sealed.error();
    if (auto st = conn.writeAll(s.writeBuf); !st) return st.error();
    sent += *sealed;
  }
  updateRekeyCounters(static_cast<int64_t>(sent), true);
  return sent;
}

Result<size_t> EncryptedSession::sealStream(std::span<const uint8_t> data,
                                            std::vector<uint8_t>& out) {
  Impl& s = *m_impl;
  if (shouldRekey() && !s.rekeyInProgress.exchange(true)) s.resetRekey();
  const int64_t p = s.paddingSize.load(std::memory_order_acquire);
  auto sealed = sealStreamAs(p, data, out);
  // Counted as WriteStream counts: a legacy message is never empty.
  if (sealed && (p != 0 || !data.empty())) updateRekeyCounters(static_cast<int64_t>(*sealed), true);
  return sealed;
}

Result<size_t> EncryptedSession::sealStreamAs(int64_t p, std::span<const uint8_t> data,
                                              std::vector<uint8_t>& out) {
  Impl& s = *m_impl;
  const size_t start = out.size();
  if (p == 0) {
    if (data.empty()) return size_t{0};
    if (data.size() > kMaxLegacyPayload) {
      return errorf("message too long for the legacy stream: %zu bytes (max %zu)", data.size(),
                    kMaxLegacyPayload);
    }
    auto seq = s.nextWriteSeq();
    if (!seq) return seq.error();
    const size_t sealedLen = data.size() + kTag;
    out.resize(start + 2 + sealedLen);
    uint8_t* buf = out.data() + start;
    storeU16be(buf, static_cast<uint16_t>(sealedLen));
    if (auto st = s.sealer->seal(nonceFor(*seq), {}, data, buf + 2); !st) {
      out.resize(start);
      return st.error();
    }
    return data.size();
  }
  if (!validPadding(p)) return invalidPadding(p);
  const size_t packet = static_cast<size_t>(p);
  const size_t maxPayload = packet - 2;
  if (maxPayload == 0 && !data.empty()) {
    return errorf("padding size %" PRId64 " leaves no room for payload", p);
  }
  const size_t packets = (data.size() + maxPayload - 1) / maxPayload;
  out.resize(start + packets * (packet + kTag));
  size_t sent = 0;
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* buf = out.data() + start + i * (packet + kTag);
    const size_t n = std::min(maxPayload, data.size() - sent);
    storeU16be(buf, static_cast<uint16_t>(n));
    std::memcpy(buf + 2, data.data() + sent, n);
    if (const size_t filler = maxPayload - n; filler > 0) {
      if (auto st = crypto::randomBytes(std::span<uint8_t>(buf + 2 + n, filler)); !st) {
        out.resize(start);
        return st.error().wrap("padding generation failed");
      }
    }
    auto seq = s.nextWriteSeq();
    if (!seq) {
      out.resize(start);
      return seq.error();
    }
    if (auto st = s.sealer->seal(nonceFor(*seq), {}, std::span<const uint8_t>(buf, packet), buf);
        !st) {
      out.resize(start);
      return st.error();
    }
    sent += n;
  }
  return sent;
}

Result<size_t> EncryptedSession::ReadStream(Conn& conn, std::span<uint8_t> buffer) {
  return deliver(conn, buffer, false);
}

std::optional<size_t> EncryptedSession::bufferedPayloadBound() const {
  const Impl& s = *m_impl;
  if (s.tailPos < s.tail.size()) return s.tail.size() - s.tailPos;
  if (s.outOfStep) return std::nullopt;
  const size_t held = s.readEnd - s.readPos;
  const int64_t p = s.paddingSize.load(std::memory_order_acquire);
  if (p > 0) {
    if (held < static_cast<size_t>(p) + kTag) return std::nullopt;
    return static_cast<size_t>(p) - 2;
  }
  size_t length = s.legacyLength;
  if (!s.legacyHeaderDone) {
    if (held < 2) return std::nullopt;
    length = loadU16be(s.readBuf.data() + s.readPos);
    if (held - 2 < length) return std::nullopt;
  } else if (held < length) {
    return std::nullopt;
  }
  return length > kTag ? length - kTag : 0;
}

Result<size_t> EncryptedSession::writeStreamLegacy(Conn& conn, std::span<const uint8_t> data) {
  Impl& s = *m_impl;
  if (data.empty()) return size_t{0};
  s.writeBuf.clear();
  auto sealed = sealStreamAs(0, data, s.writeBuf);
  if (!sealed) return sealed.error();
  // Two writes on purpose: peers of this form read the length on its own
  // first. The length is marked as followed at once by the body, so both
  // leave in one segment and the peer wakes once for the message.
  const std::span<const uint8_t> message(s.writeBuf);
  if (auto st = conn.writeAll(message.first(2), true); !st) return st.error();
  if (auto st = conn.writeAll(message.subspan(2)); !st) return st.error();
  updateRekeyCounters(static_cast<int64_t>(*sealed), true);
  return sealed;
}

Result<size_t> EncryptedSession::readStreamLegacy(Conn& conn, std::span<uint8_t> buffer) {
  return deliver(conn, buffer, true);
}

Result<std::vector<uint8_t>> EncryptedSession::readStreamPayload(Conn& conn) {
  Impl& s = *m_impl;
  if (s.tailPos < s.tail.size()) {
    std::vector<uint8_t> rest(s.tail.begin() + static_cast<std::ptrdiff_t>(s.tailPos),
                              s.tail.end());
    s.tail.clear();
    s.tailPos = 0;
    return rest;
  }
  auto payload = nextPayload(conn, false);
  if (!payload) return payload.error();
  return std::vector<uint8_t>(payload->begin(), payload->end());
}

Result<std::span<const uint8_t>> EncryptedSession::readStreamPayloadView(Conn& conn) {
  Impl& s = *m_impl;
  if (s.tailPos < s.tail.size()) {
    m_viewTail.assign(s.tail.begin() + static_cast<std::ptrdiff_t>(s.tailPos), s.tail.end());
    s.tail.clear();
    s.tailPos = 0;
    return std::span<const uint8_t>(m_viewTail);
  }
  return nextPayload(conn, false);
}

Result<size_t> EncryptedSession::deliver(Conn& conn, std::span<uint8_t> buffer, bool legacy) {
  Impl& s = *m_impl;
  if (s.tailPos < s.tail.size()) {
    const size_t n = std::min(buffer.size(), s.tail.size() - s.tailPos);
    std::memcpy(buffer.data(), s.tail.data() + s.tailPos, n);
    s.tailPos += n;
    if (s.tailPos == s.tail.size()) {
      s.tail.clear();
      s.tailPos = 0;
    }
    return n;
  }
  auto payload = nextPayload(conn, legacy);
  if (!payload) return payload.error();
  const size_t n = std::min(buffer.size(), payload->size());
  if (n > 0) std::memcpy(buffer.data(), payload->data(), n);
  // What does not fit waits for the next call.
  if (n < payload->size())
    s.tail.assign(payload->begin() + static_cast<std::ptrdiff_t>(n), payload->end());
  return n;
}

Result<std::span<const uint8_t>> EncryptedSession::nextPayload(Conn& conn, bool legacy) {
  Impl& s = *m_impl;
  if (s.outOfStep) return Error(std::string(kStreamOutOfStep), ErrorKind::OutOfStep);
  const int64_t p = legacy ? 0 : s.paddingSize.load(std::memory_order_acquire);
  if (shouldRekey() && !s.rekeyInProgress.exchange(true)) (void)performRekey(conn);
  if (p != 0 && !validPadding(p)) return invalidPadding(p);
  for (;;) {
    bool damaged = false;
    auto frame = p == 0 ? s.readLegacyFrame(conn, damaged)
                        : s.readPaddedFrame(conn, static_cast<size_t>(p), damaged);
    if (frame) {
      s.consecutiveDamaged = 0;
      updateRekeyCounters(static_cast<int64_t>(frame->size()), false);
      return frame;
    }
    if (!damaged) return frame.error();
    // Not counted as skipped: it ends the link, and the link's end says why.
    if (s.damageEndsStream) {
      s.outOfStep = true;
      return Error(std::string(kStreamOutOfStep) + ": " + frame.error().message(),
                   ErrorKind::OutOfStep);
    }
    // A damaged frame costs only itself while the framing holds. A run of
    // them means a length was lost or forged and every later frame is read
    // from the wrong place: nothing will open again.
    s.damagedCount.fetch_add(1, std::memory_order_relaxed);
    if (++s.consecutiveDamaged >= kMaxConsecutiveDamaged) {
      s.outOfStep = true;
      return Error(std::string(kStreamOutOfStep), ErrorKind::OutOfStep);
    }
  }
}

void EncryptedSession::unreadStream(std::span<const uint8_t> bytes) {
  Impl& s = *m_impl;
  if (bytes.empty()) return;
  std::vector<uint8_t> joined(bytes.begin(), bytes.end());
  joined.insert(joined.end(), s.readBuf.begin() + static_cast<std::ptrdiff_t>(s.readPos),
                s.readBuf.begin() + static_cast<std::ptrdiff_t>(s.readEnd));
  s.readEnd = joined.size();
  s.readPos = 0;
  if (joined.size() < kReadAhead) joined.resize(kReadAhead);
  s.readBuf = std::move(joined);
}

Result<std::vector<uint8_t>> EncryptedSession::takeUnreadStream() {
  Impl& s = *m_impl;
  if (s.legacyHeaderDone || s.tailPos < s.tail.size()) {
    return Error("part of a payload is opened and not delivered");
  }
  std::vector<uint8_t> bytes(s.readBuf.begin() + static_cast<std::ptrdiff_t>(s.readPos),
                             s.readBuf.begin() + static_cast<std::ptrdiff_t>(s.readEnd));
  s.readPos = s.readEnd = 0;
  return bytes;
}

uint64_t EncryptedSession::damagedFrames() const {
  return m_impl->damagedCount.load(std::memory_order_relaxed);
}

void EncryptedSession::setDamageEndsStream(bool on) {
  m_impl->damageEndsStream = on;
}

// ---------------------------------------------------------------------------

int64_t EncryptedSession::GetPaddingSize() const {
  return m_impl->paddingSize.load(std::memory_order_acquire);
}

void EncryptedSession::SetPaddingSize(int64_t size) {
  m_impl->paddingSize.store(size, std::memory_order_release);
}

const std::string& EncryptedSession::protocolMode() const {
  return m_impl->protocolMode;
}

void EncryptedSession::setProtocolMode(std::string mode) {
  m_impl->protocolMode = std::move(mode);
}

uint64_t EncryptedSession::readSeq() const {
  return m_impl->readSeq.load(std::memory_order_relaxed);
}

uint64_t EncryptedSession::writeSeq() const {
  return m_impl->writeSeq.load(std::memory_order_relaxed);
}

void EncryptedSession::restoreSequenceNumbers(uint64_t readSeq, uint64_t writeSeq) {
  m_impl->readSeq.store(readSeq, std::memory_order_relaxed);
  m_impl->writeSeq.store(writeSeq, std::memory_order_relaxed);
}

bool EncryptedSession::shouldRekey() {
  Impl& s = *m_impl;
  std::lock_guard lock(s.rekeyMutex);
  if (s.rekeyInProgress.load()) return false;
  if (s.clock.now() - s.lastRekeyTime >= s.limits.time) return true;
  if (s.bytesSinceRekey >= s.limits.bytes) return true;
  return s.messagesSinceRekey >= s.limits.messages;
}

void EncryptedSession::updateRekeyCounters(int64_t bytes, bool /*isWrite*/) {
  Impl& s = *m_impl;
  std::lock_guard lock(s.rekeyMutex);
  if (bytes > 0) s.bytesSinceRekey += static_cast<uint64_t>(bytes);
  ++s.messagesSinceRekey;
}

EncryptedSession::RekeyCounters EncryptedSession::rekeyCounters() {
  Impl& s = *m_impl;
  std::lock_guard lock(s.rekeyMutex);
  return {s.bytesSinceRekey, s.messagesSinceRekey};
}

Status EncryptedSession::performRekey(Conn& /*conn*/) {
  m_impl->resetRekey();
  return {};
}

}  // namespace murl::channel
