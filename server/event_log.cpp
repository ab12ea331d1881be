#include "event_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace murl::server {

void logEvent(const char* fmt, ...) {
  char body[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  if (n < 0) return;

  std::string line = localTimestamp();
  line += " murl-server: ";
  line += body;  // truncated at the buffer's size on purpose: log lines stay short
  line += '\n';

  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed log must not take the server down
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace murl::server
