// The knock protocol, the listener's side: the verification of a knock the
// knock process has parsed (knock_message.h), and the gate that remembers
// which addresses have knocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "knock_message.h"
#include "user_table.h"
#include "util/clock.h"
#include "util/error.h"

namespace murl::server {

enum class KnockVerdict { Accepted, UnknownUser, WrongUsername, WrongHashes };
const char* knockVerdictText(KnockVerdict verdict);

// Every hash is compared in constant time, and all twelve are compared even
// after a mismatch, so the reply time tells nothing about which one failed.
KnockVerdict verifyKnock(const KnockMessage& message, const UserTable& users);

// Addresses that knocked successfully, each with the user it knocked for and
// the moment its window closes. Thread-safe.
class KnockGate {
 public:
  KnockGate(std::chrono::nanoseconds window, const Clock& clock = systemClock());

  void open(const std::string& address, int64_t userIndex);
  // The users whose window is still open for this address, in index order.
  std::vector<int64_t> usersFor(const std::string& address);

 private:
  void pruneLocked(SteadyTime now);

  std::chrono::nanoseconds m_window;
  const Clock& m_clock;
  std::mutex m_mu;
  std::map<std::string, std::map<int64_t, SteadyTime>> m_open;  // address -> user -> expiry
};

}  // namespace murl::server
