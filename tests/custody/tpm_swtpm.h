// A software TPM (Debian's swtpm) on a free loopback port for the length of a
// test, and a runner for tpm2-tools against it. swtpm serves one connection
// at a time: close any open TpmDevice before running a tool.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murl::testing {

// The full path of a program on PATH, or empty.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

inline std::string makeTempDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / tag).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct CommandResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv (argv[0] looked up on PATH) with extra "NAME=value" environment
// entries and the given standard input (at most a pipe buffer's worth), and
// collects its output.
inline CommandResult runCommand(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {},
                                const std::string& input = {}) {
  CommandResult result;
  int fds[2];
  int in[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::dup2(in[0], 0);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(in[0]);
  if (pid < 0) {
    ::close(fds[0]);
    ::close(in[1]);
    return result;
  }
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) result.output = "(input) ";
  ::close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

inline bool canConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A loopback port the kernel just handed out, whose successor is free too
// (swtpm takes P for commands and P+1 for control).
inline std::optional<uint16_t> freePortPair() {
  auto bindable = [](uint16_t port, uint16_t* got) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok && got != nullptr) *got = ntohs(addr.sin_port);
    ::close(fd);
    return ok;
  };
  for (int i = 0; i < 50; ++i) {
    uint16_t p = 0;
    if (!bindable(0, &p) || p == 65535) continue;
    if (bindable(static_cast<uint16_t>(p + 1), nullptr)) return p;
  }
  return std::nullopt;
}

class Swtpm {
 public:
  static bool installed() { return !findProgram("swtpm").empty(); }

  Swtpm() = default;
  ~Swtpm() { stop(); }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // Starts swtpm with its state in a fresh directory; false (with a reason in
  // error()) when it did not come up.
  bool start() {
    m_dir = makeTempDir("murl-swtpm");
    if (m_dir.empty()) return fail("cannot create a state directory");
    const std::string swtpm = findProgram("swtpm");
    // A port taken between our probe and swtpm's bind makes swtpm exit at
    // once; try again with another pair.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port = freePortPair();
      if (!port) return fail("no free loopback port pair");
      m_port = *port;
      const std::string server = "type=tcp,port=" + std::to_string(m_port);
      const std::string ctrl = "type=tcp,port=" + std::to_string(m_port + 1);
      const std::string state = "dir=" + m_dir;
      const std::string log = m_dir + "/swtpm.log";
      m_pid = ::fork();
      if (m_pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
        ::execl(swtpm.c_str(), "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl",
                ctrl.c_str(), "--flags", "not-need-init,startup-clear", "--tpmstate", state.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (m_pid < 0) return fail("fork failed");
      if (waitReady()) return true;
      stopProcess();
    }
    return fail("swtpm did not start: " + readFile(m_dir + "/swtpm.log"));
  }

  void stop() {
    stopProcess();
    if (!m_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
      m_dir.clear();
    }
  }

  // TCTI configuration string for tpm2-tss and tpm2-tools.
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(m_port); }
  const std::string& dir() const { return m_dir; }
  const std::string& error() const { return m_error; }

  // A tpm2-tools program against this TPM.
  CommandResult tool(const std::vector<std::string>& argv, const std::string& input = {}) const {
    return runCommand(argv, {"TPM2TOOLS_TCTI=" + tcti(), "TSS2_LOG=all+none"}, input);
  }

 private:
  bool fail(std::string why) {
    m_error = std::move(why);
    return false;
  }

  // Bounded poll: both ports accept, or swtpm has exited, or 20 s passed.
  bool waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      if (canConnect(static_cast<uint16_t>(m_port + 1)) && canConnect(m_port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stopProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
  }

  std::string m_dir;
  std::string m_error;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace murl::testing
