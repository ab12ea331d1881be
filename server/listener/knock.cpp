#include "knock.h"

#include <charconv>

#include "util/secret.h"

namespace murl::server {
namespace {

// Splits off the next line (without its line feed); false when no line feed remains.
bool nextLine(std::string_view& rest, std::string_view& line) {
  const size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  return true;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool takePrefix(std::string_view line, std::string_view prefix, std::string_view& value) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  value = line.substr(prefix.size());
  return true;
}

}  // namespace

Result<KnockMessage> parseKnockMessage(std::string_view message) {
  if (message.size() > kMaxKnockMessage) return errorf("knock message too long");
  std::string_view rest = message;
  std::string_view line;
  std::string_view value;
  KnockMessage out;

  if (!nextLine(rest, line) || !takePrefix(line, "USER:", value)) {
    return errorf("knock message lacks the USER line");
  }
  out.user = std::string(value);

  if (!nextLine(rest, line) || !takePrefix(line, "USER-INDEX:", value)) {
    return errorf("knock message lacks the USER-INDEX line");
  }
  int64_t index = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
  if (value.empty() || value.front() == '0' || value.front() == '-' || ec != std::errc() ||
      end != value.data() + value.size() || index < 1 || index > 999) {
    return errorf("knock message has a bad user index");
  }
  out.userIndex = index;

  if (!nextLine(rest, line) || !takePrefix(line, "SHELL:", value)) {
    return errorf("knock message lacks the SHELL line");
  }
  out.shell = std::string(value);

  for (size_t i = 0; i < kKnockHashCount; ++i) {
    if (!nextLine(rest, line)) return errorf("knock message has %zu hash lines, expected 12", i);
    if (!isLowerHex64(line))
      return errorf("knock hash line %zu is not 64 lower-case hex digits", i + 1);
    out.hashes.emplace_back(line);
  }
  if (!rest.empty()) return errorf("knock message has bytes after the last hash line");
  return out;
}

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
