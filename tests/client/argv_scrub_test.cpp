// The master secret and the passphrase given as options must not stay in
// the process's argument list, where other users can read them: the real
// murl is held at a prompt and its /proc/<pid>/cmdline is read while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "custody/bootstrap_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "argv-scrub secret 8142";
constexpr const char* kPassphrase = "argv-scrub phrase 5907";

// murl on a pseudo-terminal of its own, killed and reaped at the end.
class MurlOnPty {
 public:
  MurlOnPty(const fs::path& dir, std::vector<std::string> argv) {
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      ::unsetenv("MURL_TPM_TCTI");
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~MurlOnPty() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0) ::close(m_master);
  }
  pid_t pid() const { return m_pid; }
  const std::string& output() const { return m_out; }

  bool waitFor(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (m_out.find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      pollfd p{m_master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(m_master, buf, sizeof buf);
      if (n <= 0) return false;  // the program ended
      m_out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  pid_t m_pid = -1;
  int m_master = -1;
  std::string m_out;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ArgvScrub, SecretAndPassphraseAreGoneFromTheRunningClientsCommandLine) {
  const std::string murl = std::string(MURL_BIN_DIR) + "/murl";
  if (::access(murl.c_str(), X_OK) != 0) GTEST_SKIP() << "murl has not been built";

  char tmpl[] = "/tmp/murl-argv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // A bootstrap file that holds no mnemonic and no shares next to it: the
  // client stops at the prompt for the master secret, after parsing.
  fs::create_directories(dir / "cfg");
  murl::custody::BootstrapData data;
  data.ServerIndex = 1000;
  data.UserIndex = 1;
  data.CreatedAt = 1;
  {
    std::ofstream(dir / "cfg" / "client_0001000_001.json")
        << murl::custody::EncodeBootstrap(data).view();
  }

  // Both forms: the value in the next argument, and behind "=".
  const std::vector<std::string> argv = {
      murl,          "-server-idx", "1000",
      "-config-dir", "cfg",         "-passphrase",
      kPassphrase,   "-no-knock",   std::string("-secret=") + kSecret};
  {
    MurlOnPty run(dir, argv);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.waitFor("Enter master secret to continue: ", std::chrono::seconds(60)))
        << run.output();

    // Exactly the arguments as given, each value byte overwritten in place:
    // the other arguments and the option names stay readable.
    std::string expected;
    for (const std::string& a : argv) {
      std::string shown = a;
      if (a == kPassphrase) shown.assign(a.size(), '\0');
      if (a.starts_with("-secret=")) shown = "-secret=" + std::string(a.size() - 8, '\0');
      expected += shown + '\0';
    }
    const std::string cmdline = readFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
    EXPECT_EQ(cmdline, expected);
    EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
    EXPECT_EQ(cmdline.find(kPassphrase), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
