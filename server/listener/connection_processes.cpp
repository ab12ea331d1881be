#include "connection_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "knock_service.h"
#include "listener.h"
#include "network_settings.h"
#include "process_title.h"
#include "session_monitor.h"

namespace murl::server {
namespace {

// How long a shutdown waits for the sessions to hang up their shells.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long after a hand-over the next waiting process starts: not while
// the client that was just served is still setting up its session (and a
// knocking client is about to connect), which would compete with it for
// the processor.
constexpr auto kRefillDelay = std::chrono::milliseconds(250);

std::string describeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return "by signal " + std::to_string(WTERMSIG(status));
  return "with status " + std::to_string(WEXITSTATUS(status));
}

// A session's monitor, in a process of its own that starts with this one's
// memory and nothing open but its socket to this process.
Result<Spare> forkSessionMonitor(ServerContext& ctx) {
  auto pair = privsep::socketPair();
  if (!pair) return pair.error();
  const pid_t listener = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid < 0) return errorf("fork: %s", std::strerror(errno));
    return Spare{pid, std::move(pair->first), ChildLog()};
  }
  (void)::signal(SIGHUP, SIG_IGN);  // a reload is the listener's
  (void)::signal(SIGCHLD, SIG_DFL);
  (void)::signal(SIGTERM, SIG_DFL);
  (void)::signal(SIGINT, SIG_DFL);
  // Until it has a session it ends with the listener, however the listener
  // ends; then only with --stop-sessions.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != listener) ::_exit(0);
  // What ps shows while it waits; "session ..." once it has a connection.
  setProcessTitle("spare", "murl-spare");
  const int kept = ::fcntl(pair->second.get(), F_DUPFD_CLOEXEC, 3);
  if (kept < 0) ::_exit(1);
  const int fd = ::dup3(kept, 3, O_CLOEXEC) == 3 ? 3 : -1;
  if (fd < 0) ::_exit(1);
  (void)::close_range(4, ~0U, 0);
  (void)pair->first.release();  // closed above, by number
  (void)pair->second.release();
  runSessionMonitor(ctx.forMonitor(), UniqueFd(fd), ctx.options.stopSessions);
}

// A knock's process, sandboxed and given its settings ahead of the knock.
Result<Spare> startKnockProcess(const ServerContext& ctx) {
  auto pair = privsep::socketPair();
  if (!pair) return pair.error();
  auto log = childLogPair();
  if (!log) return log.error();
  const int passed[] = {pair->second.get(), log->second.get()};
  auto pid = privsep::spawnProcess("--knock-child", passed);
  if (!pid) return pid.error();
  Spare spare{*pid, std::move(pair->first),
              ChildLog(std::move(log->first), "knock process " + std::to_string(*pid))};
  if (Status s = privsep::send(
          spare.socket.get(),
          privsep::encodeSetup(networkSettings(ctx.options), privsep::Type::KnockSetup));
      !s) {
    (void)::kill(spare.pid, SIGKILL);  // reaped as any other
    return s.error();
  }
  return spare;
}

}  // namespace

Status ConnectionProcesses::prepare(bool isShell) {
  std::optional<Spare>& spare = isShell ? m_spareMonitor : m_spareKnock;
  if (spare) return {};
  auto s = isShell ? forkSessionMonitor(m_ctx) : startKnockProcess(m_ctx);
  if (!s) return s.error();
  spare.emplace(std::move(*s));
  return {};
}

void ConnectionProcesses::refill() {
  m_refillAt.reset();
  for (const bool isShell : {true, false}) {
    if (!isShell && !m_knocks) continue;
    if (Status s = prepare(isShell); !s) {
      logEvent(LogPriority::Warning, "cannot start a %s process ahead of its connection: %s",
               isShell ? "session" : "knock", s.error().message().c_str());
    }
  }
}

void ConnectionProcesses::refillIfDue() {
  if (m_refillAt && Clock::now() >= *m_refillAt) refill();
}

void ConnectionProcesses::replaceSpareMonitor() {
  if (m_spareMonitor) (void)::kill(m_spareMonitor->pid, SIGKILL);
  m_spareMonitor.reset();
  refill();
}

