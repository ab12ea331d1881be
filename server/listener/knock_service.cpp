#include "knock_service.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <memory>

#include "channel/net.h"
#include "event_log.h"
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

privsep::Writer encodeKnockFields(const KnockMessage& knock) {
  privsep::Writer w(privsep::Type::Knock);
  w.u64(static_cast<uint64_t>(knock.userIndex)).str(knock.user).str(knock.shell);
  w.u8(static_cast<uint8_t>(knock.hashes.size()));
  for (const std::string& h : knock.hashes) w.str(h);
  return w;
}

Result<KnockMessage> parseKnockFields(const privsep::Message& m) {
  privsep::Reader rd(m.body);
  KnockMessage k;
  k.userIndex = static_cast<int64_t>(rd.u64());
  k.user = rd.str(kMaxKnockMessage);
  k.shell = rd.str(kMaxKnockMessage);
  const size_t count = rd.u8();
  for (size_t i = 0; i < count && i < kKnockHashCount; ++i) k.hashes.push_back(rd.str(64));
  if (m.type != privsep::Type::Knock || !rd.done() || count != kKnockHashCount) {
    return Error("malformed knock from its process");
  }
  return k;
}

void answerKnockProcess(UniqueFd& socket, const std::string& peer, const UserTable& users,
                        KnockGate& gate, const std::function<void()>& decided) {
  auto m = privsep::receive(socket.get(), std::chrono::steady_clock::now());
  if (!m) {
    if (!m.error().is(ErrorKind::Timeout)) socket.reset();
    return;
  }
  auto knock = parseKnockFields(*m);
  if (!knock) {
    logEvent(LogPriority::Warning, "knock from %s: %s: knock process stopped", peer.c_str(),
             knock.error().message().c_str());
    socket.reset();
    return;
  }
  const KnockVerdict verdict = verifyKnock(*knock, users);
  // What the client sent is a user's name and knock hashes, when it is
  // right: no copy stays in this process, which every monitor is forked from.
  secureWipe(knock->user.data(), knock->user.capacity());
  for (std::string& h : knock->hashes) secureWipe(h.data(), h.capacity());
  logEvent(verdict == KnockVerdict::Accepted ? LogPriority::Info : LogPriority::Warning,
           "knock from %s for user %lld: %s", peer.c_str(),
           static_cast<long long>(knock->userIndex), knockVerdictText(verdict));
  // The window opens before the answer: the client dials as soon as it has it.
  if (verdict == KnockVerdict::Accepted) gate.open(peer, knock->userIndex);
  decided();
  privsep::Writer w(privsep::Type::KnockVerdict);
  w.u8(verdict == KnockVerdict::Accepted ? 1 : 0);
  (void)privsep::send(socket.get(), w);
  // Whatever else the process sends is never read.
  socket.reset();
}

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
