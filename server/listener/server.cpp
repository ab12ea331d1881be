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
#include "connection_processes.h"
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

// SIGINT, SIGTERM, SIGHUP and SIGCHLD come to the loop through a pipe,
// whose reading end this is.
Result<UniqueFd> catchSignals(UniqueFd& writeEnd) {
  int sigFds[2];
  if (::pipe2(sigFds, O_CLOEXEC | O_NONBLOCK) != 0) return errorf("pipe: %s", std::strerror(errno));
  UniqueFd sigRead(sigFds[0]);
  writeEnd = UniqueFd(sigFds[1]);
  gSignalPipe = writeEnd.get();
  gServerPid = ::getpid();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) (void)::sigaction(sig, &sa, nullptr);
  return sigRead;
}

// A failed notification of the service manager costs nothing but the log line.
void notify(const std::string& state) {
  if (Status s = notifyServiceManager(state); !s) {
    logEvent(LogPriority::Warning, "%s", s.error().message().c_str());
  }
}

// The listening sockets: the shell server's, and the knock server's unless
// the server takes no knocks.
struct Listeners {
  std::optional<Listener> knock;
  std::optional<Listener> shell;
};

Result<Listeners> bindListeners(const ServerOptions& o) {
  Listeners l;
  if (!o.noKnock) {
    auto knock = Listener::bind(o.knockListen);
    if (!knock) return knock.error().wrap("knock server");
    l.knock.emplace(std::move(*knock));
  }
  auto shell = Listener::bind(o.shellListen);
  if (!shell) return shell.error().wrap("shell server");
  l.shell.emplace(std::move(*shell));
  return l;
}

void announce(const Listeners& l, const ServerOptions& o) {
  const std::string knock = l.knock ? l.knock->address() : std::string("off");
  if (l.knock) logEvent("knock server listening on %s", knock.c_str());
  logEvent("shell server listening on %s%s", l.shell->address().c_str(),
           o.noKnock ? " (no knock required)" : "");
  if (::geteuid() != 0) logEvent("%s", kSandboxSkippedAsNonRoot);
  logEvent("ready: knock=%s shell=%s", knock.c_str(), l.shell->address().c_str());
  // Under systemd (Type=notify) units ordered after this one start now, and
  // not before: both listeners are bound.
  notify("READY=1\nSTATUS=knock " + knock + ", shell " + l.shell->address());
}

// The signals that came: SIGHUP reloads, SIGCHLD reaps, the others stop.
// True: stop.
bool takeSignals(int sigRead, ServerContext& ctx, ConnectionProcesses& processes) {
  char sig = 0;
  bool stop = false;
  while (::read(sigRead, &sig, 1) == 1) {
    if (sig == SIGHUP) {
      notify(reloadingState());
      reload(ctx);
      processes.replaceSpareMonitor();
      notify("READY=1");
    } else if (sig == SIGCHLD) {
      processes.reap();
    } else {
      stop = true;
    }
  }
  return stop;
}

void acceptFrom(Listener& l, bool isShell, ConnectionProcesses& processes) {
  auto fd = l.accept();
  if (fd) {
    processes.start(std::move(*fd), isShell);
  } else if (!fd.error().is(ErrorKind::Timeout)) {
    // Out of descriptors and the like: say so, and let the condition pass.
    logEvent("accept: %s", fd.error().message().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int timeoutUntil(std::optional<std::chrono::steady_clock::time_point> at,
                 std::chrono::steady_clock::time_point now) {
  if (!at) return -1;
  return static_cast<int>(
      std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*at - now).count()));
}

}  // namespace

Status runServer(ServerContext& ctx) {
  UniqueFd sigWrite;
  auto sigRead = catchSignals(sigWrite);
  if (!sigRead) return sigRead.error();
  // The processes a dead monitor leaves (its network process, killed by
  // the parent-death signal) come here to be reaped, wherever the server
  // runs: not every init reaps orphans.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  setProcessTitle("listener", "murl-server");
  auto listeners = bindListeners(ctx.options);
  if (!listeners) return listeners.error();
  announce(*listeners, ctx.options);

  // Every connection is served by processes of its own; this one only
  // accepts, keeps the knock windows and the counts, and reloads.
  ConnectionProcesses processes(ctx, listeners->knock.has_value());
  processes.refill();
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    fds.assign({{sigRead->get(), POLLIN, 0},
                {listeners->shell->fd(), POLLIN, 0},
                {listeners->knock ? listeners->knock->fd() : -1, POLLIN, 0}});
    const auto wakeAt = processes.watch(fds, now);
    if (::poll(fds.data(), fds.size(), timeoutUntil(wakeAt, now)) < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: %s", std::strerror(errno));
    }
    processes.refillIfDue();
    // Knocks and logs first: reaping below may end the processes they
    // point at.
    processes.serve(fds, 3);
    if (fds[0].revents != 0 && takeSignals(sigRead->get(), ctx, processes)) break;
    if (fds[1].revents != 0) acceptFrom(*listeners->shell, true, processes);
    if (fds[2].revents != 0) acceptFrom(*listeners->knock, false, processes);
  }

  notify("STOPPING=1");
  // New connections go to the next listener from now on; the sessions go on
  // in their own processes unless this one is to end them.
  listeners->shell.reset();
  listeners->knock.reset();
  processes.stop();
  return {};
}

namespace {

// --check-config: every problem and warning of the settings, and no start.
int checkConfigOnly(const ParsedOptions& parsed) {
  const ConfigReport report = checkConfiguration(parsed);
  for (const std::string& p : report.problems) std::printf("%s\n", p.c_str());
  for (const std::string& w : report.warnings) std::printf("warning: %s\n", w.c_str());
  if (!report.problems.empty()) return 1;
  std::printf("configuration OK\n");
  return 0;
}

// The users served at start-up. Derived credentials are also kept in
// `derivedUsers`, which a reload serves again; enrolments are read again.
Result<std::shared_ptr<const Served>> loadServed(const ServerOptions& o,
                                                 std::optional<UserTable>& derivedUsers) {
  const bool enrolled = !o.enrolmentDir.empty();
  auto users = enrolled ? loadEnrolledUsers(o) : deriveUsers(o);
  if (!users) return users.error();
  auto served = makeServed(o, *users);
  if (!served) return served.error();
  if (!enrolled) derivedUsers.emplace(std::move(*users));
  return served;
}

}  // namespace

int serverMain(std::span<const std::string_view> args,
               std::span<const ResourceLimit> startupLimits) {
  ParsedOptions parsed = collectServerOptions(args);
  if (parsed.options.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (parsed.options.checkConfig) return checkConfigOnly(parsed);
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
  // The users' credentials end up in the context alone, so that a session's
  // monitor (a fork of this process) that wipes the context's copy of the
  // other users' credentials holds no other.
  std::optional<UserTable> derivedUsers;
  auto served = loadServed(*options, derivedUsers);
  if (!served) {
    logEvent(LogPriority::Error, "fatal: %s", served.error().message().c_str());
    return 1;
  }

  const auto knockWindow = options->knockWindow;
  ShellCommand shellCommand = buildShellCommand(*options, startupLimits);
  ServerContext ctx{.options = std::move(*options),
                    .gate = KnockGate(knockWindow),
                    .loginPassword = std::move(*password),
                    .shellCommand = std::move(shellCommand)};
  ctx.served.replace(std::move(*served));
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
