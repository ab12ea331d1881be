// The knock protocol, server side: the message a client sends before it may
// reach the shell server, its verification, and the gate that remembers
// which addresses have knocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "user_table.h"
#include "util/clock.h"
#include "util/error.h"

namespace murl::server {

// Largest knock message read: the fixed lines and twelve hash lines take
// under 900 bytes, leaving room for long usernames and shell types.
inline constexpr size_t kMaxKnockMessage = 4096;

inline constexpr std::string_view kKnockSuccess = "Authorization successful\n";
inline constexpr std::string_view kKnockRefused = "Authorization failed\n";
// The answer when the server has no knock slot for the client's address.
inline constexpr std::string_view kKnockBusy = "Server busy\n";

struct KnockMessage {
  std::string user;
  int64_t userIndex = 0;
  std::string shell;
  std::vector<std::string> hashes;
};

// Parses the whole message the client sent before its half-close: "USER:",
// "USER-INDEX:" (1 to 999, no leading zeros), "SHELL:" and twelve lines of 64
// lower-case hexadecimal digits, each line ended by a line feed, nothing after.
Result<KnockMessage> parseKnockMessage(std::string_view message);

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
