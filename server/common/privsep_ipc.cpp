#include "privsep_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/byte_reader.h"

namespace murl::server::privsep {
namespace {

constexpr size_t kKeySize = 32;

}  // namespace

const char* typeName(Type t) {
  switch (t) {
    case Type::Identify:
      return "IDENTIFY";
    case Type::Password:
      return "PASSWORD";
    case Type::StartShell:
      return "START_SHELL";
    case Type::ShellStatus:
      return "SHELL_STATUS";
    case Type::Hangup:
      return "HANGUP";
    case Type::Claim:
      return "CLAIM";
    case Type::Setup:
      return "SETUP";
    case Type::Identified:
      return "IDENTIFIED";
    case Type::Refused:
      return "REFUSED";
    case Type::LoggedIn:
      return "LOGGED_IN";
    case Type::ShellStarted:
      return "SHELL_STARTED";
    case Type::Status:
      return "STATUS";
    case Type::ClaimTaken:
      return "CLAIM_TAKEN";
    case Type::TakeOver:
      return "TAKE_OVER";
    case Type::Connection:
      return "CONNECTION";
    case Type::Nonces:
      return "NONCES";
    case Type::HandOver:
      return "HAND_OVER";
    case Type::ResumeClaim:
      return "RESUME_CLAIM";
    case Type::KnockSetup:
      return "KNOCK_SETUP";
    case Type::Knock:
      return "KNOCK";
    case Type::KnockVerdict:
      return "KNOCK_VERDICT";
  }
  return "unknown";
}

Writer& Writer::u8(uint8_t v) {
  m_buf.push_back(v);
  return *this;
}
Writer& Writer::u16(uint16_t v) {
  uint8_t b[2];
  storeU16be(b, v);
  return raw(b);
}
Writer& Writer::u32(uint32_t v) {
  uint8_t b[4];
  storeU32be(b, v);
  return raw(b);
}
Writer& Writer::u64(uint64_t v) {
  uint8_t b[8];
  storeU64be(b, v);
  return raw(b);
}
Writer& Writer::raw(std::span<const uint8_t> b) {
  m_buf.insert(m_buf.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::str(std::string_view s) {
  const size_t n = std::min<size_t>(s.size(), 0xffff);
  u16(static_cast<uint16_t>(n));
  return raw({reinterpret_cast<const uint8_t*>(s.data()), n});
}
Writer& Writer::blob(std::span<const uint8_t> b) {
  u32(static_cast<uint32_t>(b.size()));
  return raw(b);
}

void Reader::take(uint8_t* out, size_t n) {
  if (!m_ok || m_data.size() - m_pos < n) {
    m_ok = false;
    std::memset(out, 0, n);
    return;
  }
  if (n > 0) std::memcpy(out, m_data.data() + m_pos, n);
  m_pos += n;
}
uint8_t Reader::u8() {
  uint8_t v = 0;
  take(&v, 1);
  return v;
}
uint16_t Reader::u16() {
  uint8_t b[2];
  take(b, 2);
  return loadU16be(b);
}
uint32_t Reader::u32() {
  uint8_t b[4];
  take(b, 4);
  return loadU32be(b);
}
uint64_t Reader::u64() {
  uint8_t b[8];
  take(b, 8);
  return loadU64be(b);
}
SecretBytes Reader::secret(size_t n) {
  SecretBytes s(n);
  take(s.data(), n);
  return s;
}
std::string Reader::str(size_t maxSize) {
  const size_t n = u16();
  if (n > maxSize) m_ok = false;
  if (!m_ok) return {};
  std::string s(n, '\0');
  take(reinterpret_cast<uint8_t*>(s.data()), n);
  return s;
}
std::vector<uint8_t> Reader::blob(size_t maxSize) {
  const size_t n = u32();
  if (n > maxSize) m_ok = false;
  if (!m_ok) return {};
  std::vector<uint8_t> b(n);
  take(b.data(), n);
  return b;
}

Status send(int sock, const Writer& w, int fd) {
  const auto bytes = w.bytes();
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET)
      return Error("peer process gone", ErrorKind::EndOfStream);
    return errorf("send %s: %s", typeName(static_cast<Type>(bytes[0])), std::strerror(errno));
  }
}

Result<Message> receive(int sock, std::optional<std::chrono::steady_clock::time_point> deadline) {
  SecretBytes buf(kMaxMessage + 1);
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errorf("poll: %s", std::strerror(errno));
    if (r == 0) return Error("no answer in time", ErrorKind::Timeout);

    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == ECONNRESET) return Error("peer process gone", ErrorKind::EndOfStream);
    if (n < 0) return errorf("receive: %s", std::strerror(errno));
    // Every descriptor that came is owned here, so none leaks when the
    // message is refused.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.emplace_back(fd);
      }
    }
    if (n == 0) return Error("peer process gone", ErrorKind::EndOfStream);
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) > kMaxMessage) {
      return Error("message too large");
    }
    if (fds.size() > 1) return Error("more than one descriptor in a message");
    Message m;
    m.type = static_cast<Type>(buf[0]);
    m.body.assign(buf.begin() + 1, buf.begin() + n);
    if (!fds.empty()) m.fd = std::move(fds.front());
    return m;
  }
}

