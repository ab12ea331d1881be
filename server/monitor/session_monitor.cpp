#include "session_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "crypto/crypto.h"
#include "event_log.h"
#include "login_session.h"
#include "privsep_ipc.h"
#include "process_title.h"

namespace murl::server {
namespace {

using privsep::Type;
using privsep::Writer;

// How long a monitor waits for the monitor of the session a resume names.
constexpr auto kClaimWait = std::chrono::seconds(4);
// How long a monitor that was told to stop waits for its network process
// to finish the session before it ends it.
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long a monitor waits for the last lines of a network process that
// has ended or been killed.
constexpr auto kLogDrainWait = std::chrono::seconds(1);

// The poll timeout until `at` (none: -1).
int timeoutUntil(std::optional<std::chrono::steady_clock::time_point> at) {
  if (!at) return -1;
  return static_cast<int>(std::max<int64_t>(
      0, std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now())
             .count()));
}

int gStopPipe = -1;

void onStopSignal(int) {
  const int saved = errno;
  const char c = 1;
  (void)!::write(gStopPipe, &c, 1);
  errno = saved;
}

// The peer's host for PAM, without its port.
std::string remoteHost(const std::string& peer) {
  auto split = channel::splitHostPort(peer);
  return split ? split->first : peer;
}

// The session's shell: the server's command under the server's own
// account, or the login shell of the account the login was admitted under.
Result<std::unique_ptr<PtyShell>> startShell(const ServerContext& ctx, LoginSession* login,
                                             const TerminalSetup& setup) {
  if (login == nullptr) return PtyShell::spawn(ctx.shellCommand, setup);
  // What a login keeps of the server's environment is what the server's
  // command gets besides the entries that describe the account.
  LoginShellSettings settings;
  settings.command = ctx.options.command;
  settings.limits = ctx.shellCommand.limits;
  settings.term = setup.term;
  for (const std::string& e : ctx.shellCommand.env) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name == "TERM") {
      if (settings.term.empty()) settings.term = e.substr(5);
    } else if (name != "HOME" && name != "USER" && name != "LOGNAME" && name != "SHELL" &&
               name != "PATH") {
      settings.inherited.push_back(e);
    }
  }
  auto terminal = PseudoTerminal::open(setup);
  if (!terminal) return terminal.error();
  return login->startShell(std::move(*terminal), settings);
}

Writer refused(std::string_view why) {
  Writer w(Type::Refused);
  w.str(why);
  return w;
}

Writer shellState(const PtyShell& shell) {
  Writer w(Type::Status);
  const std::optional<int> status = shell.waitStatus();
  w.u8(status ? 1 : 0).u32(static_cast<uint32_t>(status.value_or(0)));
  return w;
}

// Whether the server's ConnKey setting lets a connection be keyed with
// key-exchange version `version` (0: the session keys themselves). The
// network process applies the same rule to the client; here it holds
// against the network process, so that a compromised one cannot have the
// long-term session keys sent to it where the server requires connection
// keys.
bool connKeyVersionAllowed(ConnKeyPolicy policy, bool offerPq, int version) {
  if (version == 3 && !offerPq) return false;
  switch (policy) {
    case ConnKeyPolicy::Off:
      return version == 0;
    case ConnKeyPolicy::Offer:
      return version >= 0 && version <= 3;
    case ConnKeyPolicy::Require:
      return version >= 1 && version <= 3;
    case ConnKeyPolicy::RequireV2:
      return version == 2 || version == 3;
    case ConnKeyPolicy::RequireV3:
      return version == 3;
  }
  return false;
}

sockaddr_un abstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return a;
}

