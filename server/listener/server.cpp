#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel/net.h"
#include "config_check.h"
#include "credential_source.h"
#include "crypto/crypto.h"
#include "enrolment_dir.h"
#include "event_log.h"
#include "knock.h"
#include "knock_service.h"
#include "listener.h"
#include "login_password.h"
#include "network_settings.h"
#include "privsep_ipc.h"
#include "process_title.h"
#include "sandbox.h"
#include "secret_input.h"
#include "service_notify.h"
#include "session_monitor.h"

extern char** environ;

namespace murl::server {
namespace {

// How long a shutdown waits for the sessions to hang up their shells.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long after a hand-over the next waiting process starts: not while
// the client that was just served is still setting up its session (and a
// knocking client is about to connect), which would compete with it for
// the processor.
constexpr auto kRefillDelay = std::chrono::milliseconds(250);

int gSignalPipe = -1;
pid_t gServerPid = 0;

// The signal number goes through the pipe: SIGHUP reloads, others stop.
void onSignal(int sig) {
  // A shell's process between fork and exec still has this handler and the
  // pipe: the hang-up of a session whose shell is only starting must not
  // reach the server as a reload. That process ends as it would by default.
  if (::getpid() != gServerPid) ::_exit(128 + sig);
  const int saved = errno;
  const char c = static_cast<char>(sig);
  (void)!::write(gSignalPipe, &c, 1);
  errno = saved;
}

std::string describeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return "by signal " + std::to_string(WTERMSIG(status));
  return "with status " + std::to_string(WEXITSTATUS(status));
}

// A process started ahead of its connection: it waits on `socket` for it.
// One of each kind is kept ready, so that a client does not wait for a
// process to start (an exec, the cryptographic library's set-up, the
// sandbox) and only the hand-over stands between accept and service.
struct Spare {
  pid_t pid = -1;
  UniqueFd socket;
  ChildLog log;  // a knock process's lines
};

// A session's monitor, in a process of its own that starts with this one's
// memory and nothing open but its socket to this process.
Result<Spare> forkSessionMonitor(ServerContext& ctx) {
  auto pair = privsep::socketPair();
  if (!pair) return pair.error();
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
  if (::getppid() != gServerPid) ::_exit(0);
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

// The enrolled users' credentials, from the enrolment files.
Result<UserTable> loadEnrolledUsers(const ServerOptions& o) {
  auto enrolments = loadEnrolmentDir(o.enrolmentDir, o.serverIndex);
  if (!enrolments) return enrolments.error();
  auto users = UserTable::fromEnrolments(std::move(*enrolments), o.serverIndex, o.users);
  if (!users) return users.error().wrap("enrolment directory " + o.enrolmentDir);
  return users;
}

// The users' credentials derived from the mnemonic, for demonstrations.
Result<UserTable> deriveUsers(const ServerOptions& o) {
  auto words = loadMnemonicWords(o);
  if (!words) return words.error();
  logEvent("deriving credentials of %zu users for server %07lld", o.users.size(),
           static_cast<long long>(o.serverIndex));
  auto users = UserTable::derive(*words, o.serverIndex, o.users);
  words->clear();
  return users;
}

// The set a connection is served with: `users` less those whose sessions
// would have no account (see accountsRequired), each named in the log.
Result<std::shared_ptr<const Served>> makeServed(ServerOptions o, const UserTable& users) {
  const bool required = accountsRequired(o, ::geteuid() == 0);
  // Logged at every load, not only when that user logs in.
  for (const std::string& line : unknownAccountMappings(o)) {
    logEvent(LogPriority::Warning, "%s: its users cannot log in", line.c_str());
  }
  auto served = std::make_shared<Served>();
  served->users = users.filtered([&](const UserCredentials& u) {
    if (!required || accountFor(o, u.userIndex) != nullptr) return true;
    logEvent("user %lld has no account mapping: not served", static_cast<long long>(u.userIndex));
    return false;
  });
  if (served->users.users().empty()) {
    return Error("no user to serve: no user index has an account mapping (User lines, --user)");
  }
  if (!o.enrolmentDir.empty()) {
    logEvent("serving %zu enrolled users for server %07lld", served->users.users().size(),
             static_cast<long long>(o.serverIndex));
  }
  served->options = std::move(o);
  return std::shared_ptr<const Served>(std::move(served));
}

}  // namespace

ShellCommand buildShellCommand(const ServerOptions& o,
                               std::span<const ResourceLimit> startupLimits) {
  ShellCommand c;
  if (!o.command.empty()) {
    c.argv = {"/bin/sh", "-c", o.command};
  } else if (!o.shell.empty()) {
    c.argv = {o.shell};
  } else {
    const char* shell = ::getenv("SHELL");
    c.argv = {shell != nullptr && shell[0] == '/' ? std::string(shell) : std::string("/bin/sh")};
  }

  // A login's view of the account the server runs as.
  const passwd* pw = ::getpwuid(::getuid());
  const auto valueOf = [&](std::string_view name) -> std::optional<std::string> {
    const char* v = ::getenv(std::string(name).c_str());
    if (v != nullptr && v[0] != '\0') return std::string(v);
    if (pw == nullptr) return std::nullopt;
    if (name == "HOME" && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
    if ((name == "USER" || name == "LOGNAME") && pw->pw_name != nullptr) return pw->pw_name;
    if (name == "SHELL" && pw->pw_shell != nullptr && pw->pw_shell[0] == '/') return pw->pw_shell;
    return std::nullopt;
  };
  const auto set = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) c.env.push_back(std::string(name) + "=" + *value);
  };
  for (const std::string_view name : {"HOME", "USER", "LOGNAME", "SHELL"}) set(name, valueOf(name));
  set("PATH", valueOf("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  // TERM is the one entry a session may replace with the client's terminal type.
  set("TERM", valueOf("TERM").value_or("xterm-256color"));
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LANG=") || entry.starts_with("LC_")) c.env.emplace_back(entry);
  }
  for (const std::string& name : o.passEnv) {
    const std::string prefix = name + "=";
    const bool listed = std::any_of(c.env.begin(), c.env.end(),
                                    [&](const std::string& e) { return e.starts_with(prefix); });
    if (const char* v = ::getenv(name.c_str()); v != nullptr && !listed) set(name, std::string(v));
  }
  c.workingDirectory = valueOf("HOME").value_or("/");
  c.limits.assign(startupLimits.begin(), startupLimits.end());
  return c;
}

// SIGHUP: the settings and the enrolment files are read again. A good set
// replaces the served users, their accounts and the connection limits for
// every connection from then on; connections already open keep what they
// started with. Settings that a running server cannot change are logged
// and keep their values. A set with any problem changes nothing.
void reload(ServerContext& ctx) {
  if (!ctx.rereadOptions) return;
  const ParsedOptions p = ctx.rereadOptions();
  if (!p.problems.empty()) {
    for (const Error& e : p.problems) {
      logEvent(LogPriority::Warning, "configuration not reloaded: %s", e.message().c_str());
    }
    return;
  }
  const std::shared_ptr<const Served> current = ctx.served.take();
  std::vector<std::string> restartOnly;
  ServerOptions next = reloadedOptions(current->options, p.options, restartOnly);
  Result<UserTable> users =
      ctx.derivedUsers ? Result<UserTable>(*ctx.derivedUsers) : loadEnrolledUsers(next);
  if (!users) {
    logEvent(LogPriority::Warning, "configuration not reloaded: %s",
             users.error().message().c_str());
    return;
  }
  auto served = makeServed(std::move(next), *users);
  if (!served) {
    logEvent(LogPriority::Warning, "configuration not reloaded: %s",
             served.error().message().c_str());
    return;
  }
  const ServerOptions& o = (*served)->options;
  ctx.options.maxSessions = o.maxSessions;
  ctx.options.maxSessionsPerAddress = o.maxSessionsPerAddress;
  ctx.options.maxKnocksPerAddress = o.maxKnocksPerAddress;
  ctx.options.stopSessions = o.stopSessions;
  const size_t userCount = (*served)->users.users().size();
  const size_t mappingCount = o.accounts.size();
  ctx.served.replace(std::move(*served));
  logEvent(
      "configuration reloaded: max-sessions=%lld max-sessions-per-address=%lld "
      "max-knocks-per-address=%lld; serving %zu users, %zu account mappings",
      static_cast<long long>(ctx.options.maxSessions),
      static_cast<long long>(ctx.options.maxSessionsPerAddress),
      static_cast<long long>(ctx.options.maxKnocksPerAddress), userCount, mappingCount);
  if (!restartOnly.empty()) {
    std::string names;
    for (const std::string& n : restartOnly) names += (names.empty() ? "" : ", ") + n;
    logEvent("changed settings that take effect only at the next start: %s", names.c_str());
  }
}

namespace {

// A process the listener started for one connection: a session's monitor
// or a knock's process.
struct ConnectionProcess {
  bool isShell = false;
  std::string peer;
  UniqueFd knockSocket;   // a knock's: its questions to the listener
  bool holdsSlot = true;  // counted in the connection limits
  ChildLog log;           // a knock's: its log lines
};

// A connection's place in the limits, given back when its process ends, or
// for a knock as soon as it has its verdict.
void releaseSlot(ServerContext& ctx, ConnectionProcess& p) {
  if (!p.holdsSlot) return;
  p.holdsSlot = false;
  (p.isShell ? ctx.sessionSlots : ctx.knockSlots).release(p.peer);
  (p.isShell ? ctx.activeSessions : ctx.activeKnocks).fetch_sub(1);
}

// A knock's process has read and checked the form of the knock: the
// listener, which holds the knock hashes, checks the knock itself and opens
// the knock window. The process only hears the verdict, and its socket is
// closed with it.
void answerKnock(ServerContext& ctx, ConnectionProcess& p) {
  const std::shared_ptr<const Served> served = ctx.served.take();
  // The knock is over but for the line its process writes and its exit:
  // its slot is free before the client has the verdict, so that a client
  // knocking again right away is not turned away.
  answerKnockProcess(p.knockSocket, p.peer, served->users, ctx.gate, [&] { releaseSlot(ctx, p); });
}

}  // namespace

Status runServer(ServerContext& ctx) {
  int sigFds[2];
  if (::pipe2(sigFds, O_CLOEXEC | O_NONBLOCK) != 0) return errorf("pipe: %s", std::strerror(errno));
  UniqueFd sigRead(sigFds[0]);
  UniqueFd sigWrite(sigFds[1]);
  gSignalPipe = sigWrite.get();
  gServerPid = ::getpid();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) (void)::sigaction(sig, &sa, nullptr);
  // The processes a dead monitor leaves (its network process, killed by
  // the parent-death signal) come here to be reaped, wherever the server
  // runs: not every init reaps orphans.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  setProcessTitle("listener", "murl-server");
  std::optional<Listener> knock;
  if (!ctx.options.noKnock) {
    auto l = Listener::bind(ctx.options.knockListen);
    if (!l) return l.error().wrap("knock server");
    knock.emplace(std::move(*l));
  }
  auto bound = Listener::bind(ctx.options.shellListen);
  if (!bound) return bound.error().wrap("shell server");
  std::optional<Listener> shellListener(std::move(*bound));

