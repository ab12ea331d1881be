#include "pty_shell.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace murl::server {
namespace {

// Everything the child needs is built before fork: between fork and exec a
// multithreaded process may only make async-signal-safe calls.
struct ExecArgs {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* workingDirectory = "/";
  const std::vector<ResourceLimit>* limits = nullptr;
};

ExecArgs buildExecArgs(const ShellCommand& command) {
  ExecArgs a;
  for (const auto& s : command.argv) a.argv.push_back(const_cast<char*>(s.c_str()));
  a.argv.push_back(nullptr);
  for (const auto& s : command.env) a.envp.push_back(const_cast<char*>(s.c_str()));
  a.envp.push_back(nullptr);
  if (!command.workingDirectory.empty()) a.workingDirectory = command.workingDirectory.c_str();
  a.limits = &command.limits;
  return a;
}

// Only async-signal-safe calls from here on.
[[noreturn]] void execChild(const ExecArgs& args) {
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
  // The server's own umask (077) is for its secret files, not the user's.
  (void)umask(022);
  if (chdir(args.workingDirectory) != 0) (void)!chdir("/");
  // The server lowered some limits for itself (no core dumps); the shell
  // gets those it started with.
  for (const ResourceLimit& l : *args.limits) (void)setrlimit(l.resource, &l.value);
  // Other sessions' sockets and terminals must not leak into this shell.
  (void)close_range(3, ~0U, 0);

  execve(args.argv[0], args.argv.data(), args.envp.data());
  static constexpr char kMsg[] = "murl-server: cannot execute the session's shell\r\n";
  (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  _exit(127);
}

}  // namespace

std::vector<ResourceLimit> currentResourceLimits() {
  std::vector<ResourceLimit> out;
  for (int r = 0; r < RLIMIT_NLIMITS; ++r) {
    ResourceLimit l{static_cast<__rlimit_resource_t>(r), {}};
    if (::getrlimit(l.resource, &l.value) == 0) out.push_back(l);
  }
  return out;
}

std::vector<std::string> withTerm(std::vector<std::string> env, const std::string& term) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TERM="); });
  env.push_back("TERM=" + term);
  return env;
}

Result<std::unique_ptr<PtyShell>> PtyShell::spawn(const ShellCommand& command,
                                                  const TerminalSetup& setup) {
  if (command.argv.empty() || command.argv[0].empty()) return errorf("no shell command");
  ShellCommand withSetup;
  const ShellCommand* run = &command;
  if (!setup.term.empty()) {
    withSetup = command;
    withSetup.env = withTerm(command.env, setup.term);
    run = &withSetup;
  }
  const ExecArgs args = buildExecArgs(*run);

  winsize ws{};
  ws.ws_row = setup.rows;
  ws.ws_col = setup.cols;
  ws.ws_xpixel = setup.width;
  ws.ws_ypixel = setup.height;
  int masterFd = -1;
  const pid_t pid = forkpty(&masterFd, nullptr, nullptr, &ws);
  if (pid < 0) return errorf("forkpty: %s", std::strerror(errno));
  if (pid == 0) execChild(args);

  UniqueFd master(masterFd);
  const int fdFlags = ::fcntl(masterFd, F_GETFD);
  const int flFlags = ::fcntl(masterFd, F_GETFL);
  std::unique_ptr<PtyShell> shell(new PtyShell(std::move(master), pid));
  if (fdFlags < 0 || flFlags < 0 || ::fcntl(masterFd, F_SETFD, fdFlags | FD_CLOEXEC) < 0 ||
      ::fcntl(masterFd, F_SETFL, flFlags | O_NONBLOCK) < 0) {
    const int err = errno;
    shell->terminate();
    return errorf("pseudo-terminal set-up: %s", std::strerror(err));
  }
  return shell;
}

Status PtyShell::resize(uint16_t rows, uint16_t cols, uint16_t width, uint16_t height) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ws.ws_xpixel = width;
  ws.ws_ypixel = height;
  if (::ioctl(m_master.get(), TIOCSWINSZ, &ws) != 0) {
    return errorf("TIOCSWINSZ: %s", std::strerror(errno));
  }
  return {};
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

std::string PtyShell::describeStatus() const {
  if (!m_status) return "running";
  if (WIFEXITED(*m_status)) return "exit " + std::to_string(WEXITSTATUS(*m_status));
  if (WIFSIGNALED(*m_status)) return "signal " + std::to_string(WTERMSIG(*m_status));
  return "status " + std::to_string(*m_status);
}

}  // namespace murl::server