class Monitor {
 public:
  explicit Monitor(ServerContext& ctx) : m_ctx(ctx) {}
  // However the session ended, its network process goes before its shell
  // and login are undone (by the members' destructors).
  ~Monitor() {
    if (m_child > 0) (void)::kill(m_child, SIGKILL);
    // What it wrote before its end is logged still.
    m_childLog.drain(std::chrono::steady_clock::now() + kLogDrainWait);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the network process, ahead of any connection, and gives it
  // its settings.
  Status start();
  // The connection from `peer` that users `admitted` (see admittedUsers)
  // may have made: the others' credentials are wiped from this process.
  // False when there is none.
  bool takeCandidates(const std::string& peer, const std::optional<std::vector<int64_t>>& admitted);
  // Waits on `listener` for the connection (HAND_OVER), logging the
  // network process's lines meanwhile.
  Result<privsep::Message> awaitHandOver(int listener);
  // Passes the connection to the started network process and serves it.
  void run(UniqueFd conn);
  // Gives the network process on `requests` its settings, then answers it
  // until it ends or breaks the order; tells it of resumes on `notices`.
  void serve(UniqueFd requests, UniqueFd notices);

 private:
  enum class Stage { Identify, Password, LoggedIn, Running, Over };

  // False: the network process broke the order; the connection ends.
  bool handle(privsep::Message& m);
  bool identify(std::span<const uint8_t> body);
  bool password(std::span<const uint8_t> body);
  bool startShellFor(std::span<const uint8_t> body);
  bool claim(privsep::Message& m);
  Status sendSetup();
  Status sendNonces();
  void answer();
  void answerClaim();
  void listenForClaims();
  Status reply(const Writer& w, int fd = -1);
  void takeRequests(UniqueFd requests);
  long long userIndex() const { return m_user ? static_cast<long long>(m_user->userIndex) : -1; }

  ServerContext& m_ctx;
  std::string m_peer;
  const char* from() const { return m_peer.c_str(); }
  ServerOptions m_options;  // the settings as this connection was accepted
  UserTable m_candidates;   // the users this connection may belong to, and no other
  Stage m_stage = Stage::Identify;
  UniqueFd m_requests;  // the network process asks, this process answers
  UniqueFd m_notices;   // this process tells the network process of a resume
  pid_t m_child = -1;
  ChildLog m_childLog;  // the network process's log lines
  // The server nonces of this connection's offers, picked here; the first
  // record is opened only under the one of the version it was keyed with.
  privsep::OfferNonces m_nonces{};

  const UserCredentials* m_user = nullptr;
  bool m_usernameOk = false;
  SecretBytes m_clientToServer;
  SecretBytes m_serverToClient;
  std::optional<channel::ResumeId> m_resumeId;  // a resuming connection's session
  crypto::Sha256Digest m_th{};
  std::optional<channel::ResumeTicket> m_ticket;  // a resumable session's
  std::unique_ptr<LoginSession> m_login;
  std::unique_ptr<PtyShell> m_shell;
  UniqueFd m_claims;  // the abstract socket other monitors claim the session on
};

// The network process asks one thing at a time and reads each answer
// before it asks again, so an answer always has room. The socket does not
// block: a process that asks on and reads nothing (a compromised one) would
// otherwise have this process wait in a send for ever, answering nothing
// else and deaf to a stop; its connection ends instead.
void Monitor::takeRequests(UniqueFd requests) {
  m_requests = std::move(requests);
  const int flags = ::fcntl(m_requests.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(m_requests.get(), F_SETFL, flags | O_NONBLOCK);
}

Status Monitor::reply(const Writer& w, int fd) {
  Status s = privsep::send(m_requests.get(), w, fd);
  if (!s && !s.error().is(ErrorKind::EndOfStream)) {
    logEvent(LogPriority::Warning,
             "session of user %lld from %s: its network process reads no answers (%s): "
             "connection closed",
             userIndex(), from(), s.error().message().c_str());
  }
  return s;
}

bool Monitor::takeCandidates(const std::string& peer,
                             const std::optional<std::vector<int64_t>>& admitted) {
  m_peer = peer;
  {
    const std::shared_ptr<const Served> served = m_ctx.served.take();
    const std::set<int64_t> open =
        admitted ? std::set<int64_t>(admitted->begin(), admitted->end()) : std::set<int64_t>();
    m_candidates = served->users.filtered(
        [&](const UserCredentials& u) { return !admitted || open.count(u.userIndex) != 0; });
    m_options = served->options;
  }
  m_ctx.served.replace(nullptr);
  m_ctx.derivedUsers.reset();
  if (m_candidates.users().empty()) {
    logEvent(LogPriority::Warning, "shell connection from %s refused: no knock", from());
    return false;
  }
  return true;
}

Status Monitor::sendSetup() {
  return privsep::send(m_requests.get(), privsep::encodeSetup(privsep::networkSettings(m_options)));
}

Status Monitor::sendNonces() {
  auto nonces = privsep::freshOfferNonces();
  if (!nonces) return nonces.error();
  m_nonces = *nonces;
  return privsep::send(m_requests.get(), privsep::encodeNonces(m_nonces));
}

Status Monitor::start() {
  m_options = m_ctx.served.take()->options;
  auto requests = privsep::socketPair();
  if (!requests) return requests.error();
  auto notices = privsep::socketPair();
  if (!notices) return notices.error();
  auto log = childLogPair();
  if (!log) return log.error();
  const int passed[] = {requests->second.get(), notices->second.get(), log->second.get()};
  auto child = privsep::spawnProcess("--network-child", passed);
  if (!child) return child.error().wrap("cannot start a network process");
  m_child = *child;
  m_childLog = ChildLog(std::move(log->first), "network process " + std::to_string(m_child));
  takeRequests(std::move(requests->first));
  m_notices = std::move(notices->first);
  return sendSetup();
}

Result<privsep::Message> Monitor::awaitHandOver(int listener) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    pollfd fds[2] = {{listener, POLLIN, 0}, {m_childLog.pollFd(now), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeoutUntil(m_childLog.resumeAt()));
    if (r < 0 && errno != EINTR) return errorf("poll: %s", std::strerror(errno));
    if (r <= 0) continue;
    if (fds[1].revents != 0) m_childLog.relay();
    if (fds[0].revents != 0) return privsep::receive(listener, std::chrono::steady_clock::now());
  }
}

void Monitor::run(UniqueFd conn) {
  logEvent("shell connection from %s: network process %d", from(), static_cast<int>(m_child));
  // The network process alone has the connection from here on.
  Status s = privsep::send(m_requests.get(), privsep::encodeConnection(m_peer), conn.get());
  if (s) s = sendNonces();
  if (!s) {
    logEvent("shell connection from %s: %s", from(), s.error().message().c_str());
    return;
  }
  conn.reset();
  answer();
}

void Monitor::serve(UniqueFd requests, UniqueFd notices) {
  takeRequests(std::move(requests));
  m_notices = std::move(notices);
  Status s = sendSetup();
  if (s) s = sendNonces();
  if (!s) {
    logEvent("shell connection from %s: %s", from(), s.error().message().c_str());
    return;
  }
  answer();
}

void Monitor::answer() {
  int stopFds[2];
  if (::pipe2(stopFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  UniqueFd stopRead(stopFds[0]);
  UniqueFd stopWrite(stopFds[1]);
  gStopPipe = stopWrite.get();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGTERM, &sa, nullptr);
  (void)::sigaction(SIGINT, &sa, nullptr);

  std::optional<std::chrono::steady_clock::time_point> stopBy;
  // The network process enforces the handshake's time-out; this one does
  // not rely on it. A process that has not logged its client in by twice
  // that time (one that was taken over, say) is ended, so that it cannot
  // hold a connection slot for ever.
  const auto loginBy = std::chrono::steady_clock::now() + 2 * m_options.handshakeTimeout;
  const auto loggingIn = [&] { return m_stage == Stage::Identify || m_stage == Stage::Password; };
  for (;;) {
    pollfd fds[4] = {{m_requests.get(), POLLIN, 0},
                     {m_claims.valid() ? m_claims.get() : -1, POLLIN, 0},
                     {stopRead.get(), POLLIN, 0},
                     {m_childLog.pollFd(std::chrono::steady_clock::now()), POLLIN, 0}};
    std::optional<std::chrono::steady_clock::time_point> wakeAt = m_childLog.resumeAt();
    if (stopBy && (!wakeAt || *stopBy < *wakeAt)) wakeAt = stopBy;
    if (loggingIn() && (!wakeAt || loginBy < *wakeAt)) wakeAt = loginBy;
    const int r = ::poll(fds, 4, timeoutUntil(wakeAt));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (loggingIn() && std::chrono::steady_clock::now() >= loginBy) {
      logEvent(LogPriority::Warning,
               "shell connection from %s: no login within %lld s: connection closed", from(),
               static_cast<long long>(2 * m_options.handshakeTimeout.count()));
      break;
    }
    // The network process did not finish in time.
    if (stopBy && std::chrono::steady_clock::now() >= *stopBy) break;
    if (fds[3].revents != 0) m_childLog.relay();
    if (fds[2].revents != 0) {
      char drained[16];
      while (::read(stopRead.get(), drained, sizeof drained) > 0) {
      }
      // Told to stop: the shell is hung up, and the network process sends
      // what is left and ends the session as it ends any other.
      if (!stopBy) {
        if (m_user != nullptr) {
          logEvent("session of user %lld from %s: stopping", userIndex(), from());
        }
        stopBy = std::chrono::steady_clock::now() + kStopGrace;
        if (m_shell) m_shell->terminate();
        if (!m_shell) break;
      }
    }
    if (fds[1].revents != 0) answerClaim();
    if (fds[0].revents == 0) continue;
    auto m = privsep::receive(m_requests.get(), std::chrono::steady_clock::now());
    if (!m) {
      if (!m.error().is(ErrorKind::EndOfStream) && !m.error().is(ErrorKind::Timeout)) {
        logEvent(LogPriority::Warning,
                 "session of user %lld from %s: bad message from its network process: %s: "
                 "connection closed",
                 userIndex(), from(), m.error().message().c_str());
      }
      if (m.error().is(ErrorKind::Timeout)) continue;
      break;
    }
    if (!handle(*m)) break;
  }
}

bool Monitor::handle(privsep::Message& m) {
  const auto outOfOrder = [&](const std::string& why) {
    logEvent(LogPriority::Warning,
             "session of user %lld from %s: network process sent %s %s: connection closed",
             userIndex(), from(), privsep::typeName(m.type), why.c_str());
    return false;
  };
  switch (m.type) {
    case Type::Identify:
      if (m_stage != Stage::Identify) break;
      return identify(m.body);
    case Type::Password:
      if (m_stage != Stage::Password) break;
      return password(m.body);
    case Type::StartShell:
      if (m_stage != Stage::LoggedIn || m_resumeId) break;
      return startShellFor(m.body);
    case Type::Claim:
      if (m_stage != Stage::LoggedIn || !m_resumeId) break;
      return claim(m);
    case Type::ShellStatus:
    case Type::Hangup:
      if (m_stage != Stage::Running) break;
      if (Status s = privsep::expectEmpty(m.body); !s)
        return outOfOrder("with " + s.error().message());
      if (m.type == Type::Hangup) {
        m_shell->terminate();
      } else {
        (void)m_shell->reapIfExited();
      }
      return reply(shellState(*m_shell)).ok();
    default:
      return outOfOrder("(an unknown request)");
  }
  return outOfOrder("out of order");
}

bool Monitor::identify(std::span<const uint8_t> body) {
  auto request = privsep::parseIdentify(body);
  if (!request) {
    logEvent(LogPriority::Warning, "login from %s failed: %s", from(),
             request.error().message().c_str());
    return false;
  }
  // A key exchange the server does not allow, or one keyed with other
  // nonces than this monitor picked, comes from no client this server
  // spoke to: the network process is refused and the connection ends.
  const auto refuseExchange = [&](const std::string& why) {
    logEvent(LogPriority::Warning, "login from %s refused: %s: connection closed", from(),
             why.c_str());
    (void)reply(refused(why));
    m_stage = Stage::Over;
    return false;
  };
  if (!connKeyVersionAllowed(m_options.connKey, m_options.offerPq, request->version)) {
    return refuseExchange(format(
        "key exchange version %d, which the ConnKey setting does not allow", request->version));
  }
  if (request->version > 0) {
    const channel::ConnKeyNonce& picked = request->version == 1   ? m_nonces.v1
                                          : request->version == 2 ? m_nonces.v2
                                                                  : m_nonces.v3;
    if (!constantTimeEqual(request->serverNonce, picked)) {
      return refuseExchange("a server nonce this monitor did not pick");
    }
  }
  std::optional<channel::ConnKeyAgreement> agreement;
  if (request->version > 0) {
    agreement.emplace();
    agreement->version = request->version;
    agreement->nonces = channel::ConnKeyNonces{request->serverNonce, request->clientNonce};
    agreement->shared = std::move(request->shared);
    agreement->th = request->th;
  }
  // No record names its user in clear: the username travels inside the
  // first one. So the record is opened with the keys of each user this
  // connection may belong to; the key that opens it tells who the client is.
  for (const UserCredentials& user : m_candidates.users()) {
    SecretBytes c2s = user.sessionKeys.clientToServer;
    SecretBytes s2c = user.sessionKeys.serverToClient;
    if (agreement) {
      auto keys = channel::deriveConnectionKeys(c2s, s2c, *agreement);
      if (!keys) return false;
      c2s = std::move(keys->clientToServer);
      s2c = std::move(keys->serverToClient);
    }
    auto session = channel::EncryptedSession::create(c2s, s2c, channel::Role::Server);
    if (!session) return false;
    auto plaintext = (*session)->Decrypt(request->record);
    if (!plaintext) continue;
    m_user = &user;
    m_usernameOk = constantTimeEqual(*plaintext, asBytes(user.username));
    m_clientToServer = std::move(c2s);
    m_serverToClient = std::move(s2c);
    m_resumeId = request->resume;
    m_th = request->th;
    // A session that may outlive this connection gets its ticket from this
    // exchange; the secret stays in this process.
    if (agreement && agreement->version >= 2 && request->resumable && !m_resumeId) {
      auto ticket = channel::deriveResumeTicket(user.sessionKeys.clientToServer,
                                                user.sessionKeys.serverToClient, *agreement);
      if (ticket) m_ticket = std::move(*ticket);
    }
    Writer w(Type::Identified);
    w.u64(static_cast<uint64_t>(user.userIndex)).raw(m_clientToServer).raw(m_serverToClient);
    w.u64((*session)->readSeq()).u8(m_ticket ? 1 : 0);
    m_stage = Stage::Password;
    return reply(w).ok();
  }
  logEvent(LogPriority::Warning,
           "login from %s failed: the first record opens under no admitted user's key", from());
  (void)reply(refused("no user"));
  m_stage = Stage::Over;
  return true;
}

bool Monitor::password(std::span<const uint8_t> body) {
  const bool passwordOk = constantTimeEqual(body, m_ctx.loginPassword.bytes());
  m_stage = Stage::Over;
  if (!m_usernameOk || !passwordOk) {
    logEvent(LogPriority::Warning, "login from %s as user %lld failed: %s", from(), userIndex(),
             m_usernameOk ? "wrong password" : "wrong username");
    return reply(refused("wrong login")).ok();
  }
  // Under root, a login runs under the account its index is mapped to; one
  // that may not log in is told so as a wrong password is. A resume's
  // account is checked as it claims its session (claim), where a refusal
  // reaches its client as REFUSED: a wrong password would only have the
  // client try again until its reconnect time-out.
  if (accountsInUse(m_options) && !m_resumeId) {
    auto admitted = LoginSession::admit(m_options, m_user->userIndex, remoteHost(m_peer));
    if (!admitted) {
      if (const AccountMapping* a = accountFor(m_options, m_user->userIndex)) {
        logEvent(LogPriority::Warning, "login refused for user %lld (account %s): %s", userIndex(),
                 a->account.c_str(), admitted.error().message().c_str());
      } else {
        logEvent(LogPriority::Warning, "login refused for user %lld: %s", userIndex(),
                 admitted.error().message().c_str());
      }
      return reply(refused("account refused")).ok();
    }
    m_login = std::move(*admitted);
  }
  setProcessTitle(format("session user %lld from %s", userIndex(), from()), "murl-session");
  if (m_login) {
    logEvent("login from %s as user %lld accepted (account %s)", from(), userIndex(),
             m_login->account().name.c_str());
  } else {
    logEvent("login from %s as user %lld accepted", from(), userIndex());
  }
  m_stage = Stage::LoggedIn;
  return reply(Writer(Type::LoggedIn)).ok();
}

bool Monitor::startShellFor(std::span<const uint8_t> body) {
  auto request = privsep::parseTerminal(body);
  if (!request) {
    logEvent(LogPriority::Warning, "session of user %lld from %s: %s: connection closed",
             userIndex(), from(), request.error().message().c_str());
    return false;
  }
  TerminalSetup setup;
  setup.rows = request->rows;
  setup.cols = request->cols;
  setup.width = request->width;
  setup.height = request->height;
  setup.term = request->term;
  auto shell = startShell(m_ctx, m_login.get(), setup);
  if (!shell) {
    m_stage = Stage::Over;
    return reply(refused(shell.error().message())).ok();
  }
  m_shell = std::move(*shell);
  m_stage = Stage::Running;
  Writer w(Type::ShellStarted);
  w.u32(static_cast<uint32_t>(m_shell->pid()));
  if (!reply(w, m_shell->master()).ok()) return false;
  if (m_ticket) listenForClaims();
  return true;
}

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
  UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s.valid()) return refuse(format("resume socket: %s", std::strerror(errno)));
  // A listener whose queue is full (one that never accepts, which any
  // local account may bind once the session has ended) would keep
  // connect() waiting for ever: the send time-out bounds it, and the send
  // of the claim too.
  const timeval wait{std::chrono::duration_cast<std::chrono::seconds>(kClaimWait).count(), 0};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    return refuse(format("resume socket: %s", std::strerror(errno)));
  }
  socklen_t len = 0;
  const sockaddr_un a = abstractAddress(resumeSocketName(*m_resumeId), len);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    if (errno == EAGAIN)
      return refuse("no session of that identifier (its socket does not accept)");
    return refuse("no session of that identifier");
  }
  // Any local account may bind an abstract name, the name of a session
  // that has ended included: nothing goes to a listener that is not one of
  // the server's own processes. The credentials are those the listener
  // had when it called listen(), which no later change of its undoes.
  ucred holder{};
  socklen_t holderLen = sizeof holder;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &holder, &holderLen) != 0) {
    return refuse(format("the session's socket: %s", std::strerror(errno)));
  }
  if (holder.uid != ::geteuid()) {
    logEvent(LogPriority::Warning,
             "resume of user %lld from %s: the socket of that identifier is held by uid %u "
             "(process %d), not by the server",
             userIndex(), from(), static_cast<unsigned>(holder.uid), static_cast<int>(holder.pid));
    return refuse("no session of that identifier");
  }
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
  if (Status st = privsep::send(s.get(), w, m.fd.get()); !st) {
    return refuse("no session of that identifier");
  }
  auto answer = privsep::receive(s.get(), std::chrono::steady_clock::now() + kClaimWait);
  if (!answer) return refuse("the session did not answer: " + answer.error().message());
  if (answer->type == Type::ClaimTaken) return reply(Writer(Type::ClaimTaken)).ok();
  privsep::Reader rd(answer->body);
  const std::string why = rd.str(privsep::kMaxText);
  return refuse(why.empty() ? std::string("refused") : why);
}

}  // namespace

