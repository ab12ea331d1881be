// The privileged side of one shell connection. The listener forks it for
// each connection; it starts the connection's network process (which
// alone reads the client's bytes, sandboxed) and answers that process's
// requests in the order a login takes them: who the client is, whether
// the login is good, the shell, its end. It holds only the credentials of
// the users the connection may belong to, and the session's resume secret
// never leaves it.
#pragma once

#include <string>

#include "channel/resume.h"
#include "server_context.h"
#include "util/fd.h"

namespace murl::server {

// The abstract socket a resumable session's monitor listens on for claims
// from other monitors ("\0murl-server/resume/<identifier in hex>").
std::string resumeSocketName(const channel::ResumeId& id);

// The monitor's side of the connection from `peer` whose network process
// is at the other end of `requests` and `notices`: answers its requests
// until it ends or asks out of order. Runs in the monitor's process; tests
// call it to play the network process.
void serveNetworkProcess(ServerContext& ctx, const std::string& peer, UniqueFd requests,
                         UniqueFd notices);

// Serves connection `conn` from `peer` to its end and ends the process;
// runs in the process forked for the connection.
[[noreturn]] void runSessionMonitor(ServerContext& ctx, UniqueFd conn, const std::string& peer);

}  // namespace murl::server
