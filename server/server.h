// The server process: start-up (options, secrets, credential derivation) and
// the accept loop that hands each connection to a task of its own.
#pragma once

#include <span>
#include <string_view>

#include "pty_shell.h"
#include "server_context.h"
#include "server_options.h"

namespace murl::server {

// The program and environment of each session's terminal. The environment is
// the server's own without the login password, with TERM set (the server's
// TERM, else xterm-256color).
ShellCommand buildShellCommand(const ServerOptions& options);

// Listens on the configured addresses and serves until SIGINT or SIGTERM.
Status runServer(ServerContext& ctx);

// Everything after the process posture: returns the exit status (2 for
// option errors, 1 for start-up failures, 0 after a signal).
int serverMain(std::span<const std::string_view> args);

}  // namespace murl::server
