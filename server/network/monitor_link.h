// The network process's side of its monitor's request socket: one request
// at a time, each answered before the next.
#pragma once

#include <chrono>
#include <optional>

#include "privsep_ipc.h"
#include "util/error.h"

namespace murl::server {

// How long the monitor may take to answer; it answers at once but for a
// shell that is being hung up, which takes at most a few seconds.
inline constexpr auto kMonitorWait = std::chrono::seconds(10);

class MonitorLink {
 public:
  explicit MonitorLink(int fd) : m_fd(fd) {}

  // The answer to `w` (with `fd` beside it unless -1): the expected type, or
  // an error (a refusal's text).
  Result<privsep::Message> ask(const privsep::Writer& w, privsep::Type expected, int fd = -1);

  // A request whose answer (of the expected type) is taken later, with
  // answer(): for a question the session's loop must not wait on. An ask()
  // before then takes that answer first.
  Status post(const privsep::Writer& w, privsep::Type expected);
  // The answer to the posted request; it is there at once when the socket
  // is readable.
  Result<privsep::Message> answer();
  bool awaitingAnswer() const { return m_posted.has_value(); }

  int fd() const { return m_fd; }

 private:
  Result<privsep::Message> receive(privsep::Type expected);

  const int m_fd;
  std::optional<privsep::Type> m_posted;  // the answer a posted request waits for
};

}  // namespace murl::server
