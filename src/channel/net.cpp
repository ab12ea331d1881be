#include "channel/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace murl::channel {
namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are stored as nanoseconds on the steady clock; 0 means none.
constexpr int64_t kNoDeadline = 0;

int64_t encodeDeadline(Deadline d) {
  if (!d) return kNoDeadline;
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
  return ns == kNoDeadline ? 1 : ns;
}

// Milliseconds poll() may wait before the deadline passes: -1 without a
// deadline, 0 once it has passed, otherwise rounded up so that we never wake
// a hair early and spin.
int pollTimeout(int64_t deadlineNs) {
  if (deadlineNs == kNoDeadline) return -1;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (now >= deadlineNs) return 0;
  const int64_t ms = (deadlineNs - now + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool deadlinePassed(int64_t deadlineNs) {
  return deadlineNs != kNoDeadline && pollTimeout(deadlineNs) == 0;
}

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    // Built piecewise: GCC 12 at -O3 misreports "[" + std::string as overlapping (-Wrestrict).
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(sin6->sin6_port));
    return out;
  }
  if (ss.ss_family == AF_UNIX && len > offsetof(sockaddr_un, sun_path)) {
    const auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
    return std::string(sun->sun_path, strnlen(sun->sun_path, sizeof sun->sun_path));
  }
  return {};
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss, len);
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss, len);
}

