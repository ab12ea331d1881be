#include "shell_handle.h"

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace murl::server {

using privsep::Type;

Status ShellHandle::resize(const channel::WindowSize& size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.width;
  ws.ws_ypixel = size.height;
  if (::ioctl(master(), TIOCSWINSZ, &ws) != 0) {
    return errorf("TIOCSWINSZ: %s", std::strerror(errno));
  }
  return {};
}

std::optional<channel::ExitStatus> ShellHandle::exitStatus() const {
  if (!m_status) return std::nullopt;
  if (WIFEXITED(*m_status)) {
    return channel::ExitStatus{channel::ExitStatus::Exited,
                               static_cast<uint32_t>(WEXITSTATUS(*m_status))};
  }
  if (WIFSIGNALED(*m_status)) {
    return channel::ExitStatus{channel::ExitStatus::Signaled,
                               static_cast<uint32_t>(WTERMSIG(*m_status))};
  }
  return std::nullopt;
}

std::string ShellHandle::describeStatus() const {
  if (!m_status) return "running";
  if (WIFEXITED(*m_status)) return "exit " + std::to_string(WEXITSTATUS(*m_status));
  if (WIFSIGNALED(*m_status)) return "signal " + std::to_string(WTERMSIG(*m_status));
  return "status " + std::to_string(*m_status);
}

Result<std::unique_ptr<MonitoredShell>> MonitoredShell::start(MonitorLink& monitor,
                                                              const TerminalSetup& t) {
  privsep::TerminalRequest r;
  r.rows = t.rows;
  r.cols = t.cols;
  r.width = t.width;
  r.height = t.height;
  r.term = t.term;
  auto m = monitor.ask(privsep::encodeTerminal(r), Type::ShellStarted);
  if (!m) return m.error();
  privsep::Reader rd(m->body);
  const auto pid = static_cast<pid_t>(rd.u32());
  if (!rd.done() || !m->fd.valid()) return Error("monitor: malformed answer");
  return std::make_unique<MonitoredShell>(monitor, std::move(m->fd), pid);
}

void MonitoredShell::askStatus() {
  if (ended() || m_monitor.awaitingAnswer()) return;
  if (Status s = m_monitor.post(privsep::Writer(Type::ShellStatus), Type::Status); !s) {
    take(s.error());
  }
}

void MonitoredShell::takeReport() {
  if (m_monitor.awaitingAnswer()) take(m_monitor.answer());
}

void MonitoredShell::terminate() {
  if (m_monitor.awaitingAnswer()) takeReport();
  if (!ended()) take(m_monitor.ask(privsep::Writer(Type::Hangup), Type::Status));
}

void MonitoredShell::take(Result<privsep::Message> answer) {
  if (ended()) return;
  if (!answer) {
    setStatus(0);  // the monitor is gone, and with it the shell
    return;
  }
  privsep::Reader rd(answer->body);
  const bool reaped = rd.u8() == 1;
  const int status = static_cast<int>(rd.u32());
  if (rd.done() && reaped) setStatus(status);
}

}  // namespace murl::server
