#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "knock_service.h"
#include "listener.h"
#include "login_password.h"
#include "secret_input.h"
#include "shell_service.h"

extern char** environ;

namespace murl::server {
namespace {

// Knock exchanges are short; this only stops a flood from using up threads.
constexpr int64_t kMaxKnockConnections = 64;
// How long a shutdown waits for the sessions to hang up their shells.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

int gSignalPipe = -1;

// The signal number goes through the pipe: SIGHUP reloads, others stop.
void onSignal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  (void)!::write(gSignalPipe, &c, 1);
  errno = saved;
}

// The open connections, so that a shutdown can end them.
class ConnRegistry {
 public:
  void add(channel::Conn* c) {
    std::lock_guard lock(m_mu);
    if (m_closing) c->close();
    m_conns.insert(c);
  }
  void remove(channel::Conn* c) {
    std::lock_guard lock(m_mu);
    m_conns.erase(c);
  }
  void closeAll() {
    std::lock_guard lock(m_mu);
    m_closing = true;
    for (channel::Conn* c : m_conns) c->close();
  }

 private:
  std::mutex m_mu;
  std::set<channel::Conn*> m_conns;
  bool m_closing = false;
};

// The served users: from the enrolment files when there is a directory of
// them (the server then never sees a mnemonic), else derived from the
// mnemonic.
Result<UserTable> loadUsers(const ServerOptions& o) {
  if (!o.enrolmentDir.empty()) {
    auto enrolments = loadEnrolmentDir(o.enrolmentDir, o.serverIndex);
    if (!enrolments) return enrolments.error();
    auto users = UserTable::fromEnrolments(std::move(*enrolments), o.serverIndex, o.users);
    if (!users) return users.error().wrap("enrolment directory " + o.enrolmentDir);
    logEvent("serving %zu enrolled users for server %07lld", users->users().size(),
             static_cast<long long>(o.serverIndex));
    return users;
  }
  auto words = loadMnemonicWords(o);
  if (!words) return words.error();
  logEvent("deriving credentials of %zu users for server %07lld", o.users.size(),
           static_cast<long long>(o.serverIndex));
  auto users = UserTable::derive(*words, o.serverIndex, o.users);
  words->clear();
  return users;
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

// SIGHUP: the connection limits, the settings that change without touching
// the listeners or a running session, are read again. Everything else is
// fixed for the life of the process: session threads read it unlocked.
void reloadLimits(ServerContext& ctx) {
  if (!ctx.rereadOptions) return;
  const ParsedOptions p = ctx.rereadOptions();
  if (!p.problems.empty()) {
    for (const Error& e : p.problems) {
      logEvent("configuration not reloaded: %s", e.message().c_str());
    }
    return;
  }
  ServerOptions& o = ctx.options;
  o.maxSessions = p.options.maxSessions;
  o.maxSessionsPerAddress = p.options.maxSessionsPerAddress;
  o.maxKnocksPerAddress = p.options.maxKnocksPerAddress;
  logEvent(
      "configuration reloaded: max-sessions=%lld max-sessions-per-address=%lld "
      "max-knocks-per-address=%lld (other settings take effect at the next start)",
      static_cast<long long>(o.maxSessions), static_cast<long long>(o.maxSessionsPerAddress),
      static_cast<long long>(o.maxKnocksPerAddress));
}

Status runServer(ServerContext& ctx) {
  int sigFds[2];
  if (::pipe2(sigFds, O_CLOEXEC | O_NONBLOCK) != 0) return errorf("pipe: %s", std::strerror(errno));
  UniqueFd sigRead(sigFds[0]);
  UniqueFd sigWrite(sigFds[1]);
  gSignalPipe = sigWrite.get();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGINT, &sa, nullptr);
  (void)::sigaction(SIGTERM, &sa, nullptr);
  (void)::sigaction(SIGHUP, &sa, nullptr);

  std::optional<Listener> knock;
  if (!ctx.options.noKnock) {
    auto l = Listener::bind(ctx.options.knockListen);
    if (!l) return l.error().wrap("knock server");
    knock.emplace(std::move(*l));
  }
  auto shellListener = Listener::bind(ctx.options.shellListen);
  if (!shellListener) return shellListener.error().wrap("shell server");

  if (knock) logEvent("knock server listening on %s", knock->address().c_str());
  logEvent("shell server listening on %s%s", shellListener->address().c_str(),
           ctx.options.noKnock ? " (no knock required)" : "");
  logEvent("ready: knock=%s shell=%s", knock ? knock->address().c_str() : "off",
           shellListener->address().c_str());

  ConnRegistry registry;
  const auto startTask = [&](UniqueFd fd, bool isShell) {
    std::atomic<int64_t>& active = isShell ? ctx.activeSessions : ctx.activeKnocks;
    AddressSlots& slots = isShell ? ctx.sessionSlots : ctx.knockSlots;
    const int64_t cap = isShell ? ctx.options.maxSessions : kMaxKnockConnections;
    const int64_t perAddress =
        isShell ? ctx.options.maxSessionsPerAddress : ctx.options.maxKnocksPerAddress;
    const char* kind = isShell ? "shell" : "knock";
    std::string peer = peerAddress(fd.get());
    const auto refuse = [&](int64_t open, const char* where) {
      logEvent("%s connection from %s refused: %lld connections open%s", kind, peer.c_str(),
               static_cast<long long>(open), where);
      // A knocking client waits for a verdict line, so it is told why. The
      // line fits the fresh socket's send buffer; never wait for it here.
      if (!isShell) {
        (void)::send(fd.get(), kKnockBusy.data(), kKnockBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    };  // the connection closes when fd goes out of scope
    if (active.fetch_add(1) >= cap) {
      active.fetch_sub(1);
      refuse(cap, "");
      return;
    }
    if (!slots.tryTake(peer, perAddress)) {
      active.fetch_sub(1);
      refuse(perAddress, " from this address");
      return;
    }
    if (isShell) logEvent("shell connection from %s", peer.c_str());
    try {
      std::thread([&ctx, &registry, &active, &slots, isShell, peer, fd = std::move(fd)]() mutable {
        std::unique_ptr<channel::Conn> conn = channel::Conn::adopt(std::move(fd));
        registry.add(conn.get());
        // Nothing may leave a task: an exception escaping a thread ends the
        // whole server, with every session. The session that met it ends here.
        try {
          if (isShell) {
            serveShell(*conn, peer, ctx);
          } else {
            serveKnock(*conn, peer, ctx);
          }
        } catch (const std::exception& e) {
          logEvent("%s from %s ended: %s", isShell ? "session" : "knock", peer.c_str(), e.what());
        } catch (...) {
          logEvent("%s from %s ended: unknown failure", isShell ? "session" : "knock",
                   peer.c_str());
        }
        registry.remove(conn.get());
        conn.reset();
        slots.release(peer);
        // Before the count drops: shutdown waits for the count only, and the
        // process may end while this thread is still exiting.
        crypto::releaseThreadState();
        active.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      slots.release(peer);
      active.fetch_sub(1);
      logEvent("cannot start a task for %s from %s: %s", isShell ? "a shell connection" : "a knock",
               peer.c_str(), e.what());
    }
  };

  for (;;) {
    pollfd fds[3] = {{sigRead.get(), POLLIN, 0},
                     {shellListener->fd(), POLLIN, 0},
                     {knock ? knock->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: %s", std::strerror(errno));
    }
    if (fds[0].revents != 0) {
      char sig = 0;
      bool stop = false;
      while (::read(sigRead.get(), &sig, 1) == 1) {
        if (sig == SIGHUP) {
          reloadLimits(ctx);
        } else {
          stop = true;
        }
      }
      if (stop) break;
    }
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].revents == 0) continue;
      Listener& l = i == 1 ? *shellListener : *knock;
      auto fd = l.accept();
      if (fd) {
        startTask(std::move(*fd), i == 1);
      } else if (!fd.error().is(ErrorKind::Timeout)) {
        // Out of descriptors and the like: say so, and let the condition pass.
        logEvent("accept: %s", fd.error().message().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  logEvent("shutting down");
  registry.closeAll();
  const auto giveUp = std::chrono::steady_clock::now() + kShutdownGrace;
  while ((ctx.activeSessions.load() > 0 || ctx.activeKnocks.load() > 0) &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ctx.activeSessions.load() > 0 || ctx.activeKnocks.load() > 0) {
    // Tasks still hold references into this frame; leave without unwinding.
    logEvent("exiting with %lld sessions still closing",
             static_cast<long long>(ctx.activeSessions.load()));
    ::_exit(0);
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
    const std::vector<std::string> problems = checkConfiguration(parsed);
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (!problems.empty()) return 1;
    std::printf("configuration OK\n");
    return 0;
  }
  if (!parsed.problems.empty()) {
    std::fprintf(stderr, "murl-server: %s\nTry murl-server --help.\n",
                 parsed.problems.front().message().c_str());
    return 2;
  }
  std::optional<ServerOptions> options(std::move(parsed.options));

  auto password = takeLoginPassword(*options);
  if (!password) {
    logEvent("fatal: %s", password.error().message().c_str());
    return 1;
  }
  auto users = loadUsers(*options);
  if (!users) {
    logEvent("fatal: %s", users.error().message().c_str());
    return 1;
  }

  if (::geteuid() == 0 && options->accounts.empty()) {
    logEvent("running as root without User lines: every session runs as root");
  }
  const auto knockWindow = options->knockWindow;
  ShellCommand shellCommand = buildShellCommand(*options, startupLimits);
  ServerContext ctx{.options = std::move(*options),
                    .users = std::move(*users),
                    .gate = KnockGate(knockWindow),
                    .loginPassword = std::move(*password),
                    .shellCommand = std::move(shellCommand)};
  ctx.rereadOptions = [saved = std::vector<std::string>(args.begin(), args.end())] {
    const std::vector<std::string_view> views(saved.begin(), saved.end());
    return collectServerOptions(views);
  };

  if (Status s = runServer(ctx); !s) {
    logEvent("fatal: %s", s.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace murl::server
