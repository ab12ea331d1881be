#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <pwd.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "event_log.h"
#include "util/fd.h"
#include "util/text.h"

// The sanitizers' runtimes make calls of their own when threads start and
// end (alternate signal stacks, thread names, the CPU set); their builds
// allow those.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MURL_SANDBOX_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MURL_SANDBOX_SANITIZER 1
#endif
#endif

#ifdef MURL_SANDBOX_SANITIZER
// The runtime's own: where its reports go.
extern "C" void __sanitizer_set_report_fd(void* fd);
#endif

namespace murl::server {
namespace {

constexpr rlim_t kMaxDescriptors = 64;

Error sysError(const char* what) {
  return errorf("sandbox: %s: %s", what, std::strerror(errno));
}

// ---- identity and root ----

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<Account> lookUpAccount(const std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return errorf("sandbox: looking up account %s: %s", name.c_str(), std::strerror(rc));
    }
    if (found == nullptr) {
      return errorf("privilege separation account %s does not exist", name.c_str());
    }
    if (pw.pw_uid == 0 || pw.pw_gid == 0) {
      return errorf("privilege separation account %s has root's user or group id", name.c_str());
    }
    return Account{pw.pw_uid, pw.pw_gid};
  }
}

// Whether the directory open as `fd` holds nothing but "." and "..". Read
// through a descriptor of its own, so that `fd` keeps its position.
Status checkEmpty(int fd, const std::string& path) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return errorf("sandbox: reading %s: %s", path.c_str(), std::strerror(errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int err = errno;
    ::close(own);
    return errorf("sandbox: reading %s: %s", path.c_str(), std::strerror(err));
  }
  std::string found;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      found = name;
      break;
    }
  }
  ::closedir(d);
  if (!found.empty()) {
    return errorf("sandbox: empty directory %s is not empty (it holds %s): remove what is in it",
                  path.c_str(), text::quote(found).c_str());
  }
  return {};
}

// mkdir -p, each new directory root's and 0755; then the directory itself
// is opened (never through a symbolic link) and checked: a directory, owned
// by root, writable by nobody else. The open descriptor is what becomes the
// root, so the checked directory is the one entered.
Result<UniqueFd> openEmptyDir(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return errorf("sandbox: empty directory %s is not an absolute path", path.c_str());
  }
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      // The mode given to mkdir is narrowed by the umask.
      if (::chmod(prefix.c_str(), 0755) != 0) {
        return errorf("sandbox: chmod %s: %s", prefix.c_str(), std::strerror(errno));
      }
    } else if (errno != EEXIST) {
      return errorf("sandbox: mkdir %s: %s", prefix.c_str(), std::strerror(errno));
    }
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return errorf("sandbox: opening empty directory %s: %s", path.c_str(), std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return errorf("sandbox: stat %s: %s", path.c_str(), std::strerror(errno));
  }
  if (st.st_uid != 0) {
    return errorf("sandbox: empty directory %s is not owned by root", path.c_str());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorf("sandbox: empty directory %s is writable by group or others (mode %04o)",
                  path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  // Whatever it holds would be within reach of the sandboxed process.
  if (Status s = checkEmpty(dir.get(), path); !s) return s.error();
  return dir;
}

Status becomeAccount(const Account& account) {
  if (::setgroups(1, &account.gid) != 0) return sysError("setgroups");
  if (::setresgid(account.gid, account.gid, account.gid) != 0) return sysError("setresgid");
  if (::setresuid(account.uid, account.uid, account.uid) != 0) return sysError("setresuid");

  // Root must be gone for good, and every id must be the account's.
  if (::setuid(0) != -1 || ::seteuid(0) != -1) {
    return Error("sandbox: root could be taken back after the identity change");
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0) return sysError("getresuid");
  if (::getresgid(&rgid, &egid, &sgid) != 0) return sysError("getresgid");
  if (ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
      egid != account.gid || sgid != account.gid) {
    return Error("sandbox: user or group ids are not the account's after the identity change");
  }
  gid_t groups[2];
  const int n = ::getgroups(2, groups);
  if (n != 1 || groups[0] != account.gid) {
    return Error("sandbox: supplementary groups are not the account's group alone");
  }
  return {};
}

// ---- limits ----

Status setLimit(int resource, rlim_t value, const char* name) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0)
    return errorf("sandbox: getrlimit %s: %s", name, std::strerror(errno));
  // Never above what is already in force: the limit only goes down.
  const rlim_t v = std::min({value, now.rlim_cur, now.rlim_max});
  const rlimit want{v, v};
  if (::setrlimit(resource, &want) != 0) {
    return errorf("sandbox: setrlimit %s: %s", name, std::strerror(errno));
  }
  return {};
}

