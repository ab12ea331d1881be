// Resuming a detached session: a session's monitor listens for claims on
// an abstract socket named after the session, and the monitor of a
// resuming connection claims the session there.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "event_log.h"
#include "monitor.h"
#include "session_monitor.h"

namespace murl::server {
namespace {

using privsep::Type;
using privsep::Writer;

sockaddr_un abstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return a;
}

}  // namespace

void Monitor::listenForClaims() {
  UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t len = 0;
  const sockaddr_un a = abstractAddress(resumeSocketName(m_ticket->id), len);
  if (!s.valid() || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0 ||
      ::listen(s.get(), 4) != 0) {
    logEvent(LogPriority::Warning, "session of user %lld from %s: cannot be resumed: %s",
             userIndex(), from(), std::strerror(errno));
    return;
  }
  m_claims = std::move(s);
}

// Another monitor claims this session for a resuming connection: the
// claim is checked here, where the resume secret is, and the connection
// goes to this session's network process.
void Monitor::answerClaim() {
  UniqueFd c(::accept4(m_claims.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!c.valid()) return;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    return;  // only the server's own processes claim sessions
  }
  auto m = privsep::receive(c.get(), std::chrono::steady_clock::now() + kClaimWait);
  if (!m || m->type != Type::ResumeClaim || !m->fd.valid()) return;
  privsep::Reader rd(m->body);
  const auto claimant = static_cast<int64_t>(rd.u64());
  const auto th = rd.fixed<32>();
  const auto proof = rd.fixed<32>();
  privsep::ConnectionState state;
  privsep::takeState(rd, state);
  if (!rd.done()) return;
  const auto answer = [&](std::string_view why) { (void)privsep::send(c.get(), refused(why)); };
  if (m_user == nullptr || claimant != m_user->userIndex)
    return answer("the session is another user's");
  const crypto::Sha256Digest expected = channel::resumeProof(m_ticket->secret, th);
  if (!constantTimeEqual(expected, proof)) return answer("wrong resume proof");
  Writer w(Type::TakeOver);
  privsep::putState(w, state);
  if (Status s = privsep::send(m_notices.get(), w, m->fd.get()); !s) {
    return answer("the session is ending");
  }
  (void)privsep::send(c.get(), Writer(Type::ClaimTaken));
}

// The socket of the session this connection resumes, connected, and held
// by one of the server's own processes. The error is the refusal's text.
Result<UniqueFd> Monitor::connectToSession() {
  UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s.valid()) return errorf("resume socket: %s", std::strerror(errno));
  // A listener whose queue is full (one that never accepts, which any
  // local account may bind once the session has ended) would keep
  // connect() waiting for ever: the send time-out bounds it, and the send
  // of the claim too.
  const timeval wait{std::chrono::duration_cast<std::chrono::seconds>(kClaimWait).count(), 0};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    return errorf("resume socket: %s", std::strerror(errno));
  }
  socklen_t len = 0;
  const sockaddr_un a = abstractAddress(resumeSocketName(*m_resumeId), len);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    if (errno == EAGAIN) return Error("no session of that identifier (its socket does not accept)");
    return Error("no session of that identifier");
  }
  // Any local account may bind an abstract name, the name of a session
  // that has ended included: nothing goes to a listener that is not one of
  // the server's own processes. The credentials are those the listener
  // had when it called listen(), which no later change of its undoes.
  ucred holder{};
  socklen_t holderLen = sizeof holder;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &holder, &holderLen) != 0) {
    return errorf("the session's socket: %s", std::strerror(errno));
  }
  if (holder.uid != ::geteuid()) {
    logEvent(LogPriority::Warning,
             "resume of user %lld from %s: the socket of that identifier is held by uid %u "
             "(process %d), not by the server",
             userIndex(), from(), static_cast<unsigned>(holder.uid), static_cast<int>(holder.pid));
    return Error("no session of that identifier");
  }
  return s;
}

// This connection resumes another: its monitor gets the connection, with
// this connection's keys, once it has checked the proof.
bool Monitor::claim(privsep::Message& m) {
  m_stage = Stage::Over;
  auto request = privsep::parseClaim(m.body);
  if (!request || !m.fd.valid()) {
    logEvent(LogPriority::Warning,
             "resume of user %lld from %s: malformed claim: connection closed", userIndex(),
             from());
    return false;
  }
  const auto refuse = [&](const std::string& why) {
    logEvent(LogPriority::Warning, "resume of user %lld from %s refused: %s", userIndex(), from(),
             why.c_str());
    return reply(refused(why)).ok();
  };
  // A resume passes the same account checks as a login (the account may
  // have been locked, have expired or /etc/nologin appeared while the
  // session was detached), before its session is even looked for.
  if (accountsInUse(m_options)) {
    auto admitted = LoginSession::admit(m_options, m_user->userIndex, remoteHost(m_peer));
    if (!admitted) {
      const AccountMapping* a = accountFor(m_options, m_user->userIndex);
      return refuse(format("account %s: %s", a != nullptr ? a->account.c_str() : "(none)",
                           admitted.error().message().c_str()));
    }
  }
  auto s = connectToSession();
  if (!s) return refuse(s.error().message());
  privsep::ConnectionState state;
  state.clientToServer = m_clientToServer;
  state.serverToClient = m_serverToClient;
  state.readSeq = request->readSeq;
  state.writeSeq = request->writeSeq;
  state.paddingSize = request->paddingSize;
  state.protocolMode = request->protocolMode;
  state.unread = request->unread;
  state.clientReceived = request->clientReceived;
  state.from = m_peer;
  Writer w(Type::ResumeClaim);
  w.u64(static_cast<uint64_t>(m_user->userIndex)).raw(m_th).raw(request->proof);
  privsep::putState(w, state);
  if (Status st = privsep::send(s->get(), w, m.fd.get()); !st) {
    return refuse("no session of that identifier");
  }
  auto answer = privsep::receive(s->get(), std::chrono::steady_clock::now() + kClaimWait);
  if (!answer) return refuse("the session did not answer: " + answer.error().message());
  if (answer->type == Type::ClaimTaken) return reply(Writer(Type::ClaimTaken)).ok();
  privsep::Reader rd(answer->body);
  const std::string why = rd.str(privsep::kMaxText);
  return refuse(why.empty() ? std::string("refused") : why);
}

}  // namespace murl::server
