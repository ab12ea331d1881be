// What every connection handler of the server shares. Built once at start-up;
// afterwards only the knock gate and the counters change (both thread-safe),
// the connection limits, which only the accepting thread reads and a reload
// on SIGHUP sets, and the served users with their accounts, which a reload
// replaces as a whole while each connection keeps the set it started with.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "address_slots.h"
#include "knock.h"
#include "pty_shell.h"
#include "server_options.h"
#include "user_table.h"
#include "util/secret.h"

namespace murl::server {

// What one connection is served with from its start to its end: the users
// admitted and the settings as last (re)loaded. `options` holds the running
// values of the settings only a restart changes, and the reloaded account
// mappings, PAM and root login settings and limits.
struct Served {
  ServerOptions options;
  UserTable users;

  // The account user index `userIndex`'s sessions run under: nullptr when
  // no mapping names it.
  const AccountMapping* accountFor(int64_t userIndex) const {
    return server::accountFor(options, userIndex);
  }
};

// The current Served set. A reload swaps it whole; a connection takes it
// once and keeps it, so that a reload never changes a running session.
class ServedUsers {
 public:
  std::shared_ptr<const Served> take() const {
    std::lock_guard lock(m_mu);
    return m_current;
  }
  void replace(std::shared_ptr<const Served> next) {
    std::lock_guard lock(m_mu);
    m_current.swap(next);
    // The old set (in `next`) is released after the lock, possibly last.
  }

 private:
  mutable std::mutex m_mu;
  std::shared_ptr<const Served> m_current;
};

struct ServerContext {
  // The settings as started, apart from the connection limits that a
  // reload sets (read by the accepting thread only). Session code that
  // needs a reloadable setting reads it from its Served set.
  ServerOptions options;
  ServedUsers served{};
  KnockGate gate;
  SecretString loginPassword;
  ShellCommand shellCommand;
  std::atomic<int64_t> activeSessions{0};
  std::atomic<int64_t> activeKnocks{0};
  AddressSlots sessionSlots{};
  AddressSlots knockSlots{};
  // Reads the settings again, as at start-up (unset: SIGHUP changes nothing).
  std::function<ParsedOptions()> rereadOptions{};
  // The credentials derived at start-up from a master secret or mnemonic,
  // which a reload serves again under the new mappings; without one (an
  // enrolment directory) a reload reads the enrolment files again.
  std::optional<UserTable> derivedUsers{};
};

}  // namespace murl::server
