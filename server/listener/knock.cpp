#include "knock.h"

#include "util/secret.h"

namespace murl::server {
const char* knockVerdictText(KnockVerdict verdict) {
  switch (verdict) {
    case KnockVerdict::Accepted:
      return "accepted";
    case KnockVerdict::UnknownUser:
      return "refused: user index not served";
    case KnockVerdict::WrongUsername:
      return "refused: username does not match the user index";
    case KnockVerdict::WrongHashes:
      return "refused: knock hashes do not verify";
  }
  return "refused";
}

KnockVerdict verifyKnock(const KnockMessage& message, const UserTable& users) {
  const UserCredentials* user = users.find(message.userIndex);
  if (user == nullptr) return KnockVerdict::UnknownUser;
  if (message.hashes.size() != kKnockHashCount) return KnockVerdict::WrongHashes;

  bool hashesMatch = true;
  for (size_t i = 0; i < kKnockHashCount; ++i) {
    hashesMatch &= constantTimeEqual(asBytes(message.hashes[i]), user->knockHashes[i].bytes());
  }
  if (!hashesMatch) return KnockVerdict::WrongHashes;
  if (!constantTimeEqual(asBytes(message.user), asBytes(user->username))) {
    return KnockVerdict::WrongUsername;
  }
  return KnockVerdict::Accepted;
}

KnockGate::KnockGate(std::chrono::nanoseconds window, const Clock& clock)
    : m_window(window), m_clock(clock) {}

void KnockGate::open(const std::string& address, int64_t userIndex) {
  std::lock_guard lock(m_mu);
  const SteadyTime now = m_clock.now();
  pruneLocked(now);
  m_open[address][userIndex] = now + m_window;
}

std::vector<int64_t> KnockGate::usersFor(const std::string& address) {
  std::lock_guard lock(m_mu);
  pruneLocked(m_clock.now());
  std::vector<int64_t> users;
  const auto it = m_open.find(address);
  if (it == m_open.end()) return users;
  for (const auto& [user, expiry] : it->second) users.push_back(user);
  return users;
}

// Only clients with valid knock hashes add entries, and every entry expires
// after the window, so pruning on each use keeps the table small.
void KnockGate::pruneLocked(SteadyTime now) {
  for (auto it = m_open.begin(); it != m_open.end();) {
    auto& users = it->second;
    for (auto u = users.begin(); u != users.end();) {
      u = u->second <= now ? users.erase(u) : std::next(u);
    }
    it = users.empty() ? m_open.erase(it) : std::next(it);
  }
}

}  // namespace murl::server
