#include "pty_shell.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace murl::server {
namespace {

// Everything the child needs is built before fork: between fork and exec a
// multithreaded process may only make async-signal-safe calls.
struct ExecArgs {
  const char* program = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workingDirectory = "/";
  const std::vector<ResourceLimit>* limits = nullptr;
  const RunAs* runAs = nullptr;
  mode_t umask = 022;
  std::vector<gid_t> groupsSeen;  // room for getgroups in the child
  int master = -1;
  int slave = -1;
};

ExecArgs buildExecArgs(const ShellCommand& command, const PseudoTerminal& terminal) {
  ExecArgs a;
  for (const auto& s : command.argv) a.argv.push_back(const_cast<char*>(s.c_str()));
  a.argv.push_back(nullptr);
  a.program = command.program.empty() ? a.argv[0] : command.program.c_str();
  for (const auto& s : command.env) a.envp.push_back(const_cast<char*>(s.c_str()));
  a.envp.push_back(nullptr);
  if (!command.workingDirectory.empty()) a.workingDirectory = command.workingDirectory.c_str();
  a.limits = &command.limits;
  a.umask = command.umask;
  if (command.runAs) {
    a.runAs = &*command.runAs;
    a.groupsSeen.resize(command.runAs->groups.size() + 1);
  }
  a.master = terminal.master.get();
  a.slave = terminal.slave.get();
  return a;
}

void say(const char* text) {
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

[[noreturn]] void fail(const char* what) {
  say("murl-server: ");
  say(what);
  say("\r\n");
  _exit(1);
}

// Takes on the identity and makes sure there is no way back: no group but
// the listed ones, and (for anyone but root) no return to uid or gid 0.
void dropTo(const RunAs& r, std::vector<gid_t>& seen) {
  if (::setgroups(r.groups.size(), r.groups.data()) != 0) fail("setgroups failed");
  if (::setresgid(r.gid, r.gid, r.gid) != 0) fail("setresgid failed");
  if (::setresuid(r.uid, r.uid, r.uid) != 0) fail("setresuid failed");
  if (r.uid != 0 && (::setgid(0) != -1 || ::setuid(0) != -1)) fail("could regain root");
  const int n = ::getgroups(static_cast<int>(seen.size()), seen.data());
  if (n < 0 || static_cast<size_t>(n) != r.groups.size() ||
      !std::equal(r.groups.begin(), r.groups.end(), seen.begin())) {
    fail("the group list is not the account's");
  }
  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != r.uid ||
      eu != r.uid || su != r.uid || rg != r.gid || eg != r.gid || sg != r.gid) {
    fail("the ids are not the account's");
  }
}

// Only async-signal-safe calls from here on.
[[noreturn]] void execChild(ExecArgs& args) {
  // An exec keeps ignored dispositions and the signal mask; the server
  // ignores SIGPIPE and its threads may block signals. The shell starts from
  // the defaults, as after a login. (SIGKILL and SIGSTOP cannot be changed,
  // and the C library's internal signals refuse; both failures are harmless.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  // A session of its own whose controlling terminal is the slave side.
  (void)::close(args.master);
  if (::setsid() < 0 || ::ioctl(args.slave, TIOCSCTTY, 0) != 0) _exit(1);
  if (::dup2(args.slave, STDIN_FILENO) < 0 || ::dup2(args.slave, STDOUT_FILENO) < 0 ||
      ::dup2(args.slave, STDERR_FILENO) < 0) {
    _exit(1);
  }
  if (args.slave > STDERR_FILENO) (void)::close(args.slave);
  // The server's own umask (077) is for its secret files, not the user's:
  // the command's is the login's (PAM's, when its session set one).
  (void)umask(args.umask);
  // The server lowered some limits for itself (no core dumps); the shell
  // gets those it started with. Before any change of identity: raising a
  // hard limit again takes privilege.
  for (const ResourceLimit& l : *args.limits) (void)setrlimit(l.resource, &l.value);
  if (args.runAs != nullptr) {
    dropTo(*args.runAs, args.groupsSeen);
    if (chdir(args.workingDirectory) != 0) {
      const char* reason = strerrordesc_np(errno);
      say("Could not chdir to home directory ");
      say(args.workingDirectory);
      say(": ");
      say(reason != nullptr ? reason : "unknown error");
      say("\r\n");
      (void)!chdir("/");
    }
  } else if (chdir(args.workingDirectory) != 0) {
    (void)!chdir("/");
  }
  // Other sessions' sockets and terminals must not leak into this shell.
  (void)close_range(3, ~0U, 0);

  execve(args.program, args.argv.data(), args.envp.data());
  say("murl-server: cannot execute the session's shell\r\n");
  _exit(127);
}

}  // namespace

