#include "session_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "channel/net.h"
#include "crypto/crypto.h"
#include "event_log.h"
#include "monitor.h"
#include "network_settings.h"
#include "privsep_ipc.h"
#include "process_title.h"

namespace murl::server {
namespace {

using privsep::Type;
using privsep::Writer;

// How long a monitor that was told to stop waits for its network process
// to finish the session before it ends it.
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long a monitor waits for the last lines of a network process that
// has ended or been killed.
constexpr auto kLogDrainWait = std::chrono::seconds(1);

// The poll timeout until `at` (none: -1).
int timeoutUntil(std::optional<std::chrono::steady_clock::time_point> at) {
  if (!at) return -1;
  return static_cast<int>(std::max<int64_t>(
      0, std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now())
             .count()));
}

int gStopPipe = -1;

void onStopSignal(int) {
  const int saved = errno;
  const char c = 1;
  (void)!::write(gStopPipe, &c, 1);
  errno = saved;
}

// The earlier of two moments, either of which may be unset.
std::optional<std::chrono::steady_clock::time_point> earlier(
    std::optional<std::chrono::steady_clock::time_point> a,
    std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Writer shellState(const PtyShell& shell) {
  Writer w(Type::Status);
  const std::optional<int> status = shell.waitStatus();
  w.u8(status ? 1 : 0).u32(static_cast<uint32_t>(status.value_or(0)));
  return w;
}

}  // namespace

Writer refused(std::string_view why) {
  Writer w(Type::Refused);
  w.str(why);
  return w;
}

std::string remoteHost(const std::string& peer) {
  auto split = channel::splitHostPort(peer);
  return split ? split->first : peer;
}

Monitor::~Monitor() {
  if (m_child > 0) (void)::kill(m_child, SIGKILL);
  // What it wrote before its end is logged still.
  m_childLog.drain(std::chrono::steady_clock::now() + kLogDrainWait);
}

// The network process asks one thing at a time and reads each answer
// before it asks again, so an answer always has room. The socket does not
// block: a process that asks on and reads nothing (a compromised one) would
// otherwise have this process wait in a send for ever, answering nothing
// else and deaf to a stop; its connection ends instead.
void Monitor::takeRequests(UniqueFd requests) {
  m_requests = std::move(requests);
  const int flags = ::fcntl(m_requests.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(m_requests.get(), F_SETFL, flags | O_NONBLOCK);
}

Status Monitor::reply(const Writer& w, int fd) {
  Status s = privsep::send(m_requests.get(), w, fd);
  if (!s && !s.error().is(ErrorKind::EndOfStream)) {
    logEvent(LogPriority::Warning,
             "session of user %lld from %s: its network process reads no answers (%s): "
             "connection closed",
             userIndex(), from(), s.error().message().c_str());
  }
  return s;
}

bool Monitor::takeCandidates(const std::string& peer,
                             const std::optional<std::vector<int64_t>>& admitted) {
  m_peer = peer;
  {
    const std::shared_ptr<const Served> served = m_ctx.served.take();
    const std::set<int64_t> open =
        admitted ? std::set<int64_t>(admitted->begin(), admitted->end()) : std::set<int64_t>();
    m_candidates = served->users.filtered(
        [&](const UserCredentials& u) { return !admitted || open.count(u.userIndex) != 0; });
    m_options = served->options;
  }
  m_ctx.served.replace(nullptr);
  m_ctx.derivedUsers.reset();
  if (m_candidates.users().empty()) {
    logEvent(LogPriority::Warning, "shell connection from %s refused: no knock", from());
    return false;
  }
  return true;
}

Status Monitor::sendSetup() {
  return privsep::send(m_requests.get(), privsep::encodeSetup(networkSettings(m_options)));
}

Status Monitor::sendNonces() {
  auto nonces = privsep::freshOfferNonces();
  if (!nonces) return nonces.error();
  m_nonces = *nonces;
  return privsep::send(m_requests.get(), privsep::encodeNonces(m_nonces));
}

Status Monitor::start() {
  m_options = m_ctx.served.take()->options;
  auto requests = privsep::socketPair();
  if (!requests) return requests.error();
  auto notices = privsep::socketPair();
  if (!notices) return notices.error();
  auto log = childLogPair();
  if (!log) return log.error();
  const int passed[] = {requests->second.get(), notices->second.get(), log->second.get()};
  auto child = privsep::spawnProcess("--network-child", passed);
  if (!child) return child.error().wrap("cannot start a network process");
  m_child = *child;
  m_childLog = ChildLog(std::move(log->first), "network process " + std::to_string(m_child));
  takeRequests(std::move(requests->first));
  m_notices = std::move(notices->first);
  return sendSetup();
}

Result<privsep::Message> Monitor::awaitHandOver(int listener) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    pollfd fds[2] = {{listener, POLLIN, 0}, {m_childLog.pollFd(now), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeoutUntil(m_childLog.resumeAt()));
    if (r < 0 && errno != EINTR) return errorf("poll: %s", std::strerror(errno));
    if (r <= 0) continue;
    if (fds[1].revents != 0) m_childLog.relay();
    if (fds[0].revents != 0) return privsep::receive(listener, std::chrono::steady_clock::now());
  }
}

void Monitor::run(UniqueFd conn) {
  logEvent("shell connection from %s: network process %d", from(), static_cast<int>(m_child));
  // The network process alone has the connection from here on.
  Status s = privsep::send(m_requests.get(), privsep::encodeConnection(m_peer), conn.get());
  if (s) s = sendNonces();
  if (!s) {
    logEvent("shell connection from %s: %s", from(), s.error().message().c_str());
    return;
  }
  conn.reset();
  answer();
}

void Monitor::serve(UniqueFd requests, UniqueFd notices) {
  takeRequests(std::move(requests));
  m_notices = std::move(notices);
  Status s = sendSetup();
  if (s) s = sendNonces();
  if (!s) {
    logEvent("shell connection from %s: %s", from(), s.error().message().c_str());
    return;
  }
  answer();
}

// The next moment the loop must wake without a request: a child's log to
// read again, the end of a stop's grace, the login's deadline.
std::optional<Monitor::Clock::time_point> Monitor::wakeTime(std::optional<Clock::time_point> stopBy,
                                                            Clock::time_point loginBy) const {
  std::optional<Clock::time_point> wakeAt = earlier(m_childLog.resumeAt(), stopBy);
  return loggingIn() ? earlier(wakeAt, loginBy) : wakeAt;
}

// Told to stop (SIGTERM, SIGINT): the shell is hung up, and the network
// process sends what is left and ends the session as it ends any other,
// within the grace. False: there is no session to wait for.
bool Monitor::stop(int stopRead, std::optional<Clock::time_point>& stopBy) {
  char drained[16];
  while (::read(stopRead, drained, sizeof drained) > 0) {
  }
  if (stopBy) return true;
  if (m_user != nullptr) logEvent("session of user %lld from %s: stopping", userIndex(), from());
  stopBy = Clock::now() + kStopGrace;
  if (m_shell) m_shell->terminate();
  return m_shell != nullptr;
}

// One request of the network process. False: the connection ends.
bool Monitor::takeRequest() {
  auto m = privsep::receive(m_requests.get(), Clock::now());
  if (m) return handle(*m);
  if (m.error().is(ErrorKind::Timeout)) return true;
  if (!m.error().is(ErrorKind::EndOfStream)) {
    logEvent(LogPriority::Warning,
             "session of user %lld from %s: bad message from its network process: %s: "
             "connection closed",
             userIndex(), from(), m.error().message().c_str());
  }
  return false;
}

void Monitor::answer() {
  int stopFds[2];
  if (::pipe2(stopFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  UniqueFd stopRead(stopFds[0]);
  UniqueFd stopWrite(stopFds[1]);
  gStopPipe = stopWrite.get();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGTERM, &sa, nullptr);
  (void)::sigaction(SIGINT, &sa, nullptr);

  std::optional<Clock::time_point> stopBy;
  // The network process enforces the handshake's time-out; this one does
  // not rely on it. A process that has not logged its client in by twice
  // that time (one that was taken over, say) is ended, so that it cannot
  // hold a connection slot for ever.
  const auto loginBy = Clock::now() + 2 * m_options.handshakeTimeout;
  for (;;) {
    pollfd fds[4] = {{m_requests.get(), POLLIN, 0},
                     {m_claims.valid() ? m_claims.get() : -1, POLLIN, 0},
                     {stopRead.get(), POLLIN, 0},
                     {m_childLog.pollFd(Clock::now()), POLLIN, 0}};
    const int r = ::poll(fds, 4, timeoutUntil(wakeTime(stopBy, loginBy)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (loggingIn() && Clock::now() >= loginBy) {
      logEvent(LogPriority::Warning,
               "shell connection from %s: no login within %lld s: connection closed", from(),
               static_cast<long long>(2 * m_options.handshakeTimeout.count()));
      break;
    }
    // The network process did not finish in time.
    if (stopBy && Clock::now() >= *stopBy) break;
    if (fds[3].revents != 0) m_childLog.relay();
    if (fds[2].revents != 0 && !stop(stopRead.get(), stopBy)) break;
    if (fds[1].revents != 0) answerClaim();
    if (fds[0].revents != 0 && !takeRequest()) break;
  }
}

bool Monitor::handle(privsep::Message& m) {
  switch (m.type) {
    case Type::Identify:
      if (m_stage != Stage::Identify) break;
      return identify(m.body);
    case Type::Password:
      if (m_stage != Stage::Password) break;
      return password(m.body);
    case Type::StartShell:
      if (m_stage != Stage::LoggedIn || m_resumeId) break;
      return startShellFor(m.body);
    case Type::Claim:
      if (m_stage != Stage::LoggedIn || !m_resumeId) break;
      return claim(m);
    case Type::ShellStatus:
    case Type::Hangup:
      if (m_stage != Stage::Running) break;
      return shellRequest(m);
    default:
      logEvent(LogPriority::Warning,
               "session of user %lld from %s: network process sent %s (an unknown request): "
               "connection closed",
               userIndex(), from(), privsep::typeName(m.type));
      return false;
  }
  logEvent(LogPriority::Warning,
           "session of user %lld from %s: network process sent %s out of order: connection closed",
           userIndex(), from(), privsep::typeName(m.type));
  return false;
}

// SHELL_STATUS and HANGUP: the shell's state, after hanging it up for the latter.
bool Monitor::shellRequest(privsep::Message& m) {
  if (Status s = privsep::expectEmpty(m.body); !s) {
    logEvent(LogPriority::Warning,
             "session of user %lld from %s: network process sent %s with %s: connection closed",
             userIndex(), from(), privsep::typeName(m.type), s.error().message().c_str());
    return false;
  }
  if (m.type == Type::Hangup) {
    m_shell->terminate();
  } else {
    (void)m_shell->reapIfExited();
  }
  return reply(shellState(*m_shell)).ok();
}

std::string resumeSocketName(const channel::ResumeId& id) {
  std::string name(1, '\0');
  name += "murl-server/resume/";
  name += crypto::hexLower(id);
  return name;
}

void serveNetworkProcess(const MonitorContext& ctx, const std::string& peer,
                         const std::optional<std::vector<int64_t>>& admitted, UniqueFd requests,
                         UniqueFd notices) {
  Monitor monitor(ctx);
  if (monitor.takeCandidates(peer, admitted)) {
    monitor.serve(std::move(requests), std::move(notices));
  }
}

namespace {

// The listener's HAND_OVER, once it comes: the connection is beside it.
Result<privsep::HandOver> handOverOf(const Result<privsep::Message>& m) {
  if (!m || m->type != Type::HandOver || !m->fd.valid()) return Error("no connection");
  return privsep::parseHandOver(m->body);
}

// The network process ends with its connection; wait for it, and say so
// when it did not end on its own.
void reapNetworkProcess(const std::string& peer) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(-1, &status, 0)) > 0 || (r < 0 && errno == EINTR)) {
    if (r > 0 && WIFSIGNALED(status)) {
      logEvent(LogPriority::Warning,
               "network process %d of the connection from %s ended by signal %d",
               static_cast<int>(r), peer.c_str(), WTERMSIG(status));
    }
  }
}

}  // namespace

void runSessionMonitor(const MonitorContext& ctx, UniqueFd listener, bool stopSessions) {
  std::string peer;
  {
    Monitor monitor(ctx);
    if (Status s = monitor.start(); !s) {
      logEvent("session monitor: %s", s.error().message().c_str());
      ::_exit(1);
    }
    // Until the listener hands a connection over; a listener that goes, or
    // that replaces this monitor, ends it (and its network process).
    auto m = monitor.awaitHandOver(listener.get());
    Result<privsep::HandOver> handOver = handOverOf(m);
    listener.reset();
    if (handOver) {
      // The session ends with the listener only when that was asked for.
      (void)::prctl(PR_SET_PDEATHSIG, stopSessions ? SIGTERM : 0);
      peer = handOver->peer;
      setProcessTitle("session from " + peer, "murl-session");
      if (monitor.takeCandidates(peer, handOver->admitted)) monitor.run(std::move(m->fd));
    }
    // The shell is hung up and the login closed (PAM, the terminal's
    // owner) as the monitor goes.
  }
  reapNetworkProcess(peer);
  ::_exit(0);
}

}  // namespace murl::server
