// What every connection handler of the server shares. Built once at start-up;
// afterwards only the knock gate and the counters change (both thread-safe).
#pragma once

#include <atomic>
#include <cstdint>

#include "knock.h"
#include "pty_shell.h"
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
};

}  // namespace murl::server
