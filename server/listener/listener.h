// A listening TCP socket, and the peer address of accepted connections.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace murl::server {

class Listener {
 public:
  // Binds "host:port" (port 0: the system picks one; empty host: every address).
  static Result<Listener> bind(std::string_view hostPort);

  int fd() const { return m_fd.get(); }
  // The bound address as "ip:port" ("[ip]:port" for IPv6), with the real port.
  const std::string& address() const { return m_address; }
  // A connected socket (close-on-exec), or an error; EAGAIN-like conditions
  // come back as errors of kind Timeout so the caller simply polls again.
  Result<UniqueFd> accept();

 private:
  UniqueFd m_fd;
  std::string m_address;
};

// The peer's IP address in text form, IPv4-mapped IPv6 addresses written as
// plain IPv4 so that a knock over IPv4 matches a connection over IPv6.
std::string peerAddress(int fd);

}  // namespace murl::server
