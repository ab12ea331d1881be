// The guard of the root-only tests (support/root_only.h), as it works in a
// real run: a copy of this program, started under an unprivileged account,
// runs a root-only test with and without MURL_REQUIRE_ROOT_TESTS=1.
#include "support/root_only.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kProbeReason = "probe of the root-only guard";

// The test the guard is tried on. Run as root, as it is in the suite, it
// simply passes.
TEST(RootOnlyGuardProbe, RunsOnlyAsRoot) {
  MURL_SKIP_UNLESS_ROOT(kProbeReason);
  SUCCEED();
}

struct ProbeRun {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

// The environment of the probe: the test's own, with `required` as
// MURL_REQUIRE_ROOT_TESTS (nullptr: unset).
std::vector<std::string> probeEnvironment(const char* required) {
  const std::string name = std::string(murl::testsupport::kRequireRootTestsVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name)) env.emplace_back(*e);
  }
  if (required != nullptr) env.push_back(name + required);
  return env;
}

// Runs the probe test of `program` as uid and gid 65534; standard output and
// error together.
ProbeRun runProbeAsNobody(const std::string& program, const char* required) {
  std::vector<std::string> env = probeEnvironment(required);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=RootOnlyGuardProbe.RunsOnlyAsRoot";
  std::string path = program;
  char* argv[] = {path.data(), filter.data(), nullptr};

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t group = kNobody;
    if (::dup2(pipeFds[1], 1) < 0 || ::dup2(pipeFds[1], 2) < 0 || ::chdir("/") != 0 ||
        ::setgroups(1, &group) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ProbeRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd pfd{pipeFds[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (pid > 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

// Without root the test skips with its reason, unless the run requires the
// root-only tests: then it fails and says why.
TEST(RootOnlyGuard, SkipsWithoutRootAndFailsWhereRootTestsAreRequired) {
  MURL_SKIP_UNLESS_ROOT("needs root to run a program as another account");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime reads its suppression files as the other
  // account, which may not reach them (a checkout under /root); the guard is
  // plain code that the unsanitized build tries.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  // A copy in a folder the account can enter: the build tree may lie under
  // one it cannot (/root).
  std::string tmpl = (fs::temp_directory_path() / "murl-root-only-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path copy = dir / "probe";
  std::error_code ec;
  fs::copy_file("/proc/self/exe", copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);

  const std::string skipped =
      std::string(murl::testsupport::kRootOnlySkipped) + kProbeReason + "\n";
  const std::string failed = std::string("root-only test not run: ") + kProbeReason +
                             " (euid 65534), but MURL_REQUIRE_ROOT_TESTS=1: this run must run "
                             "the root-only tests\n";
  const struct {
    const char* required;
    int status;
    std::string verdict;
    std::string message;
  } cases[] = {
      {nullptr, 0, "[  SKIPPED ] RootOnlyGuardProbe.RunsOnlyAsRoot", skipped},
      {"0", 0, "[  SKIPPED ] RootOnlyGuardProbe.RunsOnlyAsRoot", skipped},
      {"1", 1, "[  FAILED  ] RootOnlyGuardProbe.RunsOnlyAsRoot", failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required == nullptr ? "unset" : c.required);
    const ProbeRun run = runProbeAsNobody(copy.string(), c.required);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.verdict), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  fs::remove_all(dir, ec);
}

}  // namespace
