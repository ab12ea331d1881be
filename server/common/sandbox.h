// The sandbox of the process that handles a connection's network bytes.
// Once inside, the process holds no privilege, sees an empty root, can open
// no file, create no socket, run no program and start no process: it only
// moves bytes between the descriptors it already has (or is passed) and
// starts threads of its own. Any other system call ends the process with
// SIGSYS.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/net.h"
#include "privsep_ipc.h"
#include "resource_limits.h"
#include "util/error.h"

namespace murl::server {

struct SandboxSettings {
  // The unprivileged account the process becomes; only used as root.
  std::string user = "_murl";
  // The empty directory that becomes the root; made when missing (root's,
  // 0755). Only used as root.
  std::string emptyDir = "/run/murl-server/empty";
  // Extra limits, set before the sandbox's own (which win where they clash).
  std::vector<ResourceLimit> limits;
  // RLIMIT_NPROC: the processes and threads the account may have, all its
  // processes together (0: none set). Only set once the process is the
  // account: without root it would count every process of the user who
  // started the server.
  rlim_t maxProcesses = 0;
  // RLIMIT_DATA: the process's heap and private writable memory, thread
  // stacks included (0: none set). Not set in sanitizer builds, whose
  // runtimes map terabytes of shadow memory that the limit counts.
  rlim_t maxData = 0;
  // The process ends with this signal when `parent` ends (0: it does not).
  // Set after the identity change, which would clear it; a parent already
  // gone is an error.
  int parentDeathSignal = 0;
  pid_t parent = 0;
};

struct SandboxReport {
  // Whether the account, root and identity change took place (as root).
  bool identityChanged = false;
  // One line for the log when steps were skipped; empty when none were.
  std::string skipped;
};

// Enters the sandbox, for good. Everything the process needs from the file
// system must be loaded before (time zone, libcrypto's set-up and so on).
//
// As root: looks up the account, makes sure the empty directory exists and
// is root's and writable by nobody else, enters it as the new root and
// takes on the account's user, group and only that group; then checks that
// root cannot be had back, and bounds the account's processes. Always: no
// new privileges, not dumpable, no core files, no file written to (a file
// size limit of 0: the process's log goes to its parent over a socket),
// at most 64 descriptors, bounded data memory, and then the system call
// filter (installSyscallFilter).
//
// An error leaves the process half way: the caller must end it.
Result<SandboxReport> enterSandbox(const SandboxSettings& settings);

// The system call filter on its own, for every thread of the process: an
// allow-list of what a relay needs (socket and terminal I/O, descriptor
// passing, poll, wake-up pipes and eventfds, threads, memory, clocks,
// randomness). clone3 fails with ENOSYS so that thread creation falls back
// to clone, which is allowed with CLONE_THREAD only. Some calls are allowed
// only with certain arguments: ioctl for TIOCGWINSZ, TIOCSWINSZ and FIONREAD;
// fcntl for F_GETFD, F_SETFD, F_GETFL and F_SETFL; tgkill to this process
// (abort, raise); mmap and mprotect without PROT_EXEC. Not allowed among
// others: opening files (stdout's first buffered write, which looks at the
// stream with fstat, too; stderr is unbuffered and fine), dup, kill, prctl,
// sockets of any new kind, exec, fork. Anything else kills the process.
Status installSyscallFilter();

// How a network or knock process, started ahead of its connection with its
// settings read, goes on: it enters the sandbox (its parent's end ends it
// by SIGKILL), then waits on `sock` for CONNECTION, for as long as it
// takes. A sandbox that fails is logged, prefixed with `role`.
Result<std::unique_ptr<channel::Conn>> awaitConnectionSandboxed(int sock,
                                                                privsep::NetworkSettings& settings,
                                                                pid_t parent, const char* role);

// The line enterSandbox reports when not running as root.
inline constexpr const char* kSandboxSkippedAsNonRoot =
    "sandbox: not running as root: account, chroot and identity change skipped";

}  // namespace murl::server
