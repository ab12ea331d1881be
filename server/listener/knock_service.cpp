#include "knock_service.h"

#include <chrono>

#include "event_log.h"
#include "util/secret.h"

namespace murl::server {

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

}  // namespace murl::server
