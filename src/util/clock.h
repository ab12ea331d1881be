// Time sources. Code that waits or counts time takes a Clock so tests can
// run hour-long limits in milliseconds.
#pragma once

#include <chrono>
#include <string>

namespace murl {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
};

// The process's monotonic clock.
const Clock& systemClock();

// "YYYY/MM/DD HH:MM:SS" in local time: the prefix of dated log and fatal lines.
std::string localTimestamp();

}  // namespace murl
