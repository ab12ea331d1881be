#include "monitor_link.h"

namespace murl::server {

using privsep::Type;

Result<privsep::Message> MonitorLink::ask(const privsep::Writer& w, Type expected, int fd) {
  // The answer to a posted request comes first: it must not pass for this one's.
  if (m_posted) (void)answer();
  if (Status s = privsep::send(m_fd, w, fd); !s) return s.error().wrap("monitor");
  return receive(expected);
}

Status MonitorLink::post(const privsep::Writer& w, Type expected) {
  if (m_posted) return Error("monitor: a request is still open");
  if (Status s = privsep::send(m_fd, w); !s) return s.error().wrap("monitor");
  m_posted = expected;
  return {};
}

Result<privsep::Message> MonitorLink::answer() {
  if (!m_posted) return Error("monitor: no request is open");
  const Type expected = *m_posted;
  m_posted.reset();
  return receive(expected);
}

Result<privsep::Message> MonitorLink::receive(Type expected) {
  auto m = privsep::receive(m_fd, std::chrono::steady_clock::now() + kMonitorWait);
  if (!m) return m.error().wrap("monitor");
  if (m->type == expected) return m;
  if (m->type == Type::Refused) {
    privsep::Reader rd(m->body);
    return Error(rd.str(privsep::kMaxText));
  }
  return errorf("monitor: unexpected %s", privsep::typeName(m->type));
}

}  // namespace murl::server
