// The network process of a shell connection: the whole protocol a client
// speaks, from the mode line to the end of the session, run sandboxed.
// The monitor that started it holds the secrets and the privileges.
#pragma once

#include <string>

#include "channel/connkey.h"

namespace murl::server {

// The first line the server sends: the protocol mode and its offers.
std::string modeLine(const channel::ConnKeyNonce* serverNonce = nullptr,
                     const channel::ConnKeyV2Offer* v2Offer = nullptr,
                     const channel::ConnKeyV3Offer* v3Offer = nullptr);

// The process started with "--network-child": the monitor's request socket
// on descriptor 3, its notice socket on 4, the socket its log lines go to
// on 5 (the connection comes later, over the request socket). Returns the
// exit status.
int runNetworkProcess();

}  // namespace murl::server
