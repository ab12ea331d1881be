// The privileged side of one shell connection. The listener forks it ahead
// of each connection, so that one always waits ready; it starts the
// connection's network process (which alone reads the client's bytes,
// sandboxed) before the connection comes, and answers that process's
// requests in the order a login takes them: who the client is, whether
// the login is good, the shell, its end. It holds only the credentials of
// the users the connection may belong to, and the session's resume secret
// never leaves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/resume.h"
#include "monitor_context.h"
#include "util/fd.h"

namespace murl::server {

// The abstract socket a resumable session's monitor listens on for claims
// from other monitors ("\0murl-server/resume/<identifier in hex>").
std::string resumeSocketName(const channel::ResumeId& id);

// The monitor's side of the connection from `peer` whose network process
// is at the other end of `requests` and `notices`, which users `admitted`
// may have made (none listed: every user): gives it its settings, then
// answers its requests until it ends or asks out of order. Runs in the
// monitor's process; tests call it to play the network process.
void serveNetworkProcess(const MonitorContext& ctx, const std::string& peer,
                         const std::optional<std::vector<int64_t>>& admitted, UniqueFd requests,
                         UniqueFd notices);

// The process the listener forks ahead of a shell connection: it starts
// its network process at once, then waits on `listener` for the connection
// (HAND_OVER), serves it to its end and ends the process. With
// `stopSessions` the session ends when the listener does.
[[noreturn]] void runSessionMonitor(const MonitorContext& ctx, UniqueFd listener,
                                    bool stopSessions);

}  // namespace murl::server