Status setLimits(const SandboxSettings& settings, bool identityChanged) {
  for (const ResourceLimit& l : settings.limits) {
    if (::setrlimit(l.resource, &l.value) != 0) {
      return errorf("sandbox: setrlimit %d: %s", static_cast<int>(l.resource),
                    std::strerror(errno));
    }
  }
  if (Status s = setLimit(RLIMIT_CORE, 0, "RLIMIT_CORE"); !s) return s;
  // Its standard descriptors are /dev/null and its log goes to its parent
  // over a socket: no file is the process's to write, whatever it opened.
  if (Status s = setLimit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE"); !s) return s;
  if (Status s = setLimit(RLIMIT_NOFILE, kMaxDescriptors, "RLIMIT_NOFILE"); !s) return s;
  // The filter lets no process start; this bounds the threads, which count
  // as processes here, of all the account's processes together.
  if (settings.maxProcesses != 0 && identityChanged) {
    if (Status s = setLimit(RLIMIT_NPROC, settings.maxProcesses, "RLIMIT_NPROC"); !s) return s;
  }
#ifndef MURL_SANDBOX_SANITIZER
  if (settings.maxData != 0) {
    if (Status s = setLimit(RLIMIT_DATA, settings.maxData, "RLIMIT_DATA"); !s) return s;
  }
#endif
  return {};
}

// ---- system call filter ----

class Filter {
 public:
  explicit Filter(scmp_filter_ctx ctx) : m_ctx(ctx) {}
  ~Filter() {
    if (m_ctx != nullptr) ::seccomp_release(m_ctx);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  scmp_filter_ctx get() const { return m_ctx; }

  // One rule; several rules for the same call are alternatives. A call this
  // architecture does not have is left out.
  Status add(uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    const int nr = ::seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return {};
    const std::vector<scmp_arg_cmp> cmp(args);
    const int rc = ::seccomp_rule_add_array(m_ctx, action, nr, static_cast<unsigned>(cmp.size()),
                                            cmp.empty() ? nullptr : cmp.data());
    if (rc != 0) return errorf("sandbox: filter rule for %s: %s", name, std::strerror(-rc));
    return {};
  }
  Status allow(const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    return add(SCMP_ACT_ALLOW, name, args);
  }

 private:
  scmp_filter_ctx m_ctx;
};

// A condition on argument `index` (libseccomp's SCMP_An macros are C
// compound literals).
scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp c{};
  c.arg = index;
  c.op = op;
  c.datum_a = a;
  c.datum_b = b;
  return c;
}

// Calls allowed whatever their arguments.
constexpr const char* kAllowed[] = {
    // Bytes in and out of sockets, the terminal and wake-up descriptors.
    "read",
    "write",
    "readv",
    "writev",
    "recvfrom",
    "sendto",
    "recvmsg",
    "sendmsg",
    "shutdown",
    "close",
    // The addresses and options of sockets it already has.
    "getsockname",
    "getpeername",
    "getsockopt",
    "setsockopt",
    "lseek",
    "poll",
    "ppoll",
    "eventfd2",
    "pipe2",
    // Threads.
    "set_robust_list",
    "rseq",
    "futex",
    "sched_yield",
    "gettid",
    "exit",
    "exit_group",
    // Memory (mmap and mprotect below).
    "munmap",
    "madvise",
    "mlock",  // keys kept out of swap
    "munlock",
    "mremap",
    "brk",
    // Signals: masks around thread start, abort()'s handler reset.
    "rt_sigprocmask",
    "rt_sigaction",
    "rt_sigreturn",
    "restart_syscall",
    // Ids, clocks, randomness.
    "getpid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "clock_nanosleep",
    "nanosleep",
    "getrandom",
#ifdef MURL_SANDBOX_SANITIZER
    "sigaltstack",
    "sched_getaffinity",
    "prctl",
#endif
};

}  // namespace

