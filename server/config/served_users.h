// The users a connection is served with and the settings it runs under, as
// last (re)loaded. The listener loads and reloads them; each session's
// monitor takes the set once and keeps it.
#pragma once

#include <memory>
#include <mutex>

#include "server_options.h"
#include "user_table.h"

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

}  // namespace murl::server