Result<std::pair<UniqueFd, UniqueFd>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return errorf("socketpair: %s", std::strerror(errno));
  }
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Result<OfferNonces> freshOfferNonces() {
  OfferNonces n;
  auto v1 = channel::freshConnKeyNonce();
  if (!v1) return v1.error();
  auto v2 = channel::freshConnKeyNonce();
  if (!v2) return v2.error();
  auto v3 = channel::freshConnKeyNonce();
  if (!v3) return v3.error();
  n.v1 = *v1;
  n.v2 = *v2;
  n.v3 = *v3;
  return n;
}

Writer encodeNonces(const OfferNonces& n) {
  Writer w(Type::Nonces);
  w.raw(n.v1).raw(n.v2).raw(n.v3);
  return w;
}

Result<OfferNonces> parseNonces(std::span<const uint8_t> body) {
  Reader rd(body);
  OfferNonces n;
  n.v1 = rd.fixed<channel::kConnKeyNonceSize>();
  n.v2 = rd.fixed<channel::kConnKeyNonceSize>();
  n.v3 = rd.fixed<channel::kConnKeyNonceSize>();
  if (!rd.done()) return Error("NONCES: malformed");
  return n;
}

Writer encodeIdentify(const IdentifyRequest& r) {
  Writer w(Type::Identify);
  w.u8(static_cast<uint8_t>(r.version));
  if (r.version >= 1) w.raw(r.serverNonce).raw(r.clientNonce);
  if (r.version >= 2) {
    w.raw(r.shared).raw(r.th).u8(r.resumable ? 1 : 0).u8(r.resume ? 1 : 0);
    if (r.resume) w.raw(*r.resume);
  }
  w.blob(r.record);
  return w;
}

Result<IdentifyRequest> parseIdentify(std::span<const uint8_t> body) {
  Reader rd(body);
  IdentifyRequest r;
  r.version = rd.u8();
  if (r.version > 3) return Error("IDENTIFY: unknown key exchange version");
  if (r.version >= 1) {
    r.serverNonce = rd.fixed<channel::kConnKeyNonceSize>();
    r.clientNonce = rd.fixed<channel::kConnKeyNonceSize>();
  }
  if (r.version >= 2) {
    r.shared = rd.secret(kKeySize);
    r.th = rd.fixed<32>();
    const uint8_t resumable = rd.u8();
    const uint8_t hasResume = rd.u8();
    if (resumable > 1 || hasResume > 1) return Error("IDENTIFY: malformed");
    r.resumable = resumable == 1;
    if (hasResume == 1) r.resume = rd.fixed<channel::kResumeIdSize>();
  }
  r.record = rd.blob(kMaxRecord);
  if (!rd.done()) return Error("IDENTIFY: malformed");
  return r;
}

