#include "resume_registry.h"

#include "util/secret.h"

namespace murl::server {

void ResumeRegistry::park(ParkedSession& session) {
  std::lock_guard lock(m_mutex);
  m_parked[session.ticket->id] = &session;
}

bool ResumeRegistry::unpark(ParkedSession& session) {
  std::lock_guard lock(m_mutex);
  auto it = m_parked.find(session.ticket->id);
  if (it == m_parked.end() || it->second != &session) return false;
  m_parked.erase(it);
  return true;
}

Status ResumeRegistry::claim(const channel::ResumeId& id, long long userIndex,
                             std::span<const uint8_t> proof, const crypto::Sha256Digest& th,
                             ResumeHandover& handover) {
  std::lock_guard lock(m_mutex);
  auto it = m_parked.find(id);
  if (it == m_parked.end()) return Error("no detached session of that identifier");
  ParkedSession& parked = *it->second;
  if (parked.userIndex != userIndex) return Error("the detached session is another user's");
  const crypto::Sha256Digest expected = channel::resumeProof(parked.ticket->secret, th);
  if (!constantTimeEqual(expected, proof)) return Error("wrong resume proof");
  m_parked.erase(it);
  std::lock_guard sessionLock(parked.mutex);
  parked.handover = &handover;
  parked.cv.notify_all();
  return {};
}

size_t ResumeRegistry::parked() const {
  std::lock_guard lock(m_mutex);
  return m_parked.size();
}

}  // namespace murl::server
