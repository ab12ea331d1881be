// A one-line elapsed-time indicator for slow work, such as a memory-hard key
// derivation:
//
//   ⏳ deriving master mnemonic (256 MiB)… 1.2 s
//
// It is drawn on a terminal only. When its descriptor (standard error by
// default) is not a terminal, the object does nothing at all, so redirected
// runs and scripts see exactly the output they would see without it. The line
// is redrawn about every 100 ms by a ticker thread and erased when the object
// is stopped or destroyed, leaving the cursor where it was.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "util/clock.h"

namespace murl::terminal {

class Progress {
 public:
  // Starts the indicator for the given label (e.g. "deriving pepper (64 MiB)").
  explicit Progress(std::string label, int fd = STDERR_FILENO,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                    const Clock& clock = systemClock());
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Stops the ticker and erases the line. Safe to call more than once.
  void stop();

  // Whether the indicator is being drawn (its descriptor is a terminal).
  bool active() const { return m_active; }

  // Process-wide: false makes every later indicator draw nothing, as on a
  // descriptor that is not a terminal (a run asked to stay quiet).
  static void setShown(bool shown);

  // The text of one frame, without the leading carriage return; an empty
  // label gives the compact form used on narrow terminals.
  static std::string frame(const std::string& label, std::chrono::steady_clock::duration elapsed);

 private:
  void run();
  void draw();

  const std::string m_label;
  const int m_fd;
  const std::chrono::milliseconds m_interval;
  const Clock& m_clock;
  const SteadyTime m_start;
  bool m_active = false;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::thread m_ticker;
};

}  // namespace murl::terminal
