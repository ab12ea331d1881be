// Process-level helpers of the end-to-end tests, and the built murl-server
// as a real process: both
// listeners on loopback ports of its own choosing, its output in a log file,
// stopped (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace murl::testsupport {

namespace fs = std::filesystem;

// Wall-clock bounds that tests check stretch by this factor under the
// sanitizers: the programs run several times slower there, their exit
// included. The plain build checks the bound itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// Polls a condition until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes. `path` is empty when it could not be made.
struct TempDir {
  explicit TempDir(const std::string& prefix = "murl-test") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// The file's bytes; empty when it cannot be read (missing, a directory).
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

class ReferenceServer {
 public:
  // Starts murl-server with `args` (the listeners are added) and the login
  // password in its environment; waits up to `patience` for its "ready:" line.
  bool start(const fs::path& dir, const std::string& loginPassword,
             const std::vector<std::string>& args, std::chrono::milliseconds patience) {
    m_log = dir / "server.log";
    const int logFd = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) return false;
    // Its sessions end with it, so that a test leaves none behind.
    std::vector<std::string> argv = {MURL_BIN_DIR "/murl-server", "--knock-listen=127.0.0.1:0",
                                     "--shell-listen=127.0.0.1:0", "--stop-sessions"};
    argv.insert(argv.end(), args.begin(), args.end());
    // As root the server serves mapped users only: unless the test maps
    // them itself, every user runs as root, the server's own account.
    if (::geteuid() == 0 && std::none_of(args.begin(), args.end(), [](const std::string& a) {
          return a.starts_with("--user=");
        })) {
      argv.insert(argv.end(), {"--user=1-999:root", "--permit-root-login=yes"});
    }
    // As root the network processes run as the system's unprivileged "nobody".
    if (::geteuid() == 0) argv.emplace_back("--privsep-user=nobody");
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      // A process group of its own: the listener and its sessions' processes.
      (void)::setpgid(0, 0);
      ::dup2(logFd, STDERR_FILENO);
      ::dup2(logFd, STDOUT_FILENO);
      ::setenv("MURL_LOGIN_PASSWORD", loginPassword.c_str(), 1);
      ::execv(cargv[0], cargv.data());
      _exit(127);
    }
    ::close(logFd);
    if (m_pid < 0) return false;
    const std::regex ready(R"(ready: knock=(\S+) shell=(\S+))");
    std::smatch m;
    std::string text;
    if (!eventually(
            [&] {
              text = readFile(m_log);
              return std::regex_search(text, m, ready);
            },
            patience)) {
      return false;
    }
    knock = m[1];
    shell = m[2];
    return true;
  }

  ~ReferenceServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                    std::chrono::seconds(10))) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
  }

  std::string log() const { return readFile(m_log); }
  pid_t pid() const { return m_pid; }
  // Signals every process of the server: the listener and the processes of
  // its sessions (not the shells, which lead sessions of their own).
  int signalAll(int sig) const { return ::kill(-m_pid, sig); }

  std::string knock, shell;

 private:
  pid_t m_pid = -1;
  fs::path m_log;
};

}  // namespace murl::testsupport