Status installSyscallFilter() {
  Filter filter(::seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (filter.get() == nullptr) return Error("sandbox: seccomp_init failed");
  // Every thread, those already running included; a call made through
  // another architecture's entry (32-bit, x32) ends the process too.
  if (int rc = ::seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return errorf("sandbox: filter thread sync: %s", std::strerror(-rc));
  }
  if (int rc = ::seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      rc != 0) {
    return errorf("sandbox: filter architecture action: %s", std::strerror(-rc));
  }

  Status s;
  for (const char* name : kAllowed) {
    if (s = filter.allow(name); !s) return s;
  }

  // Threads only: clone must share the thread group. clone3 passes its
  // flags in memory, out of the filter's sight, so it fails as if the
  // kernel lacked it and the C library falls back to clone.
  if (s = filter.allow("clone", {arg(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)}); !s) {
    return s;
  }
  if (s = filter.add(SCMP_ACT_ERRNO(ENOSYS), "clone3"); !s) return s;

  // abort() and raise() signal the process itself, and nothing else.
  if (s = filter.allow("tgkill", {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))});
      !s) {
    return s;
  }
  // No new executable memory.
  for (const char* name : {"mmap", "mprotect"}) {
    if (s = filter.allow(name, {arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}); !s) return s;
  }

  // Descriptor flags and status flags, nothing else of fcntl.
  for (int cmd : {F_GETFD, F_SETFD, F_GETFL, F_SETFL}) {
    if (s = filter.allow("fcntl", {arg(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(cmd))}); !s) {
      return s;
    }
  }
  // The terminal's size and the bytes waiting; the request is an unsigned
  // int widened to a long, so only its low 32 bits are compared.
  for (unsigned long request : {TIOCGWINSZ, TIOCSWINSZ, FIONREAD}) {
    if (s = filter.allow("ioctl", {arg(1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request)}); !s) {
      return s;
    }
  }

  if (int rc = ::seccomp_load(filter.get()); rc != 0) {
    return errorf("sandbox: loading the system call filter: %s", std::strerror(-rc));
  }
  return {};
}

Result<SandboxReport> enterSandbox(const SandboxSettings& settings) {
  SandboxReport report;
  if (::geteuid() == 0) {
    Result<Account> account = lookUpAccount(settings.user);
    if (!account) return account.error();
    Result<UniqueFd> dir = openEmptyDir(settings.emptyDir);
    if (!dir) return dir.error();
    if (::fchdir(dir->get()) != 0) return sysError("entering the empty directory");
    if (::chroot(".") != 0) return sysError("chroot");
    if (::chdir("/") != 0) return sysError("chdir /");
    dir->reset();
    if (Status s = becomeAccount(*account); !s) return s.error();
    report.identityChanged = true;
  } else {
    report.skipped = kSandboxSkippedAsNonRoot;
  }

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sysError("PR_SET_NO_NEW_PRIVS");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return sysError("PR_SET_DUMPABLE");
  if (settings.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, settings.parentDeathSignal, 0, 0, 0) != 0) {
      return sysError("PR_SET_PDEATHSIG");
    }
    if (::getppid() != settings.parent) return Error("sandbox: the parent process has ended");
  }
  if (Status s = setLimits(settings, report.identityChanged); !s) return s.error();
#ifdef MURL_SANDBOX_SANITIZER
  // A report file can no longer be opened: reports go to the log instead
  // (for a started process, the socket to its parent).
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(eventLogFd())));
#endif
  if (Status s = installSyscallFilter(); !s) return s.error();
  return report;
}

Result<std::unique_ptr<channel::Conn>> awaitConnectionSandboxed(int sock,
                                                                privsep::NetworkSettings& settings,
                                                                pid_t parent, const char* role) {
  SandboxSettings confinement;
  confinement.user = settings.sandboxUser;
  confinement.emptyDir = settings.sandboxDir;
  confinement.parentDeathSignal = SIGKILL;
  confinement.parent = parent;
  confinement.maxProcesses = static_cast<rlim_t>(settings.sandboxProcesses);
  confinement.maxData = static_cast<rlim_t>(settings.sandboxData);
  if (auto sandbox = enterSandbox(confinement); !sandbox) {
    logEvent(LogPriority::Error, "%s: %s", role, sandbox.error().message().c_str());
    return sandbox.error();
  }
  auto fd = privsep::receiveConnection(sock, settings);
  if (!fd) return fd.error();
  return channel::Conn::adopt(std::move(*fd));
}

}  // namespace murl::server
