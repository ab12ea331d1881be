// What every connection handler of the server shares. Built once at start-up;
// afterwards only the knock gate and the counters change (both thread-safe),
// and the connection limits, which only the accepting thread reads and a
// reload on SIGHUP sets.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "address_slots.h"
#include "knock.h"
#include "pty_shell.h"
#include "resume_registry.h"
#include "server_options.h"
#include "user_table.h"
#include "util/secret.h"

namespace murl::server {

struct ServerContext {
  ServerOptions options;
  UserTable users;
  KnockGate gate;
  SecretString loginPassword;
  ShellCommand shellCommand;
  std::atomic<int64_t> activeSessions{0};
  std::atomic<int64_t> activeKnocks{0};
  AddressSlots sessionSlots{};
  AddressSlots knockSlots{};
  ResumeRegistry resumes{};
  // Reads the settings again, as at start-up (unset: SIGHUP changes nothing).
  std::function<ParsedOptions()> rereadOptions{};
};

// A client speaks at once: the knock message right after connecting, the
// first record (or the per-connection key line) right after the mode line.
// A connection that sends nothing for this long is closed, whatever the
// handshake time-out, so that idle sockets hold their slots briefly.
inline constexpr std::chrono::seconds kFirstByteTimeout{2};

// The deadline of a client's first byte, counted from now.
inline std::chrono::steady_clock::time_point firstByteDeadline(const ServerOptions& o) {
  return std::chrono::steady_clock::now() +
         std::min<std::chrono::seconds>(kFirstByteTimeout, o.handshakeTimeout);
}

}  // namespace murl::server
