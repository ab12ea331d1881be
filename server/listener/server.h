// The server process: start-up (options, secrets, credential derivation) and
// the accept loop that hands each connection to a task of its own.
#pragma once

#include <span>
#include <string_view>

#include "pty_shell.h"
#include "server_context.h"
#include "server_options.h"

namespace murl::server {

// The program of each session's terminal and the world it starts in. The
// environment holds only HOME, USER, LOGNAME, SHELL, PATH, TERM, LANG, LC_*
// and the variables named with --pass-env: the server's values, and for
// HOME, USER, LOGNAME and SHELL the password database's when the server has
// none; PATH and TERM have defaults. The working directory is HOME; the
// resource limits are the given ones (the server's at start-up).
ShellCommand buildShellCommand(const ServerOptions& options,
                               std::span<const ResourceLimit> startupLimits);

// Listens on the configured addresses and serves until SIGINT or SIGTERM.
Status runServer(ServerContext& ctx);

// Everything after the process posture: returns the exit status (2 for
// option errors, 1 for start-up failures, 0 after a signal).
int serverMain(std::span<const std::string_view> args,
               std::span<const ResourceLimit> startupLimits);

}  // namespace murl::server
