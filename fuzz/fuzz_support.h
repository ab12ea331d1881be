// Helpers shared by the fuzz targets: a connection whose peer sends given
// bytes and then closes, and a builder that turns fuzz input into wire bytes
// mixing raw bytes with frames sealed under the session keys, so that the
// readers are exercised past the authentication check as well.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "crypto/crypto.h"
#include "util/fd.h"

namespace murl::fuzz {

inline constexpr std::array<uint8_t, 32> kClientToServer = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
inline constexpr std::array<uint8_t, 32> kServerToClient = {
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

// A client-side session with the fixed keys.
inline std::unique_ptr<channel::EncryptedSession> clientSession() {
  auto s = channel::EncryptedSession::create(kClientToServer, kServerToClient);
  if (!s) std::abort();
  return std::move(*s);
}

// The reading end of a socket pair whose other end has been sent `wire` and
// closed. What fits the socket buffer is sent at once; a thread sends the
// rest. Destroying the connection first lets a writer blocked on a full
// socket fail, so the join never hangs.
class PeerConn {
 public:
  explicit PeerConn(std::vector<uint8_t> wire) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    conn = channel::Conn::adopt(UniqueFd(fds[0]));
    const int fd = fds[1];
    size_t off = 0;
    while (off < wire.size()) {
      const ssize_t n = send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off == wire.size()) {
      ::close(fd);
      return;
    }
    writer = std::thread([fd, off, bytes = std::move(wire)]() mutable {
      while (off < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PeerConn() {
    conn.reset();
    if (writer.joinable()) writer.join();
  }
  std::unique_ptr<channel::Conn> conn;

 private:
  std::thread writer;
};

// What the server end would seal, with its own counters.
class WireBuilder {
 public:
  WireBuilder() {
    auto c = crypto::ChaCha20Poly1305::create(kServerToClient);
    if (!c) std::abort();
    m_cipher = std::move(*c);
  }

  // Chunks until the input is used up. Each chunk is a kind byte and a body:
  //   0: raw bytes, as they are;
  //   1: an explicit-sequence record numbered (kind >> 2) above the last one
  //      (so 0 repeats a number);
  //   2: a padded stream packet: the body, cut or zero-filled to `padding`
  //      bytes, sealed with the next stream number (the length field inside
  //      is the fuzzer's);
  //   3: a legacy stream message: the body sealed behind its 2-byte length;
  // with bit 7 set the sealed frame gets one bit flipped.
  std::vector<uint8_t> build(FuzzedDataProvider& in, size_t padding) {
    std::vector<uint8_t> wire;
    while (in.remaining_bytes() > 0 && wire.size() < kMaxWire) {
      const uint8_t kind = in.ConsumeIntegral<uint8_t>();
      const auto body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1024));
      const size_t start = wire.size();
      switch (kind & 3) {
        case 0:
          wire.insert(wire.end(), body.begin(), body.end());
          continue;
        case 1: {
          m_recordSeq += (kind >> 2) & 0x1f;
          uint8_t head[12];
          storeBe(head, 4, 8 + body.size() + 16);
          storeBe(head + 4, 8, m_recordSeq);
          wire.insert(wire.end(), head, head + 12);
          seal(wire, body, m_recordSeq, std::span<const uint8_t>(head + 4, 8));
          m_streamSeq = m_recordSeq;
          break;
        }
        case 2: {
          if (padding == 0) continue;
          std::vector<uint8_t> plain(body);
          plain.resize(padding);
          seal(wire, plain, ++m_streamSeq, {});
          break;
        }
        case 3: {
          uint8_t head[2];
          storeBe(head, 2, body.size() + 16);
          wire.insert(wire.end(), head, head + 2);
          seal(wire, body, ++m_streamSeq, {});
          break;
        }
      }
      if ((kind & 0x80) && wire.size() > start) {
        wire[start + body.size() % (wire.size() - start)] ^= 1;
      }
    }
    return wire;
  }

 private:
  static constexpr size_t kMaxWire = 512 * 1024;
  static void storeBe(uint8_t* p, size_t n, uint64_t v) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }
  void seal(std::vector<uint8_t>& wire, std::span<const uint8_t> plain, uint64_t seq,
            std::span<const uint8_t> aad) {
    std::array<uint8_t, 12> nonce{};
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
    const size_t at = wire.size();
    wire.resize(at + plain.size() + 16);
    if (!m_cipher->seal(nonce, aad, plain, wire.data() + at)) std::abort();
  }
  std::unique_ptr<crypto::ChaCha20Poly1305> m_cipher;
  uint64_t m_recordSeq = 0;
  uint64_t m_streamSeq = 0;
};

}  // namespace murl::fuzz
