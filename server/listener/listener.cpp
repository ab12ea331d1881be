#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "channel/net.h"

namespace murl::server {
namespace {

// "ip" or "ip:port", with IPv6 addresses in brackets when a port follows.
// Built by appending: "[" + std::string(...) prepends to a temporary, which
// GCC 12 at -O3 misreads as an overlapping copy (-Wrestrict).
// A port below zero means none.
std::string joinAddress(const char* ip, bool bracket, int port) {
  std::string out;
  if (port >= 0 && bracket) out += '[';
  out += ip;
  if (port >= 0) {
    if (bracket) out += ']';
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

std::string formatAddress(const sockaddr_storage& ss, bool withPort) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return joinAddress(ip, false, withPort ? ntohs(in->sin_port) : -1);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    const int port = withPort ? ntohs(in6->sin6_port) : -1;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &in6->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, ip, sizeof ip);
      return joinAddress(ip, false, port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return joinAddress(ip, true, port);
  }
  return {};
}

}  // namespace

Result<Listener> Listener::bind(std::string_view hostPort) {
  auto split = channel::splitHostPort(hostPort);
  if (!split)
    return split.error().wrap(
        format("bad listen address '%.*s'", static_cast<int>(hostPort.size()), hostPort.data()));
  const auto& [host, port] = *split;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return errorf("resolve %s: %s", std::string(hostPort).c_str(), gai_strerror(gai));

  Error last = errorf("no usable address for %s", std::string(hostPort).c_str());
  Listener l;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = errorf("socket: %s", std::strerror(errno));
      continue;
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last = errorf("listen on %s: %s", std::string(hostPort).c_str(), std::strerror(errno));
      continue;
    }
    l.m_fd = std::move(fd);
    break;
  }
  ::freeaddrinfo(res);
  if (!l.m_fd.valid()) return last;

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(l.m_fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return errorf("getsockname: %s", std::strerror(errno));
  }
  l.m_address = formatAddress(ss, true);
  // Non-blocking, so that a connection that vanished between poll and accept
  // cannot stall the accept loop.
  const int flags = ::fcntl(l.m_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(l.m_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errorf("fcntl: %s", std::strerror(errno));
  }
  return l;
}

Result<UniqueFd> Listener::accept() {
  const int fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
    return Error("no connection pending", ErrorKind::Timeout);
  }
  return errorf("accept: %s", std::strerror(errno));
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatAddress(ss, false);
}

}  // namespace murl::server
