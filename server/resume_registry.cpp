#include "resume_registry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "util/secret.h"

namespace murl::server {

void ResumeHandover::finish() {
  std::lock_guard lock(m_mutex);
  m_done = true;
  m_cv.notify_all();
}

bool ResumeHandover::waitDone(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(m_mutex);
  if (!deadline) {
    m_cv.wait(lock, [this] { return m_done; });
    return true;
  }
  return m_cv.wait_until(lock, *deadline, [this] { return m_done; });
}

ResumableSession::ResumableSession(long long userIndex, const channel::ResumeTicket& ticket)
    : m_userIndex(userIndex),
      m_ticket(ticket),
      m_claimed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ResumableSession::attach(channel::Conn* conn) {
  std::lock_guard lock(m_mutex);
  m_attached = conn;
}

ResumeHandover* ResumableSession::waitClaim(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_until(lock, deadline, [this] { return m_claim != nullptr; });
  return std::exchange(m_claim, nullptr);
}

ResumeHandover* ResumableSession::takeClaim() {
  std::lock_guard lock(m_mutex);
  uint64_t count = 0;
  if (m_claimed.get() >= 0) (void)!::read(m_claimed.get(), &count, sizeof count);
  return std::exchange(m_claim, nullptr);
}

void ResumeRegistry::add(ResumableSession& session) {
  std::lock_guard lock(m_mutex);
  m_sessions[session.m_ticket.id] = &session;
}

void ResumeRegistry::remove(ResumableSession& session) {
  std::lock_guard lock(m_mutex);
  auto it = m_sessions.find(session.m_ticket.id);
  if (it != m_sessions.end() && it->second == &session) m_sessions.erase(it);
}

Status ResumeRegistry::claim(const channel::ResumeId& id, long long userIndex,
                             std::span<const uint8_t> proof, const crypto::Sha256Digest& th,
                             ResumeHandover& handover) {
  std::lock_guard lock(m_mutex);
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return Error("no session of that identifier");
  ResumableSession& session = *it->second;
  if (session.m_userIndex != userIndex) return Error("the session is another user's");
  const crypto::Sha256Digest expected = channel::resumeProof(session.m_ticket.secret, th);
  if (proof.size() != expected.size() || !constantTimeEqual(expected, proof)) {
    return Error("wrong resume proof");
  }
  std::lock_guard sessionLock(session.m_mutex);
  if (session.m_claim != nullptr) return Error("another resume of the session is under way");
  session.m_claim = &handover;
  // The old link may still look alive here: closing it ends its relay,
  // which then finds this claim.
  if (session.m_attached != nullptr) session.m_attached->close();
  session.m_cv.notify_all();
  const uint64_t one = 1;
  if (session.m_claimed.get() >= 0) (void)!::write(session.m_claimed.get(), &one, sizeof one);
  return {};
}

bool ResumeRegistry::withdraw(const channel::ResumeId& id, ResumeHandover& handover) {
  // The registry's lock keeps a listed session alive: it leaves the
  // registry before its task takes a last claim and ends.
  std::lock_guard lock(m_mutex);
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return false;
  ResumableSession& session = *it->second;
  std::lock_guard sessionLock(session.m_mutex);
  if (session.m_claim != &handover) return false;
  session.m_claim = nullptr;
  return true;
}

size_t ResumeRegistry::size() const {
  std::lock_guard lock(m_mutex);
  return m_sessions.size();
}

}  // namespace murl::server
