// Helpers for the channel tests: loopback TCP pairs, a scripted peer thread,
// a fake clock, captured output, and frames built by hand from the cipher.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "crypto/crypto.h"
#include "util/byte_reader.h"
#include "util/clock.h"
#include "util/fd.h"

namespace murl::channel::testing {

using namespace std::chrono_literals;

inline std::vector<uint8_t> keyC2S() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}
inline std::vector<uint8_t> keyS2C() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(32 + i);
  return k;
}

inline std::unique_ptr<EncryptedSession> makeSession(Role role, const Clock& clock = systemClock(),
                                                     RekeyLimits limits = {}) {
  auto s = EncryptedSession::create(keyC2S(), keyS2C(), role, clock, limits);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  Listener() {
    m_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_fd.get(), 16), 0);
    socklen_t len = sizeof a;
    getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  uint16_t port() const { return m_port; }
  // Waits (bounded) for one connection.
  std::unique_ptr<Conn> accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{m_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
    UniqueFd c(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) return nullptr;
    return Conn::adopt(std::move(c));
  }

 private:
  UniqueFd m_fd;
  uint16_t m_port = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, never listening).
class DeadPort {
 public:
  DeadPort() {
    m_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  int fd() const { return m_fd.get(); }

 private:
  UniqueFd m_fd;
  uint16_t m_port = 0;
};

// A connected pair over loopback TCP: `client` dialled, `server` accepted.
struct TcpPair {
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};
inline TcpPair tcpPair() {
  Listener l;
  auto c = Conn::dial(l.address(), 5s);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  TcpPair p;
  p.client = std::move(*c);
  p.server = l.accept();
  EXPECT_NE(p.server, nullptr);
  return p;
}

// A connected pair that keeps message boundaries (one send = one message), so
// a test can see exactly how the code under test split its writes.
struct PacketPair {
  std::unique_ptr<Conn> conn;  // the side under test
  UniqueFd peer;               // raw side: recv() returns one write at a time
};
inline PacketPair packetPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  return {Conn::adopt(UniqueFd(sv[0])), UniqueFd(sv[1])};
}
// The next message the peer sees, or empty after `timeout` / end.
inline std::vector<uint8_t> nextMessage(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
  std::vector<uint8_t> buf(1 << 17);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}
inline bool nothingPending(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Runs `script` on a thread; joined on destruction.
class Peer {
 public:
  explicit Peer(std::function<void()> script) : m_thread(std::move(script)) {}
  ~Peer() { join(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::thread m_thread;
};

inline void sendRaw(Conn& c, std::span<const uint8_t> bytes) {
  ASSERT_TRUE(c.writeAll(bytes).ok());
}
inline void sendRaw(Conn& c, std::string_view text) {
  sendRaw(c, asBytes(text));
}

// Reads until end of stream (bounded by a deadline).
inline std::string readAll(Conn& c, std::chrono::milliseconds timeout = 10s) {
  c.setReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  c.setReadDeadline(std::nullopt);
  return out;
}

class FakeClock final : public Clock {
 public:
  SteadyTime now() const override { return m_now; }
  void advance(std::chrono::nanoseconds d) { m_now += d; }

 private:
  SteadyTime m_now = SteadyTime(std::chrono::hours(1000));
};

// Output captured in memory, in place of standard output.
class Captured {
 public:
  Captured() { m_file = open_memstream(&m_buf, &m_size); }
  ~Captured() {
    if (m_file) std::fclose(m_file);
    std::free(m_buf);
  }
  std::FILE* file() { return m_file; }
  std::string text() {
    std::fflush(m_file);
    return std::string(m_buf, m_size);
  }

 private:
  std::FILE* m_file = nullptr;
  char* m_buf = nullptr;
  size_t m_size = 0;
};

// Frames built directly from the cipher, apart from the session code.
inline std::array<uint8_t, 12> nonceOf(uint64_t seq) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  return n;
}
inline std::vector<uint8_t> sealRaw(std::span<const uint8_t> key, uint64_t seq,
                                    std::span<const uint8_t> pt,
                                    std::span<const uint8_t> aad = {}) {
  auto c = crypto::ChaCha20Poly1305::create(key);
  std::vector<uint8_t> out(pt.size() + 16);
  EXPECT_TRUE((*c)->seal(nonceOf(seq), aad, pt, out.data()).ok());
  return out;
}
inline std::vector<uint8_t> openRaw(std::span<const uint8_t> key, uint64_t seq,
                                    std::span<const uint8_t> sealed,
                                    std::span<const uint8_t> aad = {}) {
  auto c = crypto::ChaCha20Poly1305::create(key);
  if (sealed.size() < 16) return {};
  std::vector<uint8_t> out(sealed.size() - 16);
  if (!(*c)->open(nonceOf(seq), aad, sealed, out.data()).ok()) return {};
  return out;
}
// A server-to-client padded packet of size p carrying `payload` (length field
// may be overridden to make bad packets).
inline std::vector<uint8_t> paddedPacket(uint64_t seq, std::string_view payload, size_t p,
                                         int lengthField = -1) {
  std::vector<uint8_t> pt(p, 0xAB);
  storeU16be(pt.data(), static_cast<uint16_t>(lengthField >= 0 ? lengthField : payload.size()));
  std::copy(payload.begin(), payload.end(), pt.begin() + 2);
  return sealRaw(keyS2C(), seq, pt);
}
inline std::vector<uint8_t> legacyMessage(uint64_t seq, std::string_view payload) {
  auto sealed = sealRaw(keyS2C(), seq, asBytes(payload));
  std::vector<uint8_t> out(2);
  storeU16be(out.data(), static_cast<uint16_t>(sealed.size()));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}
// A server-to-client record.
inline std::vector<uint8_t> recordOf(uint64_t seq, std::string_view text) {
  uint8_t seqBytes[8];
  storeU64be(seqBytes, seq);
  auto sealed = sealRaw(keyS2C(), seq, asBytes(text), seqBytes);
  std::vector<uint8_t> out(12);
  storeU32be(out.data(), static_cast<uint32_t>(8 + sealed.size()));
  std::copy(seqBytes, seqBytes + 8, out.begin() + 4);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

inline std::string str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Bytes from lower-case hex (test data; no checks).
inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Hex of exactly N bytes, as an array (a wrong length fails the test).
template <size_t N>
std::array<uint8_t, N> unhexArray(std::string_view hex) {
  const auto bytes = unhex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << hex;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The "name = value" lines of a worked example in docs/protocol.md, between
// "<!-- <marker> begin -->" and "<!-- <marker> end -->".
inline std::map<std::string, std::string> workedExample(std::string_view marker) {
  std::ifstream in(MURL_SOURCE_DIR "/docs/protocol.md");
  const std::string begin = "<!-- " + std::string(marker) + " begin -->";
  const std::string end = "<!-- " + std::string(marker) + " end -->";
  std::map<std::string, std::string> values;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find(begin) != std::string::npos) inside = true;
    if (line.find(end) != std::string::npos) break;
    const size_t eq = line.find(" = ");
    if (!inside || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    name.erase(name.find_last_not_of(' ') + 1);
    values[name] = line.substr(line.find_first_not_of(' ', eq + 2));
  }
  return values;
}

}  // namespace murl::channel::testing
