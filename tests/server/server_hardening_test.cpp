// The reference server against hostile peers and hostile conditions: idle
// sockets that try to hold every slot, a process limit that stops threads
// and forks, and the world a session's shell starts in.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server_harness.h"
#include "support/root_only.h"

extern char** environ;

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kIo = 20s;  // generous: the machine may be slow and loaded

// Reads from a connection until the peer ends it; the bytes read, or the error
// when it does not end in time.
Result<std::string> readUntilClosed(channel::Conn& conn, std::chrono::milliseconds timeout) {
  conn.setReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::string got;
  uint8_t buf[256];
  for (;;) {
    auto n = conn.read(buf);
    if (!n) {
      if (n.error().is(ErrorKind::EndOfStream) || n.error().is(ErrorKind::Reset)) return got;
      return n.error();
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// One address holds as many knock and shell slots as it may, with slow
// sockets that sent one byte and then stall (the handshake time-out is a
// minute). Another address is still served at once, and the busy address is
// refused more. Sockets that send nothing at all are closed after the
// first-byte deadline, long before the handshake time-out.
TEST(ServerPerAddressLimits, IdleSocketsFromOneAddressDoNotLockOutAnother) {
  auto server =
      ServerProcess::start({"--users=1", "--max-sessions=3", "--max-sessions-per-address=2",
                            "--max-knocks-per-address=2", "--handshake-timeout=60"});
  ASSERT_NE(server, nullptr);
  const std::string busy = "127.0.0.1";
  const std::string other = "127.0.0.2";
  ASSERT_TRUE(knockAs(server->knockAddr, testUser(1), busy).ok());

  std::vector<std::unique_ptr<channel::Conn>> stalled;
  for (int i = 0; i < 2; ++i) {
    auto knock = dialFrom(server->knockAddr, busy);
    ASSERT_TRUE(knock.ok()) << knock.error().message();
    ASSERT_TRUE((*knock)->writeAll(asBytes(std::string_view("U"))).ok());
    stalled.push_back(std::move(*knock));
    auto shell = connectAndReadModeLine(server->shellAddr, nullptr, busy);
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    ASSERT_TRUE((*shell)->writeAll(asBytes(std::string_view("\0", 1))).ok());
    stalled.push_back(std::move(*shell));
  }

  // Beyond its share the busy address is turned away at once: a knock with a
  // verdict line, a shell connection by closing it before the mode line.
  auto extraKnock = dialFrom(server->knockAddr, busy);
  ASSERT_TRUE(extraKnock.ok()) << extraKnock.error().message();
  auto verdict = readUntilClosed(**extraKnock, kIo);
  ASSERT_TRUE(verdict.ok()) << verdict.error().message();
  EXPECT_EQ(*verdict, "Server busy\n");
  auto extraShell = dialFrom(server->shellAddr, busy);
  ASSERT_TRUE(extraShell.ok()) << extraShell.error().message();
  auto nothing = readUntilClosed(**extraShell, kIo);
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_EQ(*nothing, "");
  EXPECT_TRUE(server->waitForLog(
      "shell connection from 127.0.0.1 refused: 2 connections open from this address", kIo))
      << server->log();

  // The other address knocks, logs in and runs a command meanwhile.
  ASSERT_TRUE(knockAs(server->knockAddr, testUser(1), other).ok());
  LoginOptions opts;
  opts.from = other;
  auto cs = login(server->shellAddr, testUser(1), opts);
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  EXPECT_NE(cs->authReply.find("Authentication successful!"), std::string::npos);
  ASSERT_TRUE(cs->send("echo $((6*7))\n").ok());
  EXPECT_TRUE(cs->readUntil("42", kIo).ok());

  // The stalled sockets go; their slots come back, each when the server has
  // seen its socket close.
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return knockAs(server->knockAddr, testUser(1), busy).ok(); }, kIo));

  // Silent sockets are closed by the server well before the handshake
  // time-out could have done it.
  const auto opened = std::chrono::steady_clock::now();
  auto silentKnock = dialFrom(server->knockAddr, busy);
  ASSERT_TRUE(silentKnock.ok()) << silentKnock.error().message();
  std::unique_ptr<channel::Conn> silentShell;
  ASSERT_TRUE(eventually(
      [&] {
        auto shell = connectAndReadModeLine(server->shellAddr, nullptr, busy);
        if (shell.ok()) silentShell = std::move(*shell);
        return silentShell != nullptr;
      },
      kIo))
      << server->log();
  for (channel::Conn* conn : {silentKnock->get(), silentShell.get()}) {
    auto rest = readUntilClosed(*conn, 40s);
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_EQ(*rest, "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 45s);
  EXPECT_TRUE(server->waitForLog("knock from 127.0.0.1: nothing received", kIo)) << server->log();
  EXPECT_TRUE(server->waitForLog("shell connection from 127.0.0.1: nothing received", kIo))
      << server->log();
}

// Lines of /proc/<pid>/status as name -> value.
std::string procStatusField(pid_t pid, std::string_view name) {
  std::istringstream in(readProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      const size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
  }
  return {};
}

// The tasks (threads) of the processes whose real user is `uid`: what the
// process limit counts.
rlim_t tasksOf(uid_t uid) {
  rlim_t tasks = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::istringstream ids(procStatusField(pid, "Uid"));
    uid_t real = 0;
    if (ids >> real && real == uid) tasks += std::stoul("0" + procStatusField(pid, "Threads"));
  }
  ::closedir(d);
  return tasks;
}

// At the process limit a session's thread or its shell's fork fails. That
// session ends with a log line; the server goes on and serves the next one.
// The server runs under an account of its own, so that the limit counts only
// its own tasks (root ignores the limit).
TEST(ServerResilience, AFailedThreadOrForkEndsOnlyThatSession) {
  MURL_SKIP_UNLESS_ROOT("needs root to run the server as an unused account");
  const uid_t uid = static_cast<uid_t>(47000 + ::getpid() % 10000);

  // The server runs from a copy in a folder of that account: the checkout
  // may sit under a folder other accounts cannot enter (mktemp -d, /root).
  char dir[] = "/tmp/murl-nproc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/mnemonic";
  {
    std::ofstream out(file);
    out << kMnemonic << "\n";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::string program = std::string(dir) + "/murl-server";
  std::error_code copyError;
  ASSERT_TRUE(std::filesystem::copy_file(MURL_BIN_DIR "/murl-server", program, copyError))
      << copyError.message();
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir, uid, uid), 0);
  ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);

  SpawnOptions spawn;
  spawn.program = program;
  spawn.mapUsersWhenRoot = false;  // not root: it serves every user as itself
  spawn.beforeExec = [uid] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
  };
  // Under a sanitizer, that account cannot write the reports where the
  // test run collects them: they go to the server's log, checked below. Nor
  // may it read the checkout's suppression files: copies go beside the
  // server.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string options;
    std::istringstream fields{std::string(v)};
    for (std::string field; std::getline(fields, field, ':');) {
      if (field.starts_with("suppressions=")) {
        const std::string copy = std::string(dir) + "/" + name + ".supp";
        ASSERT_TRUE(std::filesystem::copy_file(field.substr(13), copy, copyError))
            << copyError.message();
        ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
        field = "suppressions=" + copy;
      }
      options += field + ":";
    }
    spawn.env.push_back(std::string(name) + "=" + options + "log_path=stderr");
  }
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--mnemonic-file=" + file}, spawn);
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->pid();
  const std::string idleThreads = procStatusField(pid, "Threads");
  ASSERT_FALSE(idleThreads.empty());
  const rlim_t base = static_cast<rlim_t>(std::stoul(idleThreads));

  // Set from a process of the server's account: changing another account's
  // limits takes a capability a container may not grant even to root. Only
  // the soft limit moves, so that it can be raised again (RLIM_INFINITY: as
  // far as the hard limit).
  const auto setLimit = [&](rlim_t n) {
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      rlimit l{};
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
          ::prlimit(pid, RLIMIT_NPROC, nullptr, &l) != 0) {
        ::_exit(1);
      }
      l.rlim_cur = std::min(n, l.rlim_max);
      ::_exit(::prlimit(pid, RLIMIT_NPROC, &l, nullptr) == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  // Each session takes tasks one after the other: the monitor's process,
  // the network process (and, under a sanitizer, its runtime's threads),
  // the shell; the network process runs the session in its one thread.
  // With room for one more task at a time, every one of them fails in
  // turn; each failure ends that session only, and the next one at full
  // room works. The monitor and network
  // process the server keeps ready are stopped first, so that each session
  // starts its own.
  const std::vector<std::string> failures = {
      "cannot start a process for a shell connection",
      "cannot start a network process: fork: ",
      "cannot start the shell: forkpty: ",
  };
  std::set<std::string> seen;
  for (rlim_t extra = 0; extra < 12; ++extra) {
    SCOPED_TRACE("room for " + std::to_string(extra) + " more tasks");
    // Back at rest: no session, and the monitor that waits for the next
    // one started (none starts later on its own).
    ASSERT_TRUE(eventually(
        [&] { return server->children().empty() && server->waitingChildren().size() == 1; }, kIo));
    const pid_t waiting = server->waitingChildren().front();
    ASSERT_EQ(::kill(waiting, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ::kill(waiting, 0) != 0; }, kIo));
    ASSERT_TRUE(eventually([&] { return tasksOf(uid) == base; }, kIo));
    const size_t logged = server->log().size();
    setLimit(base + extra);
    auto doomed = login(server->shellAddr, testUser(1));
    bool worked = false;
    if (doomed.ok() && doomed->send("echo $((6*7))\n").ok()) {
      worked = doomed->readUntil("42", 2s).ok();
      (void)doomed->send("exit\n");
      (void)doomed->readToEnd(kIo);  // the server ends it either way
    }
    const auto added = [&] { return server->log().substr(logged); };
    ASSERT_TRUE(eventually([&] { return server->children().empty(); }, kIo)) << added();
    // A moment after a hand-over the listener starts the processes for the
    // next connection, which would keep the low limit (it is inherited):
    // wait for that start to work or fail, and stop what it left waiting.
    // Without a hand-over (the connection's own process did not start, which
    // the log may tell a moment after the session is gone) nothing starts.
    ASSERT_TRUE(eventually(
        [&] {
          const std::string a = added();
          return a.find(failures[0]) != std::string::npos ||
                 server->waitingChildren().size() == 1 ||
                 a.find("ahead of its connection") != std::string::npos ||
                 a.find("waiting for a connection, ended") != std::string::npos;
        },
        kIo))
        << added();
    if (!worked) {
      bool found = false;
      for (const std::string& f : failures) {
        if (added().find(f) != std::string::npos) found = true, seen.insert(f);
      }
      EXPECT_TRUE(found) << added();
    }
    setLimit(RLIM_INFINITY);
    for (const pid_t w : server->waitingChildren()) {
      (void)::kill(w, SIGKILL);
      // Gone, and so no longer the listener's choice for the next connection.
      ASSERT_TRUE(eventually([&] { return ::kill(w, 0) != 0; }, kIo));
    }

    auto cs = login(server->shellAddr, testUser(1));
    ASSERT_TRUE(cs.ok()) << cs.error().message() << "\n" << server->log();
    ASSERT_TRUE(cs->send("echo $((6*7))\nexit\n").ok());
    EXPECT_TRUE(cs->readUntil("42", kIo).ok());
    (void)cs->readToEnd(kIo);
    EXPECT_FALSE(server->waitExit(0ms).has_value()) << server->log();
    if (worked) break;
  }
  for (size_t i = 1; i < failures.size(); ++i) {
    EXPECT_EQ(seen.count(failures[i]), 1u) << failures[i] << "\n" << server->log();
  }
  EXPECT_EQ(server->log().find("Sanitizer"), std::string::npos) << server->log();
  server.reset();
  ::unlink(file.c_str());
  ::unlink(program.c_str());
  ::rmdir(dir);
}