Writer encodeSetup(const NetworkSettings& s, Type type) {
  Writer w(type);
  w.u32(static_cast<uint32_t>(s.handshakeTimeout.count())).u8(static_cast<uint8_t>(s.connKey));
  w.u8(s.offerPq ? 1 : 0).u8(static_cast<uint8_t>(s.offeredFeatures.size()));
  for (const std::string& f : s.offeredFeatures) w.str(f);
  w.u8(static_cast<uint8_t>(s.padding)).u64(static_cast<uint64_t>(s.fixedPadding));
  w.u8(s.readySeparate ? 1 : 0).u64(static_cast<uint64_t>(s.resumeBuffer));
  w.u32(static_cast<uint32_t>(s.detachTimeout.count()));
  w.str(s.sandboxUser).str(s.sandboxDir).u64(s.sandboxProcesses).u64(s.sandboxData);
  return w;
}

Result<NetworkSettings> parseSetup(std::span<const uint8_t> body) {
  Reader rd(body);
  NetworkSettings s;
  s.handshakeTimeout = std::chrono::seconds(rd.u32());
  const uint8_t connKey = rd.u8();
  const uint8_t offerPq = rd.u8();
  const size_t features = rd.u8();
  for (size_t i = 0; i < features && i < channel::kMaxFeatures; ++i) {
    s.offeredFeatures.push_back(rd.str(channel::kMaxFeatureNameSize));
  }
  const uint8_t padding = rd.u8();
  s.fixedPadding = static_cast<int64_t>(rd.u64());
  s.readySeparate = rd.u8() != 0;
  s.resumeBuffer = static_cast<int64_t>(rd.u64());
  s.detachTimeout = std::chrono::seconds(rd.u32());
  s.sandboxUser = rd.str(kMaxText);
  s.sandboxDir = rd.str(kMaxText);
  s.sandboxProcesses = rd.u64();
  s.sandboxData = rd.u64();
  if (!rd.done() || features > channel::kMaxFeatures ||
      connKey > static_cast<uint8_t>(ConnKeyPolicy::RequireV3) || offerPq > 1 ||
      padding > static_cast<uint8_t>(PaddingPolicy::Fixed)) {
    return Error("SETUP: malformed");
  }
  s.connKey = static_cast<ConnKeyPolicy>(connKey);
  s.offerPq = offerPq == 1;
  s.padding = static_cast<PaddingPolicy>(padding);
  return s;
}

Writer encodeConnection(const std::string& peer) {
  Writer w(Type::Connection);
  w.str(peer);
  return w;
}

Result<std::string> parseConnection(std::span<const uint8_t> body) {
  Reader rd(body);
  std::string peer = rd.str(kMaxText);
  if (!rd.done()) return Error("CONNECTION: malformed");
  return peer;
}

Result<UniqueFd> receiveConnection(int sock, NetworkSettings& settings) {
  auto m = receive(sock, std::nullopt);
  if (!m) return m.error();
  if (m->type != Type::Connection) return errorf("%s instead of CONNECTION", typeName(m->type));
  auto peer = parseConnection(m->body);
  if (!peer) return peer.error();
  if (!m->fd.valid()) return Error("CONNECTION: no connection beside it");
  settings.peer = std::move(*peer);
  return std::move(m->fd);
}

Writer encodeHandOver(const HandOver& h) {
  Writer w(Type::HandOver);
  w.str(h.peer).u8(h.admitted ? 0 : 1);
  const size_t n = h.admitted ? std::min(h.admitted->size(), kMaxAdmitted) : 0;
  w.u16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) w.u64(static_cast<uint64_t>((*h.admitted)[i]));
  return w;
}

Result<HandOver> parseHandOver(std::span<const uint8_t> body) {
  Reader rd(body);
  HandOver h;
  h.peer = rd.str(kMaxText);
  const uint8_t everyone = rd.u8();
  const size_t n = rd.u16();
  if (everyone > 1 || (everyone == 1 && n != 0) || n > kMaxAdmitted) {
    return Error("HAND_OVER: malformed");
  }
  if (everyone == 0) {
    h.admitted.emplace();
    for (size_t i = 0; i < n; ++i) h.admitted->push_back(static_cast<int64_t>(rd.u64()));
  }
  if (!rd.done()) return Error("HAND_OVER: malformed");
  return h;
}

