// What the listener holds from start-up to its end. Built once at start-up;
// afterwards only the knock gate and the counters change (both thread-safe),
// the connection limits, which only the accepting thread reads and a reload
// on SIGHUP sets, and the served users with their accounts, which a reload
// replaces as a whole while each connection keeps the set it started with.
// The login password and the shell command are the session monitors'; the
// listener keeps them only to hand them to each monitor it forks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "address_slots.h"
#include "knock.h"
#include "monitor_context.h"
#include "pty_shell.h"
#include "served_users.h"
#include "server_options.h"
#include "user_table.h"
#include "util/fd.h"
#include "util/secret.h"

namespace murl::server {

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

  // What a session monitor forked from this process is given.
  MonitorContext forMonitor() {
    return {served, derivedUsers, loginPassword, shellCommand, options.command};
  }
};

// The users a connection from `peer` may belong to: those whose knock
// window is open for its address, or every user (nullopt) when the server
// takes no knocks.
std::optional<std::vector<int64_t>> admittedUsers(ServerContext& ctx, const std::string& peer);

// A session monitor's side of the connection from `peer`, admitted as the
// knock gate says now, in this process: tests call it to play the network
// process at the other end of `requests` and `notices`.
void serveNetworkProcess(ServerContext& ctx, const std::string& peer, UniqueFd requests,
                         UniqueFd notices);

}  // namespace murl::server