bool isTcp(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

void setNoDelay(int fd) {
  // Keystrokes and echo are single small packets; Nagle would hold them back
  // behind the previous packet's acknowledgement.
  if (!isTcp(fd)) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The short text of an errno as callers match on it.
std::string errnoText(int e) {
  switch (e) {
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    default:
      return std::strerror(e);
  }
}

ErrorKind errnoKind(int e) {
  switch (e) {
    case ECONNRESET:
      return ErrorKind::Reset;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

struct Conn::Impl {
  UniqueFd fd;
  std::atomic<bool> isClosed{false};
  std::atomic<int64_t> readDeadline{kNoDeadline};
  std::atomic<int64_t> writeDeadline{kNoDeadline};
  std::atomic<bool> readsWait{true};
  std::string network = "tcp";
  bool tcp = true;
  std::string local;
  std::string remote;

  // "read tcp 127.0.0.1:40000->127.0.0.1:2222: <what>"
  Error opError(const char* op, std::string what, ErrorKind kind) const {
    std::string m = op;
    m += ' ';
    m += network;
    if (!local.empty() || !remote.empty()) {
      m += ' ';
      m += local;
      m += "->";
      m += remote;
    }
    m += ": ";
    m += what;
    return Error(std::move(m), kind);
  }
  Error closedError(const char* op) const {
    return opError(op, "use of closed network connection", ErrorKind::Closed);
  }
  Error timeoutError(const char* op) const {
    return opError(op, "i/o timeout", ErrorKind::Timeout);
  }
  Error errnoError(const char* op, int e) const {
    if (isClosed.load(std::memory_order_acquire)) return closedError(op);
    return opError(op, errnoText(e), errnoKind(e));
  }

  // Waits until the descriptor is ready for `events` or the deadline passes.
  Status wait(short events, const std::atomic<int64_t>& deadline, const char* op) {
    for (;;) {
      if (isClosed.load(std::memory_order_acquire)) return closedError(op);
      const int64_t d = deadline.load(std::memory_order_acquire);
      const int timeout = pollTimeout(d);
      if (timeout == 0) return timeoutError(op);
      pollfd p{fd.get(), events, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return errnoError(op, errno);
      // Time-out or signal: loop to re-check the deadline and the closed flag.
    }
  }

  // One recv with the read deadline: at least one byte, EndOfStream at the
  // end; flags 0 consumes, MSG_PEEK leaves the bytes for the next read.
  Result<size_t> receive(std::span<uint8_t> buf, int flags) {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (isClosed.load(std::memory_order_acquire)) return closedError("read");
      if (deadlinePassed(readDeadline.load(std::memory_order_acquire))) {
        return timeoutError("read");
      }
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), flags);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (isClosed.load(std::memory_order_acquire)) return closedError("read");
        return Error("EOF", ErrorKind::EndOfStream);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("read", errno);
      if (!readsWait.load(std::memory_order_relaxed)) {
        return opError("read", "no data yet", ErrorKind::Timeout);
      }
      if (auto st = wait(POLLIN, readDeadline, "read"); !st) return st.error();
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Conn::~Conn() = default;

std::unique_ptr<Conn> Conn::adopt(UniqueFd fd) {
  auto impl = std::make_unique<Impl>();
  const int raw = fd.get();
  impl->fd = std::move(fd);
  setNonBlocking(raw);
  setNoDelay(raw);
  if (!isTcp(raw)) {
    impl->network = "unix";
    impl->tcp = false;
  }
  impl->local = localAddress(raw);
  impl->remote = peerAddress(raw);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<std::unique_ptr<Conn>> Conn::dial(std::string_view hostPort,
                                         std::optional<std::chrono::milliseconds> timeout) {
  auto split = splitHostPort(hostPort);
  if (!split) return split.error().wrap("dial tcp");
  const auto& [host, port] = *split;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                              port.empty() ? "0" : port.c_str(), &hints, &list);
  if (gai != 0) {
    std::string why = gai == EAI_NONAME ? "no such host" : gai_strerror(gai);
    if (gai == EAI_SERVICE) {
      return Error("dial tcp: lookup tcp/" + port + ": unknown port");
    }
    return Error("dial tcp: lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);

  const Deadline deadline = timeout ? Deadline(Clock::now() + *timeout) : Deadline(std::nullopt);
  Error last("dial tcp: no addresses");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    const std::string target = sockaddrText(ss, ai->ai_addrlen);
    const std::string prefix = "dial tcp " + target + ": ";

    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error(prefix + "socket: " + errnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      const int e = errno;
      last = Error(prefix + "connect: " + errnoText(e), errnoKind(e));
      continue;
    }
    if (rc != 0) {
      bool timedOut = false;
      for (;;) {
        const int t = pollTimeout(encodeDeadline(deadline));
        if (t == 0) {
          timedOut = true;
          break;
        }
        pollfd p{fd.get(), POLLOUT, 0};
        const int r = ::poll(&p, 1, t);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) break;
      }
      if (timedOut) {
        last = Error(prefix + "i/o timeout", ErrorKind::Timeout);
        // The deadline covers all addresses together.
        break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        last = Error(prefix + "connect: " + errnoText(soErr), errnoKind(soErr));
        continue;
      }
    }
    return adopt(std::move(fd));
  }
  return last;
}

Result<size_t> Conn::read(std::span<uint8_t> buf) {
  return m_impl->receive(buf, 0);
}

Result<size_t> Conn::peek(std::span<uint8_t> buf) {
  return m_impl->receive(buf, MSG_PEEK);
}

Status Conn::readFull(std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = read(buf.subspan(have));
    if (!n) {
      if (have > 0 && n.error().is(ErrorKind::EndOfStream)) {
        return Error("unexpected EOF", ErrorKind::UnexpectedEof);
      }
      return n.error();
    }
    have += *n;
  }
  return {};
}

Status Conn::writeAll(std::span<const uint8_t> data, bool more) {
  Impl& s = *m_impl;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more && s.tcp ? MSG_MORE : 0);
  size_t done = 0;
  while (done < data.size()) {
    if (s.isClosed.load(std::memory_order_acquire)) return s.closedError("write");
    if (deadlinePassed(s.writeDeadline.load(std::memory_order_acquire))) {
      return s.timeoutError("write");
    }
    const ssize_t n = ::send(s.fd.get(), data.data() + done, data.size() - done, flags);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return s.errnoError("write", errno);
    if (auto st = s.wait(POLLOUT, s.writeDeadline, "write"); !st) return st.error();
  }
  return {};
}

Result<size_t> Conn::writeSome(std::span<const uint8_t> data) {
  Impl& s = *m_impl;
  if (s.isClosed.load(std::memory_order_acquire)) return s.closedError("write");
  for (;;) {
    const ssize_t n = ::send(s.fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return s.errnoError("write", errno);
  }
}

void Conn::setReadsWait(bool wait) {
  m_impl->readsWait.store(wait, std::memory_order_relaxed);
}

void Conn::setReadDeadline(Deadline d) {
  m_impl->readDeadline.store(encodeDeadline(d), std::memory_order_release);
}

void Conn::setWriteDeadline(Deadline d) {
  m_impl->writeDeadline.store(encodeDeadline(d), std::memory_order_release);
}

Status Conn::shutdownWrite() {
  Impl& s = *m_impl;
  if (s.isClosed.load(std::memory_order_acquire)) return s.closedError("shutdown");
  if (::shutdown(s.fd.get(), SHUT_WR) != 0) return s.errnoError("shutdown", errno);
  return {};
}

void Conn::close() {
  Impl& s = *m_impl;
  if (s.isClosed.exchange(true, std::memory_order_acq_rel)) return;
  // shutdown() rather than close(): the descriptor number stays ours until
  // the destructor, so a task blocked in poll() on it wakes up and cannot
  // end up reading a reused descriptor.
  ::shutdown(s.fd.get(), SHUT_RDWR);
}

bool Conn::closed() const {
  return m_impl->isClosed.load(std::memory_order_acquire);
}

int Conn::fd() const {
  return m_impl->fd.get();
}

std::string Conn::remoteAddress() const {
  return m_impl->remote;
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort) {
  const auto addrErr = [&](const char* why) {
    return Error("address " + std::string(hostPort) + ": " + why);
  };
  const size_t i = hostPort.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostPort.front() == '[') {
    const size_t end = hostPort.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostPort.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hostPort[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hostPort.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostPort.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostPort.find('[', j) != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hostPort.find(']', k) != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostPort.substr(i + 1)));
}

LineReader::LineReader(Conn& conn, size_t capacity) : m_conn(conn), m_capacity(capacity) {}

Result<std::string> LineReader::readLine() {
  // Peek, then take exactly the bytes up to the line feed: whatever the peer
  // sent behind the line stays in the socket for the next reader (the
  // record layer after the mode line), so nothing is lost in a buffer here.
  std::string line;
  m_buf.resize(m_capacity);
  auto* buf = reinterpret_cast<uint8_t*>(m_buf.data());
  for (;;) {
    const size_t room = m_capacity - line.size();
    if (room == 0)
      return Error("line too long: no line feed within " + std::to_string(m_capacity) + " bytes");
    auto n = m_conn.peek(std::span<uint8_t>(buf, room));
    if (!n) {
      if (!line.empty() && n.error().is(ErrorKind::EndOfStream)) {
        return Error("unexpected EOF", ErrorKind::UnexpectedEof);
      }
      return n.error();
    }
    const auto* lf = static_cast<const uint8_t*>(std::memchr(buf, '\n', *n));
    const size_t take = lf ? static_cast<size_t>(lf - buf) + 1 : *n;
    if (auto st = m_conn.readFull(std::span<uint8_t>(buf, take)); !st) return st.error();
    line.append(reinterpret_cast<const char*>(buf), take);
    if (lf) return line;
  }
}

std::span<const uint8_t> LineReader::buffered() const {
  return {};
}

}  // namespace murl::channel