  if (knock) logEvent("knock server listening on %s", knock->address().c_str());
  logEvent("shell server listening on %s%s", shellListener->address().c_str(),
           ctx.options.noKnock ? " (no knock required)" : "");
  if (::geteuid() != 0) logEvent("%s", kSandboxSkippedAsNonRoot);
  logEvent("ready: knock=%s shell=%s", knock ? knock->address().c_str() : "off",
           shellListener->address().c_str());
  // Under systemd (Type=notify) units ordered after this one start now, and
  // not before: both listeners are bound. A failed notification costs
  // nothing but the log line.
  const auto notify = [](const std::string& state) {
    if (Status s = notifyServiceManager(state); !s) {
      logEvent(LogPriority::Warning, "%s", s.error().message().c_str());
    }
  };
  notify("READY=1\nSTATUS=knock " + (knock ? knock->address() : std::string("off")) + ", shell " +
         shellListener->address());

  // Every connection is served by processes of its own; this one only
  // accepts, keeps the knock windows and the counts, and reloads.
  std::map<pid_t, ConnectionProcess> processes;
  std::optional<Spare> spareMonitor;
  std::optional<Spare> spareKnock;
  const auto prepare = [&](bool isShell) -> Status {
    std::optional<Spare>& spare = isShell ? spareMonitor : spareKnock;
    if (spare) return {};
    auto s = isShell ? forkSessionMonitor(ctx) : startKnockProcess(ctx);
    if (!s) return s.error();
    spare.emplace(std::move(*s));
    return {};
  };
  std::optional<std::chrono::steady_clock::time_point> refillAt;
  const auto refill = [&] {
    refillAt.reset();
    for (const bool isShell : {true, false}) {
      if (!isShell && !knock) continue;
      if (Status s = prepare(isShell); !s) {
        logEvent(LogPriority::Warning, "cannot start a %s process ahead of its connection: %s",
                 isShell ? "session" : "knock", s.error().message().c_str());
      }
    }
  };
  // The connection goes to the process waiting for it (a fresh one when
  // none waits, or the one that did has gone); the next one starts soon.
  const auto handOver = [&](bool isShell, const privsep::Writer& message, int fd) -> Result<Spare> {
    std::optional<Spare>& spare = isShell ? spareMonitor : spareKnock;
    Error failed("no process to hand the connection to");
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (Status s = prepare(isShell); !s) return s.error();
      Spare taken = std::move(*spare);
      spare.reset();
      Status sent = privsep::send(taken.socket.get(), message, fd);
      if (sent) {
        refillAt = std::chrono::steady_clock::now() + kRefillDelay;
        return taken;
      }
      failed = sent.error();
      (void)::kill(taken.pid, SIGKILL);  // reaped as any other
    }
    return failed;
  };
  refill();
  const auto start = [&](UniqueFd fd, bool isShell) {
    std::atomic<int64_t>& active = isShell ? ctx.activeSessions : ctx.activeKnocks;
    AddressSlots& slots = isShell ? ctx.sessionSlots : ctx.knockSlots;
    const int64_t cap = isShell ? ctx.options.maxSessions : kMaxKnockConnections;
    const int64_t perAddress =
        isShell ? ctx.options.maxSessionsPerAddress : ctx.options.maxKnocksPerAddress;
    const char* kind = isShell ? "shell" : "knock";
    std::string peer = peerAddress(fd.get());
    const auto refuse = [&](int64_t open, const char* where) {
      logEvent(LogPriority::Warning, "%s connection from %s refused: %lld connections open%s", kind,
               peer.c_str(), static_cast<long long>(open), where);
      // A knocking client waits for a verdict line, so it is told why. The
      // line fits the fresh socket's send buffer; never wait for it here.
      if (!isShell) {
        (void)::send(fd.get(), kKnockBusy.data(), kKnockBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    };  // the connection closes when fd goes out of scope
    if (active.load() >= cap) {
      refuse(cap, "");
      return;
    }
    if (!slots.tryTake(peer, perAddress)) {
      refuse(perAddress, " from this address");
      return;
    }
    Result<Spare> taken = Error("not started");
    if (isShell) {
      logEvent("shell connection from %s", peer.c_str());
      // Only the users whose knock window is open for the address may be
      // served; without one the connection ends here.
      auto admitted = admittedUsers(ctx, peer);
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
    active.fetch_add(1);
    processes.emplace(taken->pid, std::move(p));
  };
  // The processes that have ended give their slots back.
  const auto reap = [&] {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      // The lines a process wrote before its end are all there to read.
      const auto drainBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      for (std::optional<Spare>* spare : {&spareMonitor, &spareKnock}) {
        if (!*spare || (*spare)->pid != pid) continue;
        (*spare)->log.drain(drainBy);
        // Started again at the next connection, not in a loop here.
        spare->reset();
        logEvent(LogPriority::Warning, "process %d, waiting for a connection, ended %s",
                 static_cast<int>(pid), describeWaitStatus(status).c_str());
      }
      auto it = processes.find(pid);
      if (it == processes.end()) continue;
      const bool isShell = it->second.isShell;
      it->second.log.drain(drainBy);
      releaseSlot(ctx, it->second);
      if (WIFSIGNALED(status)) {
        logEvent(LogPriority::Warning, "%s process %d for %s ended by signal %d",
                 isShell ? "session" : "knock", static_cast<int>(pid), it->second.peer.c_str(),
                 WTERMSIG(status));
      }
      processes.erase(it);
    }
  };

  std::vector<pollfd> fds;
  std::vector<ConnectionProcess*> knockOf;
  std::vector<ChildLog*> logOf;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    fds.assign({{sigRead.get(), POLLIN, 0},
                {shellListener->fd(), POLLIN, 0},
                {knock ? knock->fd() : -1, POLLIN, 0}});
    knockOf.clear();
    logOf.clear();
    for (auto& [pid, p] : processes) {
      if (!p.knockSocket.valid()) continue;
      fds.push_back({p.knockSocket.get(), POLLIN, 0});
      knockOf.push_back(&p);
    }
    const size_t firstLog = fds.size();
    std::optional<std::chrono::steady_clock::time_point> wakeAt = refillAt;
    const auto watchLog = [&](ChildLog& log) {
      if (!log.open()) return;
      fds.push_back({log.pollFd(now), POLLIN, 0});
      logOf.push_back(&log);
      if (auto at = log.resumeAt(); at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
    };
    if (spareKnock) watchLog(spareKnock->log);
    for (auto& [pid, p] : processes) watchLog(p.log);
    int timeout = -1;
    if (wakeAt) {
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: %s", std::strerror(errno));
    }
    if (refillAt && std::chrono::steady_clock::now() >= *refillAt) refill();
    // Knocks and logs first: reaping below may end the processes they
    // point at.
    for (size_t i = 3; i < firstLog; ++i) {
      if (fds[i].revents != 0) answerKnock(ctx, *knockOf[i - 3]);
    }
    for (size_t i = firstLog; i < fds.size(); ++i) {
      if (fds[i].revents != 0) logOf[i - firstLog]->relay();
    }
    if (fds[0].revents != 0) {
      char sig = 0;
      bool stop = false;
      while (::read(sigRead.get(), &sig, 1) == 1) {
        if (sig == SIGHUP) {
          notify(reloadingState());
          reload(ctx);
          // The waiting monitor holds the settings and users it was forked
          // with: a new one takes the reloaded ones.
          if (spareMonitor) (void)::kill(spareMonitor->pid, SIGKILL);
          spareMonitor.reset();
          refill();
          notify("READY=1");
        } else if (sig == SIGCHLD) {
          reap();
        } else {
          stop = true;
        }
      }
      if (stop) break;
    }
    for (int i = 1; i <= 2; ++i) {
      if (fds[static_cast<size_t>(i)].revents == 0) continue;
      Listener& l = i == 1 ? *shellListener : *knock;
      auto fd = l.accept();
      if (fd) {
        start(std::move(*fd), i == 1);
      } else if (!fd.error().is(ErrorKind::Timeout)) {
        // Out of descriptors and the like: say so, and let the condition pass.
        logEvent("accept: %s", fd.error().message().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  notify("STOPPING=1");
  // New connections go to the next listener from now on; the sessions go on
  // in their own processes unless this one is to end them.
  shellListener.reset();
  knock.reset();
  for (std::optional<Spare>* spare : {&spareMonitor, &spareKnock}) {
    if (*spare) (void)::kill((*spare)->pid, SIGKILL);
    spare->reset();
  }
  for (auto& [pid, p] : processes) {
    if (!p.isShell) (void)::kill(pid, SIGKILL);
  }
  if (!ctx.options.stopSessions) {
    logEvent("shutting down; %lld sessions go on",
             static_cast<long long>(ctx.activeSessions.load()));
    return {};
  }
  logEvent("shutting down");
  for (auto& [pid, p] : processes) {
    if (p.isShell) (void)::kill(pid, SIGTERM);
  }
  const auto giveUp = std::chrono::steady_clock::now() + kShutdownGrace;
  while (!processes.empty() && std::chrono::steady_clock::now() < giveUp) {
    reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!processes.empty()) {
    logEvent("exiting with %lld sessions still closing",
             static_cast<long long>(ctx.activeSessions.load()));
  }
  return {};
}

int serverMain(std::span<const std::string_view> args,
               std::span<const ResourceLimit> startupLimits) {
  ParsedOptions parsed = collectServerOptions(args);
  if (parsed.options.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (parsed.options.checkConfig) {
    const ConfigReport report = checkConfiguration(parsed);
    for (const std::string& p : report.problems) std::printf("%s\n", p.c_str());
    for (const std::string& w : report.warnings) std::printf("warning: %s\n", w.c_str());
    if (!report.problems.empty()) return 1;
    std::printf("configuration OK\n");
    return 0;
  }
  if (!parsed.problems.empty()) {
    std::fprintf(stderr, "murl-server: %s\nTry murl-server --help.\n",
                 parsed.problems.front().message().c_str());
    return 2;
  }
  std::optional<ServerOptions> options(std::move(parsed.options));
  // The sandboxed children switch to this account only when the server
  // runs as root; without it every connection would fail.
  if (::geteuid() == 0) {
    if (Status s = checkPrivsepAccount(options->privsepUser); !s) {
      logEvent(LogPriority::Error, "fatal: %s (PrivsepUser, --privsep-user)",
               s.error().message().c_str());
      return 1;
    }
  }

  auto password = takeLoginPassword(*options);
  if (!password) {
    logEvent(LogPriority::Error, "fatal: %s", password.error().message().c_str());
    return 1;
  }
  const bool enrolled = !options->enrolmentDir.empty();
  // The users' credentials end up in the context alone, so that a session's
  // monitor (a fork of this process) that wipes the context's copy of the
  // other users' credentials holds no other.
  std::shared_ptr<const Served> served;
  std::optional<UserTable> derivedUsers;
  {
    auto users = enrolled ? loadEnrolledUsers(*options) : deriveUsers(*options);
    if (!users) {
      logEvent(LogPriority::Error, "fatal: %s", users.error().message().c_str());
      return 1;
    }
    auto made = makeServed(*options, *users);
    if (!made) {
      logEvent(LogPriority::Error, "fatal: %s", made.error().message().c_str());
      return 1;
    }
    served = std::move(*made);
    // A reload serves the derived credentials again; enrolments are read again.
    if (!enrolled) derivedUsers.emplace(std::move(*users));
  }

  const auto knockWindow = options->knockWindow;
  ShellCommand shellCommand = buildShellCommand(*options, startupLimits);
  ServerContext ctx{.options = std::move(*options),
                    .gate = KnockGate(knockWindow),
                    .loginPassword = std::move(*password),
                    .shellCommand = std::move(shellCommand)};
  ctx.served.replace(std::move(served));
  ctx.derivedUsers = std::move(derivedUsers);
  ctx.rereadOptions = [saved = std::vector<std::string>(args.begin(), args.end())] {
    const std::vector<std::string_view> views(saved.begin(), saved.end());
    return collectServerOptions(views);
  };

  if (Status s = runServer(ctx); !s) {
    logEvent(LogPriority::Error, "fatal: %s", s.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace murl::server