std::string resumeSocketName(const channel::ResumeId& id) {
  std::string name(1, '\0');
  name += "murl-server/resume/";
  name += crypto::hexLower(id);
  return name;
}

std::optional<std::vector<int64_t>> admittedUsers(ServerContext& ctx, const std::string& peer) {
  if (ctx.options.noKnock) return std::nullopt;
  return ctx.gate.usersFor(peer);
}

void serveNetworkProcess(ServerContext& ctx, const std::string& peer, UniqueFd requests,
                         UniqueFd notices) {
  Monitor monitor(ctx);
  if (monitor.takeCandidates(peer, admittedUsers(ctx, peer))) {
    monitor.serve(std::move(requests), std::move(notices));
  }
}

void runSessionMonitor(ServerContext& ctx, UniqueFd listener, bool stopSessions) {
  std::string peer;
  {
    Monitor monitor(ctx);
    if (Status s = monitor.start(); !s) {
      logEvent("session monitor: %s", s.error().message().c_str());
      ::_exit(1);
    }
    // Until the listener hands a connection over; a listener that goes, or
    // that replaces this monitor, ends it (and its network process).
    auto m = monitor.awaitHandOver(listener.get());
    Result<privsep::HandOver> handOver = Error("no connection");
    if (m && m->type == Type::HandOver && m->fd.valid()) handOver = privsep::parseHandOver(m->body);
    listener.reset();
    if (handOver) {
      // The session ends with the listener only when that was asked for.
      (void)::prctl(PR_SET_PDEATHSIG, stopSessions ? SIGTERM : 0);
      peer = handOver->peer;
      setProcessTitle("session from " + peer, "murl-session");
      if (monitor.takeCandidates(peer, handOver->admitted)) monitor.run(std::move(m->fd));
    }
    // The shell is hung up and the login closed (PAM, the terminal's
    // owner) as the monitor goes.
  }
  // The network process ends with its connection; wait for it, and say so
  // when it did not end on its own.
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(-1, &status, 0)) > 0 || (r < 0 && errno == EINTR)) {
    if (r > 0 && WIFSIGNALED(status)) {
      logEvent(LogPriority::Warning,
               "network process %d of the connection from %s ended by signal %d",
               static_cast<int>(r), peer.c_str(), WTERMSIG(status));
    }
  }
  ::_exit(0);
}

}  // namespace murl::server
