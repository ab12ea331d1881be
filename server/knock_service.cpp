#include "knock_service.h"

#include <array>

#include "event_log.h"

namespace murl::server {
namespace {

void reply(channel::Conn& conn, std::string_view line) {
  // The verdict is all the client waits for; a failed write only means the
  // client has gone, and the connection is closed right after anyway.
  (void)conn.writeAll(asBytes(line));
}

}  // namespace

void serveKnock(channel::Conn& conn, const std::string& peer, ServerContext& ctx) {
  // One deadline for the whole exchange: a silent or slow client costs this
  // connection a bounded time and nothing else.
  const auto deadline = std::chrono::steady_clock::now() + ctx.options.handshakeTimeout;
  conn.setReadDeadline(firstByteDeadline(ctx.options));
  conn.setWriteDeadline(deadline);

  std::string message;
  std::array<uint8_t, 1024> buf{};
  for (bool first = true;; first = false) {
    auto n = conn.read(buf);
    if (!n) {
      if (n.error().is(ErrorKind::EndOfStream)) break;  // the client's half-close
      logEvent("knock from %s: %s: %s", peer.c_str(),
               first ? "nothing received" : "no complete message", n.error().message().c_str());
      return;
    }
    if (first) conn.setReadDeadline(deadline);
    if (message.size() + *n > kMaxKnockMessage) {
      logEvent(LogPriority::Warning, "knock from %s: refused: message longer than %zu bytes",
               peer.c_str(), kMaxKnockMessage);
      reply(conn, kKnockRefused);
      return;
    }
    message.append(reinterpret_cast<const char*>(buf.data()), *n);
  }

  auto parsed = parseKnockMessage(message);
  if (!parsed) {
    logEvent(LogPriority::Warning, "knock from %s: refused: %s", peer.c_str(),
             parsed.error().message().c_str());
    reply(conn, kKnockRefused);
    return;
  }
  const KnockVerdict verdict = verifyKnock(*parsed, ctx.served.take()->users);
  logEvent(verdict == KnockVerdict::Accepted ? LogPriority::Info : LogPriority::Warning,
           "knock from %s for user %lld: %s", peer.c_str(),
           static_cast<long long>(parsed->userIndex), knockVerdictText(verdict));
  if (verdict != KnockVerdict::Accepted) {
    reply(conn, kKnockRefused);
    return;
  }
  // Open the gate before answering: the client dials as soon as it has the verdict.
  ctx.gate.open(peer, parsed->userIndex);
  reply(conn, kKnockSuccess);
}

}  // namespace murl::server