// The connection goes to the process waiting for it (a fresh one when
// none waits, or the one that did has gone); the next one starts soon.
Result<Spare> ConnectionProcesses::handOver(bool isShell, const privsep::Writer& message, int fd) {
  std::optional<Spare>& spare = isShell ? m_spareMonitor : m_spareKnock;
  Error failed("no process to hand the connection to");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Status s = prepare(isShell); !s) return s.error();
    Spare taken = std::move(*spare);
    spare.reset();
    Status sent = privsep::send(taken.socket.get(), message, fd);
    if (sent) {
      m_refillAt = Clock::now() + kRefillDelay;
      return taken;
    }
    failed = sent.error();
    (void)::kill(taken.pid, SIGKILL);  // reaped as any other
  }
  return failed;
}

// Whether the connection limits have room for one more connection of its
// kind from `peer`; if so its address slot is taken.
bool ConnectionProcesses::admit(bool isShell, const std::string& peer, int fd) {
  const int64_t active = (isShell ? m_ctx.activeSessions : m_ctx.activeKnocks).load();
  AddressSlots& slots = isShell ? m_ctx.sessionSlots : m_ctx.knockSlots;
  const int64_t cap = isShell ? m_ctx.options.maxSessions : kMaxKnockConnections;
  const int64_t perAddress =
      isShell ? m_ctx.options.maxSessionsPerAddress : m_ctx.options.maxKnocksPerAddress;
  const auto refuse = [&](int64_t open, const char* where) {
    logEvent(LogPriority::Warning, "%s connection from %s refused: %lld connections open%s",
             isShell ? "shell" : "knock", peer.c_str(), static_cast<long long>(open), where);
    // A knocking client waits for a verdict line, so it is told why. The
    // line fits the fresh socket's send buffer; never wait for it here.
    if (!isShell) {
      (void)::send(fd, kKnockBusy.data(), kKnockBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return false;
  };  // the connection closes when the caller lets it go
  if (active >= cap) return refuse(cap, "");
  if (!slots.tryTake(peer, perAddress)) return refuse(perAddress, " from this address");
  return true;
}

void ConnectionProcesses::start(UniqueFd fd, bool isShell) {
  const std::string peer = peerAddress(fd.get());
  if (!admit(isShell, peer, fd.get())) return;
  AddressSlots& slots = isShell ? m_ctx.sessionSlots : m_ctx.knockSlots;
  Result<Spare> taken = Error("not started");
  if (isShell) {
    logEvent("shell connection from %s", peer.c_str());
    // Only the users whose knock window is open for the address may be
    // served; without one the connection ends here.
    auto admitted = admittedUsers(m_ctx, peer);
    if (admitted && admitted->empty()) {
      slots.release(peer);
      logEvent(LogPriority::Warning, "shell connection from %s refused: no knock", peer.c_str());
      return;
    }
    taken = handOver(true, privsep::encodeHandOver({peer, std::move(admitted)}), fd.get());
  } else {
    taken = handOver(false, privsep::encodeConnection(peer), fd.get());
  }
  if (!taken) {
    slots.release(peer);
    logEvent("cannot start a process for %s from %s: %s",
             isShell ? "a shell connection" : "a knock", peer.c_str(),
             taken.error().message().c_str());
    return;
  }
  ConnectionProcess p{isShell, peer, UniqueFd(), true, ChildLog()};
  // A knock's process asks the listener to check the knock on this socket.
  if (!isShell) {
    p.knockSocket = std::move(taken->socket);
    p.log = std::move(taken->log);
  }
  (isShell ? m_ctx.activeSessions : m_ctx.activeKnocks).fetch_add(1);
  m_processes.emplace(taken->pid, std::move(p));
}

// A connection's place in the limits, given back when its process ends, or
// for a knock as soon as it has its verdict.
void ConnectionProcesses::releaseSlot(ConnectionProcess& p) {
  if (!p.holdsSlot) return;
  p.holdsSlot = false;
  (p.isShell ? m_ctx.sessionSlots : m_ctx.knockSlots).release(p.peer);
  (p.isShell ? m_ctx.activeSessions : m_ctx.activeKnocks).fetch_sub(1);
}

// A knock's process has read and checked the form of the knock: the
// listener, which holds the knock hashes, checks the knock itself and opens
// the knock window. The process only hears the verdict, and its socket is
// closed with it.
void ConnectionProcesses::answerKnock(ConnectionProcess& p) {
  const std::shared_ptr<const Served> served = m_ctx.served.take();
  // The knock is over but for the line its process writes and its exit:
  // its slot is free before the client has the verdict, so that a client
  // knocking again right away is not turned away.
  answerKnockProcess(p.knockSocket, p.peer, served->users, m_ctx.gate, [&] { releaseSlot(p); });
}

void ConnectionProcesses::reap() {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    // The lines a process wrote before its end are all there to read.
    reaped(pid, status, Clock::now() + std::chrono::milliseconds(100));
  }
}

void ConnectionProcesses::reaped(pid_t pid, int status, Clock::time_point drainBy) {
  for (std::optional<Spare>* spare : {&m_spareMonitor, &m_spareKnock}) {
    if (!*spare || (*spare)->pid != pid) continue;
    (*spare)->log.drain(drainBy);
    // Started again at the next connection, not in a loop here.
    spare->reset();
    logEvent(LogPriority::Warning, "process %d, waiting for a connection, ended %s",
             static_cast<int>(pid), describeWaitStatus(status).c_str());
  }
  auto it = m_processes.find(pid);
  if (it == m_processes.end()) return;
  const bool isShell = it->second.isShell;
  it->second.log.drain(drainBy);
  releaseSlot(it->second);
  if (WIFSIGNALED(status)) {
    logEvent(LogPriority::Warning, "%s process %d for %s ended by signal %d",
             isShell ? "session" : "knock", static_cast<int>(pid), it->second.peer.c_str(),
             WTERMSIG(status));
  }
  m_processes.erase(it);
}

std::optional<ConnectionProcesses::Clock::time_point> ConnectionProcesses::watch(
    std::vector<pollfd>& fds, Clock::time_point now) {
  m_knockOf.clear();
  m_logOf.clear();
  for (auto& [pid, p] : m_processes) {
    if (!p.knockSocket.valid()) continue;
    fds.push_back({p.knockSocket.get(), POLLIN, 0});
    m_knockOf.push_back(&p);
  }
  std::optional<Clock::time_point> wakeAt = m_refillAt;
  const auto watchLog = [&](ChildLog& log) {
    if (!log.open()) return;
    fds.push_back({log.pollFd(now), POLLIN, 0});
    m_logOf.push_back(&log);
    if (auto at = log.resumeAt(); at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
  };
  if (m_spareKnock) watchLog(m_spareKnock->log);
  for (auto& [pid, p] : m_processes) watchLog(p.log);
  return wakeAt;
}

void ConnectionProcesses::serve(const std::vector<pollfd>& fds, size_t first) {
  const size_t firstLog = first + m_knockOf.size();
  for (size_t i = first; i < firstLog; ++i) {
    if (fds[i].revents != 0) answerKnock(*m_knockOf[i - first]);
  }
  for (size_t i = firstLog; i < fds.size(); ++i) {
    if (fds[i].revents != 0) m_logOf[i - firstLog]->relay();
  }
}

void ConnectionProcesses::stop() {
  for (std::optional<Spare>* spare : {&m_spareMonitor, &m_spareKnock}) {
    if (*spare) (void)::kill((*spare)->pid, SIGKILL);
    spare->reset();
  }
  for (auto& [pid, p] : m_processes) {
    if (!p.isShell) (void)::kill(pid, SIGKILL);
  }
  if (!m_ctx.options.stopSessions) {
    logEvent("shutting down; %lld sessions go on",
             static_cast<long long>(m_ctx.activeSessions.load()));
    return;
  }
  logEvent("shutting down");
  for (auto& [pid, p] : m_processes) {
    if (p.isShell) (void)::kill(pid, SIGTERM);
  }
  const auto giveUp = Clock::now() + kShutdownGrace;
  while (!m_processes.empty() && Clock::now() < giveUp) {
    reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!m_processes.empty()) {
    logEvent("exiting with %lld sessions still closing",
             static_cast<long long>(m_ctx.activeSessions.load()));
  }
}

}  // namespace murl::server
