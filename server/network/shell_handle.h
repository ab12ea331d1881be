// A session's shell as the network process sees it. The shell runs in
// another process's care (its monitor's, which started it as the user):
// what this process holds is the master side of its terminal, to read,
// write and size, and the shell's state as that process reports it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "channel/frames.h"
#include "monitor_link.h"
#include "terminal_setup.h"
#include "util/error.h"
#include "util/fd.h"

namespace murl::server {

class ShellHandle {
 public:
  virtual ~ShellHandle() = default;

  // The terminal's master side, non-blocking.
  virtual int master() const = 0;
  virtual pid_t pid() const = 0;

  // Sets the terminal's size (TIOCSWINSZ); the kernel tells the shell's
  // foreground process group (SIGWINCH).
  Status resize(const channel::WindowSize& size);

  // Whether the shell has ended, asked without waiting. The answer is known
  // at once (ended() tells), or comes on reportFd(), which becomes readable
  // then: takeReport() reads it.
  virtual void askStatus() = 0;
  // The descriptor an asked status arrives on while one is awaited; -1 when
  // none is.
  virtual int reportFd() const { return -1; }
  virtual void takeReport() {}

  // Hangs up the shell, gives it a moment to exit, and learns its status.
  // Waits for that (a few seconds at most): for the end of a session, once
  // nothing else is waiting. Safe to call more than once.
  virtual void terminate() = 0;

  bool ended() const { return m_status.has_value(); }
  // The wait status once the shell has ended.
  std::optional<int> waitStatus() const { return m_status; }
  // The status as the client hears it: an exit code or a signal, when known.
  std::optional<channel::ExitStatus> exitStatus() const;
  // "exit 0", "signal 9", or "running".
  std::string describeStatus() const;

 protected:
  void setStatus(int waitStatus) { m_status = waitStatus; }

 private:
  std::optional<int> m_status;
};

// The shell a monitor started for this session, reported on by that
// monitor over its request socket. When the monitor is gone, so is the
// shell.
class MonitoredShell final : public ShellHandle {
 public:
  // Asks the monitor to start the shell in a terminal of the set-up.
  static Result<std::unique_ptr<MonitoredShell>> start(MonitorLink& monitor,
                                                       const TerminalSetup& terminal);
  MonitoredShell(MonitorLink& monitor, UniqueFd master, pid_t pid)
      : m_monitor(monitor), m_master(std::move(master)), m_pid(pid) {}
  ~MonitoredShell() override { terminate(); }
  MonitoredShell(const MonitoredShell&) = delete;
  MonitoredShell& operator=(const MonitoredShell&) = delete;

  int master() const override { return m_master.get(); }
  pid_t pid() const override { return m_pid; }
  void askStatus() override;
  int reportFd() const override { return m_monitor.awaitingAnswer() ? m_monitor.fd() : -1; }
  void takeReport() override;
  void terminate() override;

 private:
  // Takes the monitor's STATUS answer (or its absence: the monitor and the
  // shell are gone).
  void take(Result<privsep::Message> answer);

  MonitorLink& m_monitor;
  UniqueFd m_master;
  pid_t m_pid;
};

}  // namespace murl::server
