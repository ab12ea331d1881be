// One shell-server connection: mode line, login, negotiation, then the
// shell in a pseudo-terminal relayed over the encrypted stream.
#pragma once

#include <string>

#include "channel/net.h"
#include "server_context.h"

namespace murl::server {

// The plain line that opens every connection.
std::string modeLine();

void serveShell(channel::Conn& conn, const std::string& peer, ServerContext& ctx);

}  // namespace murl::server
