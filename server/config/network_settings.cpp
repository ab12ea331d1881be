#include "network_settings.h"

#include <algorithm>

namespace murl::server {
namespace {

// What the sandboxed processes may need at most. A network process runs its
// session in one thread; the room for three is kept for the threads a
// sanitizer's runtime or a library may start in it. A knock process runs one.
constexpr uint64_t kNetworkThreads = 3;
// Beside the resume buffer: the relay's buffers, the cryptographic
// library's, and the threads' stacks (8 MiB each by default).
constexpr uint64_t kDataBesideResumeBuffer = uint64_t{128} << 20;

// Every process and thread the sandbox's account has, counted together:
// the network processes of MaxSessions connections and the one started
// ahead, the knock processes and theirs; twice over, for the sessions a
// listener that was restarted left running.
uint64_t sandboxProcesses(const ServerOptions& o) {
  const auto sessions = static_cast<uint64_t>(std::max<int64_t>(o.maxSessions, 0)) + 1;
  const auto knocks = static_cast<uint64_t>(kMaxKnockConnections) + 1;
  return 2 * (kNetworkThreads * sessions + knocks);
}

}  // namespace

privsep::NetworkSettings networkSettings(const ServerOptions& o) {
  privsep::NetworkSettings s;
  s.handshakeTimeout = o.handshakeTimeout;
  s.connKey = o.connKey;
  s.offerPq = o.offerPq;
  s.offeredFeatures = o.offeredFeatures;
  s.padding = o.padding;
  s.fixedPadding = o.fixedPadding;
  s.readySeparate = o.readySeparate;
  s.resumeBuffer = o.resumeBuffer;
  s.detachTimeout = o.detachTimeout;
  s.sandboxUser = o.privsepUser;
  s.sandboxDir = kPrivsepDirectory;
  s.sandboxProcesses = sandboxProcesses(o);
  // The resume buffer, and a copy of it while a resume replays it.
  s.sandboxData =
      kDataBesideResumeBuffer + 2 * static_cast<uint64_t>(std::max<int64_t>(o.resumeBuffer, 0));
  return s;
}

}  // namespace murl::server
