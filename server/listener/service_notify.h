// The service manager's readiness protocol: when systemd starts the server
// as a Type=notify service it names a datagram socket in $NOTIFY_SOCKET, and
// the server reports its state there ("READY=1" once it serves, "STOPPING=1"
// when it shuts down). Outside such a service every call does nothing.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace murl::server {

inline constexpr std::string_view kNotifySocketVariable = "NOTIFY_SOCKET";

// Sends `state` ("KEY=value" lines) as one datagram to $NOTIFY_SOCKET: an
// absolute path, or an abstract socket name after a leading '@'. Succeeds
// without sending when the variable is unset or empty.
Status notifyServiceManager(std::string_view state);

// "RELOADING=1" with the monotonic time the reload began, as the service
// manager asks of a reload it is to wait for.
std::string reloadingState();

}  // namespace murl::server
