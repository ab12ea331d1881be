// The processes the listener starts for connections: one of each kind
// started ahead and waiting (a session's monitor, a knock's process), and
// one per connection being served, each holding its place in the
// connection limits until it ends.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "privsep_ipc.h"
#include "server_context.h"
#include "util/error.h"
#include "util/fd.h"

namespace murl::server {

// A process started ahead of its connection: it waits on `socket` for it.
// One of each kind is kept ready, so that a client does not wait for a
// process to start (an exec, the cryptographic library's set-up, the
// sandbox) and only the hand-over stands between accept and service.
struct Spare {
  pid_t pid = -1;
  UniqueFd socket;
  ChildLog log;  // a knock process's lines
};

// A process the listener started for one connection: a session's monitor
// or a knock's process.
struct ConnectionProcess {
  bool isShell = false;
  std::string peer;
  UniqueFd knockSocket;   // a knock's: its questions to the listener
  bool holdsSlot = true;  // counted in the connection limits
  ChildLog log;           // a knock's: its log lines
};

class ConnectionProcesses {
 public:
  using Clock = std::chrono::steady_clock;

  // `takesKnocks`: whether knock processes are started at all.
  ConnectionProcesses(ServerContext& ctx, bool takesKnocks) : m_ctx(ctx), m_knocks(takesKnocks) {}

  // Starts the waiting processes that are missing.
  void refill();
  // Refills once the delay after a hand-over has passed.
  void refillIfDue();
  // The waiting monitor holds the settings and users it was forked with:
  // after a reload a new one takes the reloaded ones.
  void replaceSpareMonitor();
  // An accepted connection goes to the waiting process of its kind, if the
  // connection limits have room for it.
  void start(UniqueFd fd, bool isShell);
  // The processes that have ended give their slots back.
  void reap();

  // Adds the sockets of knocks and of log lines to `fds`; the moment the
  // loop must wake without them (a refill, a log to read again), if any.
  std::optional<Clock::time_point> watch(std::vector<pollfd>& fds, Clock::time_point now);
  // Answers the knocks and relays the logs that `watch` added from index
  // `first` on, after poll.
  void serve(const std::vector<pollfd>& fds, size_t first);

  // The listener stops: the waiting processes and the knocks end at once;
  // the sessions too when the settings say so (StopSessions), given a
  // moment to hang up their shells, otherwise they go on.
  void stop();

 private:
  Status prepare(bool isShell);
  Result<Spare> handOver(bool isShell, const privsep::Writer& message, int fd);
  bool admit(bool isShell, const std::string& peer, int fd);
  void releaseSlot(ConnectionProcess& p);
  void answerKnock(ConnectionProcess& p);
  void reaped(pid_t pid, int status, Clock::time_point drainBy);

  ServerContext& m_ctx;
  bool m_knocks;
  std::map<pid_t, ConnectionProcess> m_processes;
  std::optional<Spare> m_spareMonitor;
  std::optional<Spare> m_spareKnock;
  std::optional<Clock::time_point> m_refillAt;
  // What `watch` added, by index from its first: knock sockets, then logs.
  std::vector<ConnectionProcess*> m_knockOf;
  std::vector<ChildLog*> m_logOf;
};

}  // namespace murl::server
