// One knock connection: read the message up to the client's half-close,
// verify it, answer with one line, and open the shell port for the address.
#pragma once

#include <memory>
#include <string>

#include "channel/net.h"
#include "server_context.h"

namespace murl::server {

void serveKnock(channel::Conn& conn, const std::string& peer, ServerContext& ctx);

}  // namespace murl::server
