#include "server_context.h"

#include "session_monitor.h"

namespace murl::server {

std::optional<std::vector<int64_t>> admittedUsers(ServerContext& ctx, const std::string& peer) {
  if (ctx.options.noKnock) return std::nullopt;
  return ctx.gate.usersFor(peer);
}

void serveNetworkProcess(ServerContext& ctx, const std::string& peer, UniqueFd requests,
                         UniqueFd notices) {
  serveNetworkProcess(ctx.forMonitor(), peer, admittedUsers(ctx, peer), std::move(requests),
                      std::move(notices));
}

}  // namespace murl::server
