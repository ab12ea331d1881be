// The port knock: a short plain-text exchange with the knock server that
// proves the client's credentials before the shell port opens for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "channel/net.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::channel {

inline constexpr std::string_view kKnockSuccess = "Authorization successful";

struct KnockRequest {
  std::string address;  // knock server "host:port", used as given
  std::string username;
  int64_t userIndex = 0;
  std::string shellType;
  std::vector<std::string> hashes;  // one knock hash (64 hex digits) per knock word
  // Deadline of the connect: a filtered host would otherwise hold the client
  // for the system's SYN retries (about two minutes).
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(5);
  // Pause after a success, giving the knock server time to open the shell port.
  std::chrono::milliseconds settleDelay = std::chrono::seconds(1);
};

// Sends the knock (each line in a write of its own, then a half-close),
// reads the verdict and prints the progress lines on `out`.
Status performKnock(const KnockRequest& request, std::FILE* out);

// Reads the knock server's first reply line (up to and including its line
// feed) and returns it trimmed of white space.
Result<std::string> readKnockReply(Conn& conn);

// Whether a trimmed reply line grants access (exact, case-sensitive match).
inline bool knockAccepted(std::string_view trimmedReply) {
  return trimmedReply == kKnockSuccess;
}

}  // namespace murl::channel
