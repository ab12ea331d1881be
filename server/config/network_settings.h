// The settings a network or knock process is started with (its SETUP
// message), drawn from the server's settings: what it offers its client and
// the bounds of its sandbox.
#pragma once

#include "privsep_ipc.h"
#include "server_options.h"

namespace murl::server {

privsep::NetworkSettings networkSettings(const ServerOptions& o);

}  // namespace murl::server
