// The server's event log: one line per event on standard error, prefixed with
// the local date and time. Lines are written whole so that concurrent
// sessions never interleave inside a line. Callers never pass secrets.
//
// When standard error is the journal (systemd names its stream in
// $JOURNAL_STREAM), each line instead starts with its syslog priority,
// "<3>", "<4>" or "<6>", which the journal keeps apart from the text, and
// carries no time stamp: the journal records its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace murl::server {

// syslog(3) levels, as the journal reads them from a "<N>" prefix.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// An informational line.
// Settles everything the log needs from outside (the time zone, where
// standard error goes) for a process about to lose the means to look.
void prepareEventLog();

void logEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Warnings are refusals and failed logins; errors, failures that stop the server.
void logEvent(LogPriority priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// For a process the server started (a network or knock process), whose
// descriptors 0-2 are /dev/null: from now on its lines go, one record each
// (a priority byte, then the text), over the socket `fd` to the process
// that started it, which writes them to the log (ChildLog).
void sendEventLogTo(int fd);
// Where this process's lines go: standard error, or that socket.
int eventLogFd();

// The text of a line from a process that may have been taken over, made
// safe for the log: a backslash, control characters (line feeds among
// them) and bytes outside ASCII are written as escapes, and the result
// is cut at `maxSize` characters.
std::string escapeLogText(std::span<const uint8_t> text, size_t maxSize = 900);

// The lines a started process sends (see sendEventLogTo), read by the
// process that started it and written to its own log, each escaped and
// marked with `role` ("network process 1234: ..."), so that a process
// that was taken over can neither start a line of its own nor choose a
// priority above an error. Bounded: records are read one at a time into a
// fixed buffer, and past a burst of lines the reading pauses (the socket's
// buffer, which the kernel bounds, then fills and the process waits on
// its own writes) until the rate allows more; the lines a process still
// has queued when it ends are counted, not written, past the burst.
class ChildLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 32;
  static constexpr std::chrono::milliseconds kRefill{250};  // one line more each

  ChildLog() = default;
  ChildLog(UniqueFd socket, std::string role);
  ChildLog(ChildLog&& other) noexcept;
  ChildLog& operator=(ChildLog&& other) noexcept;
  ~ChildLog();

  // The descriptor to wait on, or -1 while paused or after the end.
  int pollFd(Clock::time_point now);
  // When a paused log may be read again.
  std::optional<Clock::time_point> resumeAt() const;
  // Writes the lines waiting, as the rate allows; notes the process's end.
  void relay();
  // For the process's end: writes what it left, waiting for its end until
  // `deadline` at most, and closes the socket; what the rate did not allow
  // is counted in one line.
  void drain(Clock::time_point deadline);
  bool open() const { return m_socket.valid(); }

 private:
  // One record: false when none waits or the socket has ended.
  bool relayOne(bool write);
  void reportDropped();
  void refill(Clock::time_point now);

  UniqueFd m_socket;
  std::string m_role;
  int m_tokens = kBurst;
  Clock::time_point m_refilled{};
  uint64_t m_dropped = 0;
};

// A socket pair for a started process's log: the parent's end first, the
// child's (whose queue is kept small) second.
Result<std::pair<UniqueFd, UniqueFd>> childLogPair();

}  // namespace murl::server