// The shell starts in a world of its own: an allow-listed environment, its
// home directory, umask 022, default signal handling, the resource limits
// the server was started with, and a session of its own.
TEST(ServerShellPosture, ShellGetsALoginsWorldNotTheServers) {
  char home[] = "/tmp/murl-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  // A core limit the server is started with, which it lowers for itself.
  const rlim_t startCore = core.rlim_max == RLIM_INFINITY ? 1048576 : core.rlim_max;

  SpawnOptions spawn;
  spawn.env = {"HOME=" + std::string(home),
               "USER=murl-test",
               "LOGNAME=murl-test",
               "SHELL=/bin/sh",
               "PATH=/usr/bin:/bin",
               "TERM=vt100",
               "LANG=C.UTF-8",
               "LC_TIME=C",
               "MURL_TEST_PASSED=yes",
               "MURL_TEST_SERVER_ONLY=private"};
  spawn.beforeExec = [startCore] {
    const rlimit l{startCore, startCore == 1048576 ? RLIM_INFINITY : startCore};
    (void)::setrlimit(RLIMIT_CORE, &l);
    // Handling the server inherits that its shells must not.
    (void)::signal(SIGUSR1, SIG_IGN);
    (void)::signal(SIGINT, SIG_IGN);
    (void)!::chdir("/");
  };
  // The session's program: a script, so that no interactive shell changes
  // its own signal handling before it reports. It reads its own signal
  // masks with builtins: dash blocks every signal while it starts a command,
  // until the command has executed, so a command that read them (grep) could
  // see that moment instead of the shell's state.
  const std::string probe = std::string(home) + "/probe";
  {
    std::ofstream out(probe);
    out << "#!/bin/sh\n"
           "echo BEGIN; tr '\\0' '\\n' < /proc/$$/environ | sort\n"
           "echo CWD=$(pwd); echo UMASK=$(umask)\n"
           "while IFS= read -r l; do case $l in SigIgn:*|SigBlk:*) echo \"$l\";; esac; done"
           " < /proc/$$/status\n"
           "echo CORE=$(grep 'core file' /proc/$$/limits | tr -s ' ' | cut -d' ' -f5)\n"
           "echo SID=$(cut -d' ' -f6 /proc/$$/stat) PID=$$; echo END\n";
  }
  ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
  auto server = ServerProcess::start(
      {"--users=1", "--no-knock", "--shell=" + probe, "--pass-env=MURL_TEST_PASSED,UNSET_NAME"},
      spawn);
  ASSERT_NE(server, nullptr);
  auto cs = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  auto out = cs->readUntil("END", kIo);
  ASSERT_TRUE(out.ok()) << out.error().message();

  std::set<std::string> env;
  std::map<std::string, std::string> facts;
  std::istringstream lines(out->substr(out->find("BEGIN")));
  bool inEnv = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "BEGIN") {
      inEnv = true;
      continue;
    }
    if (line.starts_with("CWD=")) inEnv = false;
    if (inEnv) {
      env.insert(line);
      continue;
    }
    const size_t sep = line.find_first_of("=:");
    if (sep != std::string::npos) facts[line.substr(0, sep)] = line.substr(sep + 1);
  }
  const std::set<std::string> expected = {"HOME=" + std::string(home),
                                          "LANG=C.UTF-8",
                                          "LC_TIME=C",
                                          "LOGNAME=murl-test",
                                          "MURL_TEST_PASSED=yes",
                                          "PATH=/usr/bin:/bin",
                                          "SHELL=/bin/sh",
                                          "TERM=vt100",
                                          "USER=murl-test"};
  std::set<std::string> wanted = expected;
  for (char** e = environ; *e != nullptr; ++e) {  // the test's own locale, if any, passes too
    const std::string entry(*e);
    if (entry.starts_with("LC_") && !entry.starts_with("LC_TIME=")) wanted.insert(entry);
  }
  EXPECT_EQ(env, wanted) << *out;
  EXPECT_EQ(facts["CWD"], home);
  EXPECT_EQ(facts["UMASK"], "0022");
  EXPECT_EQ(facts["SigIgn"], "\t0000000000000000");
  EXPECT_EQ(facts["SigBlk"], "\t0000000000000000");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer runtime lowers the server's core limit before main runs, so
  // the limit it starts with is not the test's there.
  EXPECT_EQ(facts["CORE"], std::to_string(startCore));
#endif
  const std::string sid = facts["SID"];
  EXPECT_EQ(sid.substr(0, sid.find(' ')), facts["SID"].substr(facts["SID"].find("PID=") + 4));
  ::unlink(probe.c_str());
  ::rmdir(home);
}

}  // namespace
}  // namespace murl::server::testing
