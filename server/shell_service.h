// One shell-server connection: mode line, login, negotiation, then the
// shell in a pseudo-terminal relayed over the encrypted stream.
#pragma once

#include <string>

#include "channel/connkey.h"
#include "channel/net.h"
#include "server_context.h"

namespace murl::server {

// The plain line that opens every connection; with a server nonce it
// carries the offer of per-connection keys (version 1), with a version-2
// offer the offer of forward-secret keys, in that order.
std::string modeLine(const channel::ConnKeyNonce* serverNonce = nullptr,
                     const channel::ConnKeyV2Offer* v2Offer = nullptr);

void serveShell(channel::Conn& conn, const std::string& peer, ServerContext& ctx);

}  // namespace murl::server