std::vector<std::string> withTerm(std::vector<std::string> env, const std::string& term) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TERM="); });
  env.push_back("TERM=" + term);
  return env;
}

Result<PseudoTerminal> PseudoTerminal::open(const TerminalSetup& setup) {
  winsize ws{};
  ws.ws_row = setup.rows;
  ws.ws_col = setup.cols;
  ws.ws_xpixel = setup.width;
  ws.ws_ypixel = setup.height;
  int masterFd = -1;
  int slaveFd = -1;
  if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, &ws) != 0) {
    return errorf("openpty: %s", std::strerror(errno));
  }
  PseudoTerminal t;
  t.master.reset(masterFd);
  t.slave.reset(slaveFd);
  char name[128];
  if (::ptsname_r(masterFd, name, sizeof name) != 0) {
    return errorf("ptsname: %s", std::strerror(errno));
  }
  t.slaveName = name;
  for (const int fd : {masterFd, slaveFd}) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      return errorf("pseudo-terminal set-up: %s", std::strerror(errno));
    }
  }
  return t;
}

Result<std::unique_ptr<PtyShell>> PtyShell::spawn(const ShellCommand& command,
                                                  const TerminalSetup& setup) {
  auto terminal = PseudoTerminal::open(setup);
  if (!terminal) return terminal.error();
  if (setup.term.empty()) return spawnIn(std::move(*terminal), command);
  ShellCommand withSetup = command;
  withSetup.env = withTerm(command.env, setup.term);
  return spawnIn(std::move(*terminal), withSetup);
}

Result<std::unique_ptr<PtyShell>> PtyShell::spawnIn(PseudoTerminal terminal,
                                                    const ShellCommand& command) {
  if (command.argv.empty() || command.argv[0].empty()) return errorf("no shell command");
  if (!terminal.master.valid() || !terminal.slave.valid()) return errorf("no terminal");
  ExecArgs args = buildExecArgs(command, terminal);

  // openpty, then fork: forkpty in two steps, so that the terminal can be
  // prepared in between. Its failures keep forkpty's name in the log.
  const pid_t pid = ::fork();
  if (pid < 0) return errorf("forkpty: %s", std::strerror(errno));
  if (pid == 0) execChild(args);

  // The slave side is the shell's alone: the master reads an end once the
  // shell and its children have closed it.
  terminal.slave.reset();
  const int masterFd = terminal.master.get();
  std::unique_ptr<PtyShell> shell(new PtyShell(std::move(terminal.master), pid));
  const int flFlags = ::fcntl(masterFd, F_GETFL);
  if (flFlags < 0 || ::fcntl(masterFd, F_SETFL, flFlags | O_NONBLOCK) < 0) {
    const int err = errno;
    shell->terminate();
    return errorf("pseudo-terminal set-up: %s", std::strerror(err));
  }
  return shell;
}

PtyShell::~PtyShell() {
  terminate();
}

bool PtyShell::reapIfExited() {
  if (m_status) return true;
  int status = 0;
  const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_status = status;
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    m_status = 0;  // already gone; nothing left to reap
    return true;
  }
  return false;
}

void PtyShell::terminate() {
  if (m_pid <= 0 || reapIfExited()) return;
  // The shell leads its own session, so its process group id is its pid.
  (void)::kill(-m_pid, SIGHUP);
  (void)::kill(-m_pid, SIGCONT);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (reapIfExited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)::kill(-m_pid, SIGKILL);
  (void)::kill(m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_status = status;
}

}  // namespace murl::server
