// A program running in a pseudo-terminal: the shell of one session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resource_limits.h"
#include "terminal_setup.h"
#include "util/error.h"
#include "util/fd.h"

namespace murl::server {

// The identity a command takes on before it runs, when that is not the
// server's own.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the whole supplementary list, sorted, without duplicates
};

// What runs in a session's terminal, and the world it runs in: only what is
// listed here, nothing else of the server's.
struct ShellCommand {
  std::vector<std::string> argv;      // argv[0] is an absolute path unless `program` is set
  std::vector<std::string> env;       // "NAME=value" entries, the whole environment (TERM included)
  std::string workingDirectory;       // "/" is used when it cannot be entered
  std::vector<ResourceLimit> limits;  // set before the exec (a failed one is left as is)
  std::string program = {};           // the file executed; empty: argv[0]
  // Taken on after the limits are set and before the working directory is
  // entered; a working directory that cannot be entered is then reported
  // on the terminal.
  std::optional<RunAs> runAs = std::nullopt;
  // The file mode creation mask the command starts with: a login's default
  // unless PAM's session (pam_umask) set another.
  mode_t umask = 022;
};

// The command's environment with TERM set to `term` (replacing any TERM).
std::vector<std::string> withTerm(std::vector<std::string> env, const std::string& term);

// A fresh pseudo-terminal, both sides close-on-exec; the master side is what
// a PtyShell keeps, the slave side becomes the command's terminal.
struct PseudoTerminal {
  UniqueFd master;
  UniqueFd slave;
  std::string slaveName;  // "/dev/pts/N"

  // Of the set-up's size.
  static Result<PseudoTerminal> open(const TerminalSetup& setup);
};

// A session's shell: a program in a pseudo-terminal, in this process's
// care. Its terminal's master side goes to the session's network process.
class PtyShell final {
 public:
  // Starts the command as the leader of a new session whose controlling
  // terminal is the slave side of a fresh pseudo-terminal of the set-up's
  // size (80x24 by default); the set-up's TERM, when given, replaces the
  // command's. The master side is non-blocking and close-on-exec. The command
  // starts with the default disposition for every signal, no signal blocked,
  // umask 022, the command's environment, working directory and resource
  // limits, and no descriptor but the terminal.
  static Result<std::unique_ptr<PtyShell>> spawn(const ShellCommand& command,
                                                 const TerminalSetup& setup = {});
  // As spawn, in a terminal opened beforehand (whose slave side the caller
  // may have prepared), with the command's environment as it is. When the
  // command has a `runAs`, the child takes on that identity and checks that
  // it cannot get back to root's, or ends with a message on the terminal.
  static Result<std::unique_ptr<PtyShell>> spawnIn(PseudoTerminal terminal,
                                                   const ShellCommand& command);
  ~PtyShell();  // terminate()
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  int master() const { return m_master.get(); }
  pid_t pid() const { return m_pid; }
  // Reaps the child if it has exited; true once it has been reaped.
  bool reapIfExited();
  // Hangs up the program's process group, gives it a moment to exit, kills
  // it if it does not, and reaps it. Safe to call more than once.
  void terminate();
  // The wait status once reaped.
  std::optional<int> waitStatus() const { return m_status; }

 private:
  PtyShell(UniqueFd master, pid_t pid) : m_master(std::move(master)), m_pid(pid) {}

  UniqueFd m_master;
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

}  // namespace murl::server
