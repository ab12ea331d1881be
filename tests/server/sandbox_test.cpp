// The network process's sandbox, in forked copies of the test process: the
// system call filter kills the process on each forbidden call and lets a
// relay's work through; entering the sandbox as root changes the account,
// the root directory and the limits; without root it still filters.
#include "sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/root_only.h"
#include "support/sanitizer.h"
#include "support/test_accounts.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;  // generous: the machine may be slow and loaded

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Waits for a child until the deadline; kills it if it is still running then.
int waitChild(pid_t pid, std::chrono::steady_clock::duration timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Runs `body` in a forked copy of this process; its return value is the
// child's exit status. Returns the wait status.
int runForked(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  return waitChild(pid);
}

// ---- the filter alone ----

// A child's exit codes when the forbidden call did not kill it.
constexpr int kFilterFailed = 100;
constexpr int kCallReturned = 101;

struct ForbiddenCall {
  const char* name;
  std::function<void()> call;
};

void PrintTo(const ForbiddenCall& c, std::ostream* os) {
  *os << c.name;
}

class ForbiddenCallTest : public ::testing::TestWithParam<ForbiddenCall> {};

TEST_P(ForbiddenCallTest, KillsTheProcessWithSigsys) {
  const ForbiddenCall& c = GetParam();
  const int status = runForked([&] {
    if (!installSyscallFilter()) return kFilterFailed;
    c.call();
    return kCallReturned;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
      << c.name << ": " << describeStatus(status);
}

char* const kNoArgs[] = {const_cast<char*>("/bin/true"), nullptr};

INSTANTIATE_TEST_SUITE_P(
    Sandbox, ForbiddenCallTest,
    ::testing::Values(
        ForbiddenCall{"execve", [] { ::syscall(SYS_execve, "/bin/true", kNoArgs, environ); }},
        ForbiddenCall{"execveat",
                      [] { ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", kNoArgs, environ, 0); }},
        ForbiddenCall{"socket", [] { ::socket(AF_INET, SOCK_STREAM, 0); }},
        ForbiddenCall{"socketpair",
                      [] {
                        int sv[2];
                        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
                      }},
        ForbiddenCall{"openat", [] { ::open("/etc/hostname", O_RDONLY); }},
        // A new process: clone without CLONE_THREAD, as fork() makes it.
        ForbiddenCall{"clone without CLONE_THREAD",
                      [] {
                        if (::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) == 0) ::_exit(0);
                      }},
        ForbiddenCall{"fork",
                      [] {
                        if (::fork() == 0) ::_exit(0);
                      }},
        ForbiddenCall{"ptrace", [] { ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
        ForbiddenCall{"setuid", [] { ::syscall(SYS_setuid, ::getuid()); }},
        ForbiddenCall{"kill", [] { ::kill(::getppid(), 0); }},
        ForbiddenCall{"chroot", [] { (void)!::chroot("/"); }},
        ForbiddenCall{"dup", [] { (void)!::dup(2); }},
        // Arguments: ioctl only for the terminal size and FIONREAD, fcntl only
        // for flags, signals only to the process itself, and no executable
        // memory.
        ForbiddenCall{"ioctl TIOCSTI",
                      [] {
                        char c = 'x';
                        ::ioctl(0, TIOCSTI, &c);
                      }},
        ForbiddenCall{"fcntl F_DUPFD", [] { ::fcntl(2, F_DUPFD, 10); }},
        ForbiddenCall{"tgkill to another process",
                      [] { ::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0); }},
        ForbiddenCall{"mmap PROT_EXEC",
                      [] {
                        ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
                      }}),
    [](const ::testing::TestParamInfo<ForbiddenCall>& param) {
      std::string name;
      for (const char* p = param.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

TEST(Sandbox, Clone3FailsWithEnosysSoThreadsFallBackToClone) {
  const int status = runForked([] {
    if (!installSyscallFilter()) return kFilterFailed;
    clone_args args{};
    args.flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
    const long r = ::syscall(SYS_clone3, &args, sizeof args);
    return r == -1 && errno == ENOSYS ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
}

// abort() signals the process itself (tgkill) and resets the handler on
// the way: it must end with SIGABRT, not with the filter's SIGSYS.
TEST(Sandbox, AbortEndsTheProcessWithSigabrt) {
  const int status = runForked([] {
    if (!installSyscallFilter()) return kFilterFailed;
    std::abort();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << describeStatus(status);
}

// ---- what the relay does, under the filter ----

// Sends one descriptor over a Unix socket.
bool sendFd(int sock, int fd) {
  char byte = 'F';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  return ::sendmsg(sock, &msg, 0) == 1;
}

int receiveFd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return fd;
}

// Seals and opens one record with ChaCha20-Poly1305; true when the
// plaintext comes back.
bool aeadRoundTrip() {
  unsigned char key[32], nonce[12], tag[16];
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(nonce, sizeof nonce) != 1) return false;
  const unsigned char plain[] = "bytes from the terminal";
  unsigned char sealed[sizeof plain], opened[sizeof plain];
  int len = 0;
  bool ok = false;
  if (EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new()) {
    ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, sealed, &len, plain, sizeof plain) == 1 &&
         EVP_EncryptFinal_ex(ctx, sealed + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
  }
  if (EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new(); ok && ctx != nullptr) {
    ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
         EVP_DecryptUpdate(ctx, opened, &len, sealed, sizeof sealed) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, sizeof tag, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, opened + len, &len) == 1 &&
         std::memcmp(opened, plain, sizeof plain) == 0;
    EVP_CIPHER_CTX_free(ctx);
  } else {
    ok = false;
  }
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

// A relay's work: returns 0, or the number of the step that failed.
int relayWork(int sockA, int sockB) {
  // Wake-up descriptors and a thread that waits on them with poll.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return 2;
  if (::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK) != 0) return 3;

  std::atomic<int> threadResult{-1};
  std::thread poller([&] {
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 20000) != 1) {
      threadResult = 10;
      return;
    }
    char buf[16];
    if (::read(pipeFds[0], buf, sizeof buf) != 5 || std::memcmp(buf, "hello", 5) != 0) {
      threadResult = 11;
      return;
    }
    const uint64_t one = 1;
    threadResult = ::write(wake, &one, sizeof one) == sizeof one ? 0 : 12;
  });
  if (::write(pipeFds[1], "hello", 5) != 5) return 4;
  pollfd pfd{wake, POLLIN, 0};
  const timespec limit{20, 0};
  if (::ppoll(&pfd, 1, &limit, nullptr) != 1) return 5;
  poller.join();
  if (threadResult != 0) return threadResult;

  // Threads that meet on a mutex and a condition variable.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      std::lock_guard<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, 20s, [&] { return arrived == 4; })) return 6;
  }
  for (std::thread& t : workers) t.join();

  // A descriptor passed over a socket, as the terminal is, then used.
  if (!sendFd(sockA, pipeFds[1])) return 7;
  const int received = receiveFd(sockB);
  if (received < 0) return 8;
  if (::write(received, "passed", 6) != 6) return 9;
  char buf[16];
  if (::read(pipeFds[0], buf, sizeof buf) != 6) return 20;
  ::close(received);

  // Plain socket traffic, the bytes waiting, shutdown.
  if (::send(sockA, "net", 3, 0) != 3) return 21;
  int waiting = 0;
  if (::ioctl(sockB, FIONREAD, &waiting) != 0 || waiting != 3) return 22;
  if (::recv(sockB, buf, sizeof buf, 0) != 3) return 23;
  if (::shutdown(sockA, SHUT_WR) != 0) return 24;
  if (::recv(sockB, buf, sizeof buf, 0) != 0) return 25;

  // Randomness, straight from the kernel and through libcrypto, and an
  // AEAD record.
  unsigned char seed[16];
  if (::getrandom(seed, sizeof seed, 0) != sizeof seed) return 26;
  if (!aeadRoundTrip()) return 26;

  // Clocks and a short sleep.
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1ms);
  if (std::chrono::steady_clock::now() - start < 1ms) return 27;
  if (std::chrono::system_clock::now().time_since_epoch().count() <= 0) return 28;

  // Exceptions inside the process.
  try {
    throw std::runtime_error("caught inside the sandbox");
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), "caught inside the sandbox") != 0) return 29;
  }

  // stdio on stderr, and the ids.
  if (std::fprintf(stderr, "sandboxed child %d: relay work done (uid %d)\n", ::getpid(),
                   static_cast<int>(::getuid())) < 0) {
    return 30;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(wake);
  return 0;
}

TEST(Sandbox, FilterAllowsARelaysWork) {
  const int status = runForked([] {
    // What the process loads before the sandbox: libcrypto's set-up and its
    // ciphers, and the socket the monitor gives it.
    if (!aeadRoundTrip()) return kFilterFailed;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return kFilterFailed;
    if (!installSyscallFilter()) return kFilterFailed;
    return relayWork(sv[0], sv[1]);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describeStatus(status) << " (an exit status names the step that failed)";
}

// ---- entering the sandbox ----

// A sandboxed child that reports on a pipe and then waits until the parent
// has looked at it from outside.
class SandboxedChild {
 public:
  // `prepare` runs in the child before enterSandbox (to drop root, say).
  SandboxedChild(
      const SandboxSettings& settings, const std::function<bool()>& prepare = [] { return true; }) {
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(report[0]);
      ::close(go[1]);
      std::string line;
      if (!prepare()) {
        line = "prepare failed";
      } else if (Result<SandboxReport> r = enterSandbox(settings); !r) {
        line = "error: " + r.error().message();
      } else {
        line = std::string("ok ") + (r->identityChanged ? "1" : "0") + " " + r->skipped;
      }
      if (::write(report[1], line.data(), line.size()) < 0) ::_exit(1);
      ::close(report[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    m_report = report[0];
    m_go = go[1];
  }
  ~SandboxedChild() { finish(); }

  pid_t pid() const { return m_pid; }

  // The child's line: "ok <identity changed> <skipped>" or "error: ...".
  std::string report() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (m_report >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{m_report, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
        ADD_FAILURE() << "no report from the sandboxed child";
        break;
      }
      char buf[512];
      const ssize_t n = ::read(m_report, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line;
  }

  // Lets the child end; its wait status.
  int finish() {
    if (m_report >= 0) ::close(std::exchange(m_report, -1));
    if (m_go >= 0) ::close(std::exchange(m_go, -1));
    if (m_pid <= 0) return m_status;
    m_status = waitChild(std::exchange(m_pid, -1));
    return m_status;
  }

  // "Name:\tvalue" lines of /proc/<pid>/status.
  std::map<std::string, std::string> status() const {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      fields[line.substr(0, colon)] = value;
    }
    return fields;
  }

  // /proc/<pid>/limits as "soft hard" by name.
  std::string limit(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name, 0) != 0) continue;
      std::istringstream rest(line.substr(name.size()));
      std::string soft, hard;
      rest >> soft >> hard;
      return soft + " " + hard;
    }
    return "";
  }

 private:
  pid_t m_pid = -1;
  int m_report = -1;
  int m_go = -1;
  int m_status = -1;
};

// What every sandboxed process shows, root or not.
void expectRestricted(const SandboxedChild& child) {
  const auto status = child.status();
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
  EXPECT_EQ(status.at("Seccomp"), "2");
  EXPECT_EQ(status.at("CapEff"), "0000000000000000");
  EXPECT_EQ(child.limit("Max core file size"), "0 0");
  EXPECT_EQ(child.limit("Max file size"), "0 0");
  const std::string files = child.limit("Max open files");
  EXPECT_TRUE(files == "64 64" || std::stoul(files) < 64) << files;
}

TEST(Sandbox, WithoutRootFiltersAndReportsTheSkippedSteps) {
  // As root, the child first becomes nobody, so this path runs everywhere.
  const bool root = ::geteuid() == 0;
  SandboxSettings settings;
  settings.user = "no-such-account-for-the-sandbox";  // never looked up without root
  settings.emptyDir = "/nonexistent/sandbox";
  // Extra limits are set; a lower descriptor limit than the sandbox's own
  // stays.
  settings.limits = {{RLIMIT_MSGQUEUE, {0, 0}}, {RLIMIT_NOFILE, {16, 16}}};
  settings.maxProcesses = 40;
  settings.maxData = 256 << 20;
  SandboxedChild child(settings, [root] {
    if (!root) return true;
    const gid_t nogroup = 65534;
    return ::setgroups(1, &nogroup) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
  });
  ASSERT_EQ(child.report(), std::string("ok 0 ") + kSandboxSkippedAsNonRoot);
  expectRestricted(child);
  EXPECT_EQ(child.limit("Max msgqueue size"), "0 0");
  EXPECT_EQ(child.limit("Max open files"), "16 16");
  // The process limit counts every process of the user, who is no
  // sandbox's own account here: it is left alone.
  EXPECT_NE(child.limit("Max processes"), "40 40");
#ifndef MURL_TEST_SANITIZER
  EXPECT_EQ(child.limit("Max data size"), "268435456 268435456");
#endif
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
}

class SandboxAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    MURL_SKIP_UNLESS_ROOT("needs root: creates an account and changes identity");
    accounts_.emplace();
    ASSERT_TRUE(accounts_->locked());
    user_ = testsupport::TestAccounts::uniqueName("sbx");
    ASSERT_TRUE(accounts_->add(user_, "--system --shell /usr/sbin/nologin"));
    passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    char tmpl[] = "/tmp/murl-sandbox-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!top_.empty()) fs::remove_all(top_);
    accounts_.reset();
  }

  std::optional<testsupport::TestAccounts> accounts_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path top_;
};

TEST_F(SandboxAsRoot, BecomesTheAccountInsideTheEmptyDirectory) {
  // Two levels that do not exist yet: made on the way in.
  const fs::path empty = top_ / "run" / "empty";
  SandboxSettings settings{user_, empty.string(), {}};
  settings.maxProcesses = 40;
  SandboxedChild child(settings);
  ASSERT_EQ(child.report(), "ok 1 ");

  const auto status = child.status();
  const std::string u = std::to_string(uid_), g = std::to_string(gid_);
  EXPECT_EQ(status.at("Uid"), u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(status.at("Gid"), g + "\t" + g + "\t" + g + "\t" + g);
  EXPECT_EQ(status.at("Groups"), g + " ");
  EXPECT_EQ(status.at("CapPrm"), "0000000000000000");
  expectRestricted(child);
  EXPECT_EQ(child.limit("Max processes"), "40 40");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/root", ec), empty)
      << ec.message();

  struct stat st {};
  ASSERT_EQ(::stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const int wait = child.finish();
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << describeStatus(wait);
}

// Inside, the account's threads stop at the process limit, memory at the
// data limit, and a file the process holds open takes no byte.
TEST_F(SandboxAsRoot, BoundsThreadsMemoryAndFileWrites) {
  constexpr rlim_t kProcesses = 8;
  constexpr rlim_t kData = 160 << 20;  // room for the threads' stacks
  const fs::path file = top_ / "opened-before";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Exit statuses: 0 or the step that failed; 50 + n: n threads started.
  const int status = runForked([&] {
    (void)::signal(SIGXFSZ, SIG_IGN);  // the write fails rather than kills
    SandboxSettings settings{user_, (top_ / "empty").string(), {}};
    settings.maxProcesses = kProcesses;
    settings.maxData = kData;
    if (!enterSandbox(settings)) return kFilterFailed;
    if (::write(fd, "log line\n", 9) != -1 || errno != EFBIG) return 1;
#ifndef MURL_TEST_SANITIZER
    // Small allocations go on; one larger than the limit fails.
    std::vector<char> small(1 << 20, 'x');
    void* big = std::malloc(2 * kData);
    if (big != nullptr) return 2;
    if (small.back() != 'x') return 3;
#endif
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::thread> threads;
    for (rlim_t i = 0; i < 2 * kProcesses; ++i) {
      try {
        threads.emplace_back([&] {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return done; });
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    const int started = static_cast<int>(threads.size());
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
    return 50 + started;
  });
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << describeStatus(status);
  ASSERT_GE(WEXITSTATUS(status), 50) << "step " << WEXITSTATUS(status) << " failed";
  // The process's own thread is the first of the account's processes; a
  // sanitizer's runtime may start threads of its own, which count too.
#ifdef MURL_TEST_SANITIZER
  EXPECT_GE(WEXITSTATUS(status) - 50, 1);
  EXPECT_LE(WEXITSTATUS(status) - 50, static_cast<int>(kProcesses) - 1);
#else
  EXPECT_EQ(WEXITSTATUS(status) - 50, static_cast<int>(kProcesses) - 1);
#endif
  EXPECT_EQ(fs::file_size(file), 0u);
}

struct Refusal {
  const char* name;
  // Prepares the directory (made 0755, root's, before); returns the account
  // to ask for, given the test's own.
  std::function<std::string(const fs::path& dir, const std::string& user, uid_t uid)> prepare;
  const char* expected;  // part of the error
};

TEST_F(SandboxAsRoot, RefusesAnUnsafeDirectoryOrAMissingAccount) {
  const Refusal cases[] = {
      {"writable by others",
       [](const fs::path& dir, const std::string& user, uid_t) {
         ::chmod(dir.c_str(), 0757);
         return user;
       },
       "is writable by group or others"},
      {"writable by the group",
       [](const fs::path& dir, const std::string& user, uid_t) {
         ::chmod(dir.c_str(), 0775);
         return user;
       },
       "is writable by group or others"},
      {"owned by the account",
       [](const fs::path& dir, const std::string& user, uid_t uid) {
         (void)!::chown(dir.c_str(), uid, 0);
         return user;
       },
       "is not owned by root"},
      {"a symbolic link",
       [](const fs::path& dir, const std::string& user, uid_t) {
         fs::remove(dir);
         fs::create_symlink("/", dir);
         return user;
       },
       "opening empty directory"},
      {"not empty",
       [](const fs::path& dir, const std::string& user, uid_t) {
         std::ofstream(dir / "left-over") << "what the sandbox must not see\n";
         return user;
       },
       "is not empty (it holds \"left-over\")"},
      {"missing account",
       [](const fs::path&, const std::string&, uid_t) { return std::string("murltsbx-missing"); },
       "privilege separation account murltsbx-missing does not exist"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = top_ / "empty";
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string user = c.prepare(dir, user_, uid_);
    SandboxedChild child({user, dir.string(), {}});
    const std::string report = child.report();
    EXPECT_EQ(report.rfind("error: ", 0), 0u) << report;
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace murl::server::testing