Writer encodeTerminal(const TerminalRequest& r) {
  Writer w(Type::StartShell);
  w.u16(r.rows).u16(r.cols).u16(r.width).u16(r.height).str(r.term);
  return w;
}

Result<TerminalRequest> parseTerminal(std::span<const uint8_t> body) {
  Reader rd(body);
  TerminalRequest r;
  r.rows = rd.u16();
  r.cols = rd.u16();
  r.width = rd.u16();
  r.height = rd.u16();
  r.term = rd.str(256);
  if (!rd.done()) return Error("START_SHELL: malformed");
  return r;
}

Writer encodeClaim(const ClaimRequest& r) {
  Writer w(Type::Claim);
  w.raw(r.proof).u64(r.clientReceived).u64(r.readSeq).u64(r.writeSeq);
  w.u64(static_cast<uint64_t>(r.paddingSize)).str(r.protocolMode).blob(r.unread);
  return w;
}

Result<ClaimRequest> parseClaim(std::span<const uint8_t> body) {
  Reader rd(body);
  ClaimRequest r;
  r.proof = rd.fixed<32>();
  r.clientReceived = rd.u64();
  r.readSeq = rd.u64();
  r.writeSeq = rd.u64();
  r.paddingSize = static_cast<int64_t>(rd.u64());
  r.protocolMode = rd.str(64);
  r.unread = rd.blob(kMaxUnread);
  if (!rd.done()) return Error("CLAIM: malformed");
  return r;
}

Status expectEmpty(std::span<const uint8_t> body) {
  if (!body.empty()) return Error("unexpected fields");
  return {};
}

void putState(Writer& w, const ConnectionState& s) {
  w.raw(s.clientToServer).raw(s.serverToClient).u64(s.readSeq).u64(s.writeSeq);
  w.u64(static_cast<uint64_t>(s.paddingSize)).str(s.protocolMode).blob(s.unread);
  w.u64(s.clientReceived).str(s.from);
}

bool takeState(Reader& r, ConnectionState& s) {
  s.clientToServer = r.secret(kKeySize);
  s.serverToClient = r.secret(kKeySize);
  s.readSeq = r.u64();
  s.writeSeq = r.u64();
  s.paddingSize = static_cast<int64_t>(r.u64());
  s.protocolMode = r.str(64);
  s.unread = r.blob(kMaxUnread);
  s.clientReceived = r.u64();
  s.from = r.str(kMaxText);
  return true;
}

}  // namespace murl::server::privsep

extern char** environ;

namespace murl::server::privsep {

Result<pid_t> spawnProcess(const char* mode, std::span<const int> fds) {
  // The server's standard error is its log: the new process gets none of
  // it (its lines go through a socket its parent reads, see ChildLog).
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return errorf("/dev/null: %s", std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return errorf("fork: %s", std::strerror(errno));
  if (pid > 0) return pid;
  // Child: only async-signal-safe calls from here to the exec. Everything
  // is moved out of the way first, so that no descriptor is overwritten
  // before it is copied.
  int high[8];
  const size_t n = std::min<size_t>(fds.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 64);
    if (high[i] < 0) ::_exit(127);
  }
  const int null = ::fcntl(devNull.get(), F_DUPFD_CLOEXEC, 64);
  if (null < 0) ::_exit(127);
  for (int standard = 0; standard <= 2; ++standard) {
    if (::dup2(null, standard) < 0) ::_exit(127);
  }
  for (size_t i = 0; i < n; ++i) {
    if (::dup2(high[i], kFirstPassedFd + static_cast<int>(i)) < 0) ::_exit(127);
  }
  (void)::close_range(kFirstPassedFd + static_cast<unsigned>(n), ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD}) (void)::signal(sig, SIG_DFL);
  char name[] = "murl-server";
  char* argv[] = {name, const_cast<char*>(mode), nullptr};
  ::execve("/proc/self/exe", argv, environ);
  ::_exit(127);
}

}  // namespace murl::server::privsep
