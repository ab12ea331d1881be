#include "knock_process.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <memory>

#include "channel/net.h"
#include "event_log.h"
#include "knock_message.h"
#include "process_title.h"
#include "sandbox.h"

namespace murl::server {
namespace {

constexpr int kListenerFd = privsep::kFirstPassedFd;
constexpr int kLogFd = privsep::kFirstPassedFd + 1;

void reply(channel::Conn& conn, std::string_view line) {
  // The verdict is all the client waits for; a failed write only means the
  // client has gone, and the connection is closed right after anyway.
  (void)conn.writeAll(asBytes(line));
}

void serveKnock(channel::Conn& conn, const privsep::NetworkSettings& settings) {
  const char* peer = settings.peer.c_str();
  // One deadline for the whole exchange: a silent or slow client costs this
  // connection a bounded time and nothing else.
  const auto deadline = std::chrono::steady_clock::now() + settings.handshakeTimeout;
  conn.setReadDeadline(privsep::firstByteDeadline(settings));
  conn.setWriteDeadline(deadline);

  std::string message;
  std::array<uint8_t, 1024> buf{};
  for (bool first = true;; first = false) {
    auto n = conn.read(buf);
    if (!n) {
      if (n.error().is(ErrorKind::EndOfStream)) break;  // the client's half-close
      logEvent("knock from %s: %s: %s", peer, first ? "nothing received" : "no complete message",
               n.error().message().c_str());
      return;
    }
    if (first) conn.setReadDeadline(deadline);
    if (message.size() + *n > kMaxKnockMessage) {
      logEvent(LogPriority::Warning, "knock from %s: refused: message longer than %zu bytes", peer,
               kMaxKnockMessage);
      reply(conn, kKnockRefused);
      return;
    }
    message.append(reinterpret_cast<const char*>(buf.data()), *n);
  }

  auto parsed = parseKnockMessage(message);
  if (!parsed) {
    logEvent(LogPriority::Warning, "knock from %s: refused: %s", peer,
             parsed.error().message().c_str());
    reply(conn, kKnockRefused);
    return;
  }
  // The listener checks the knock and opens the window before it answers:
  // the client dials as soon as it has the verdict.
  if (!privsep::send(kListenerFd, encodeKnockFields(*parsed))) return;
  auto verdict = privsep::receive(kListenerFd, deadline);
  if (!verdict || verdict->type != privsep::Type::KnockVerdict || verdict->body.size() != 1) {
    return;
  }
  reply(conn, verdict->body[0] == 1 ? kKnockSuccess : kKnockRefused);
}

}  // namespace

int runKnockProcess() {
  sendEventLogTo(kLogFd);
  // Before the sandbox, which forbids PR_SET_NAME.
  setProcessTitle("knock", "murl-knock");
  const pid_t parent = ::getppid();
  auto setup =
      privsep::receive(kListenerFd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!setup || setup->type != privsep::Type::KnockSetup) return 1;
  auto settings = privsep::parseSetup(setup->body);
  if (!settings) return 1;
  prepareEventLog();
  // A knock waiting for a listener that has gone would wait for ever: the
  // listener's end is this process's end.
  auto conn = awaitConnectionSandboxed(kListenerFd, *settings, parent, "knock process");
  if (!conn) return 1;
  serveKnock(**conn, *settings);
  return 0;
}

}  // namespace murl::server
