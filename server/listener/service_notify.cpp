#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "util/fd.h"

namespace murl::server {

Status notifyServiceManager(std::string_view state) {
  const char* name = ::getenv(std::string(kNotifySocketVariable).c_str());
  if (name == nullptr || name[0] == '\0') return {};
  const std::string_view path(name);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return errorf("%s names a socket path longer than %zu bytes",
                  std::string(kNotifySocketVariable).c_str(), sizeof addr.sun_path - 1);
  }
  if (path[0] != '/' && path[0] != '@') {
    return errorf("%s is neither an absolute path nor an abstract socket name (@...)",
                  std::string(kNotifySocketVariable).c_str());
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    // An abstract name is the bytes after a leading NUL, exactly as long as
    // the address says: no terminating NUL.
    addr.sun_path[0] = '\0';
  } else {
    ++length;
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errorf("notification socket: %s", std::strerror(errno));
  for (;;) {
    const ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), length);
    if (n >= 0) return {};
    if (errno != EINTR) {
      return errorf("cannot notify the service manager at %s: %s", name, std::strerror(errno));
    }
  }
}

std::string reloadingState() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace murl::server
