// Reading what a session prints, for the client's session tests.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace murl::client::testing {

// Collects what the session prints until `text` shows up (bounded).
inline bool readUntil(int fd, std::string& out, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace murl::client::testing
