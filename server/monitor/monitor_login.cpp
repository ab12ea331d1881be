// The monitor's side of a login: who the client is (the first record), the
// password, the account, and the shell.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/encrypted_session.h"
#include "event_log.h"
#include "monitor.h"
#include "process_title.h"

namespace murl::server {
namespace {

using privsep::Type;
using privsep::Writer;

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

// The key exchange the network process reports, taking its shared secret;
// none for version 0.
std::optional<channel::ConnKeyAgreement> agreementOf(privsep::IdentifyRequest& request) {
  if (request.version == 0) return std::nullopt;
  channel::ConnKeyAgreement agreement;
  agreement.version = request.version;
  agreement.nonces = channel::ConnKeyNonces{request.serverNonce, request.clientNonce};
  agreement.shared = std::move(request.shared);
  agreement.th = request.th;
  return agreement;
}

// A first record that opened under one user's keys.
struct OpenedRecord {
  SecretBytes clientToServer;
  SecretBytes serverToClient;
  SecretBytes plaintext;
  uint64_t readSeq = 0;
};

// Opens the first record with `user`'s keys for this connection: nullopt
// when it does not open under them, an error when the keys cannot be made.
Result<std::optional<OpenedRecord>> openFirstRecord(
    const UserCredentials& user, const std::optional<channel::ConnKeyAgreement>& agreement,
    std::span<const uint8_t> record) {
  OpenedRecord opened;
  opened.clientToServer = user.sessionKeys.clientToServer;
  opened.serverToClient = user.sessionKeys.serverToClient;
  if (agreement) {
    auto keys =
        channel::deriveConnectionKeys(opened.clientToServer, opened.serverToClient, *agreement);
    if (!keys) return keys.error();
    opened.clientToServer = std::move(keys->clientToServer);
    opened.serverToClient = std::move(keys->serverToClient);
  }
  auto session = channel::EncryptedSession::create(opened.clientToServer, opened.serverToClient,
                                                   channel::Role::Server);
  if (!session) return session.error();
  auto plaintext = (*session)->Decrypt(record);
  if (!plaintext) return std::optional<OpenedRecord>();
  opened.plaintext = std::move(*plaintext);
  opened.readSeq = (*session)->readSeq();
  return std::optional<OpenedRecord>(std::move(opened));
}

}  // namespace

// A key exchange the server does not allow, or one keyed with other
// nonces than this monitor picked, comes from no client this server
// spoke to: the network process is refused and the connection ends.
bool Monitor::refuseExchange(const std::string& why) {
  logEvent(LogPriority::Warning, "login from %s refused: %s: connection closed", from(),
           why.c_str());
  (void)reply(refused(why));
  m_stage = Stage::Over;
  return false;
}

std::optional<std::string> Monitor::exchangeRefusal(const privsep::IdentifyRequest& request) const {
  if (!connKeyVersionAllowed(m_options.connKey, m_options.offerPq, request.version)) {
    return format("key exchange version %d, which the ConnKey setting does not allow",
                  request.version);
  }
  if (request.version > 0) {
    const channel::ConnKeyNonce& picked = request.version == 1   ? m_nonces.v1
                                          : request.version == 2 ? m_nonces.v2
                                                                 : m_nonces.v3;
    if (!constantTimeEqual(request.serverNonce, picked)) {
      return std::string("a server nonce this monitor did not pick");
    }
  }
  return std::nullopt;
}

bool Monitor::identify(std::span<const uint8_t> body) {
  auto request = privsep::parseIdentify(body);
  if (!request) {
    logEvent(LogPriority::Warning, "login from %s failed: %s", from(),
             request.error().message().c_str());
    return false;
  }
  if (auto why = exchangeRefusal(*request)) return refuseExchange(*why);
  const std::optional<channel::ConnKeyAgreement> agreement = agreementOf(*request);
  // No record names its user in clear: the username travels inside the
  // first one. So the record is opened with the keys of each user this
  // connection may belong to; the key that opens it tells who the client is.
  for (const UserCredentials& user : m_candidates.users()) {
    auto opened = openFirstRecord(user, agreement, request->record);
    if (!opened) return false;
    if (!*opened) continue;
    m_user = &user;
    m_usernameOk = constantTimeEqual((*opened)->plaintext, asBytes(user.username));
    m_clientToServer = std::move((*opened)->clientToServer);
    m_serverToClient = std::move((*opened)->serverToClient);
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
    w.u64((*opened)->readSeq).u8(m_ticket ? 1 : 0);
    m_stage = Stage::Password;
    return reply(w).ok();
  }
  logEvent(LogPriority::Warning,
           "login from %s failed: the first record opens under no admitted user's key", from());
  (void)reply(refused("no user"));
  m_stage = Stage::Over;
  return true;
}

// Under root, a login runs under the account its index is mapped to; one
// that may not log in is told so as a wrong password is. A resume's
// account is checked as it claims its session (claim), where a refusal
// reaches its client as REFUSED: a wrong password would only have the
// client try again until its reconnect time-out. False: refused, and told.
bool Monitor::admitAccount() {
  if (!accountsInUse(m_options) || m_resumeId) return true;
  auto admitted = LoginSession::admit(m_options, m_user->userIndex, remoteHost(m_peer));
  if (admitted) {
    m_login = std::move(*admitted);
    return true;
  }
  if (const AccountMapping* a = accountFor(m_options, m_user->userIndex)) {
    logEvent(LogPriority::Warning, "login refused for user %lld (account %s): %s", userIndex(),
             a->account.c_str(), admitted.error().message().c_str());
  } else {
    logEvent(LogPriority::Warning, "login refused for user %lld: %s", userIndex(),
             admitted.error().message().c_str());
  }
  return false;
}

bool Monitor::password(std::span<const uint8_t> body) {
  const bool passwordOk = constantTimeEqual(body, m_ctx.loginPassword.bytes());
  m_stage = Stage::Over;
  if (!m_usernameOk || !passwordOk) {
    logEvent(LogPriority::Warning, "login from %s as user %lld failed: %s", from(), userIndex(),
             m_usernameOk ? "wrong password" : "wrong username");
    return reply(refused("wrong login")).ok();
  }
  if (!admitAccount()) return reply(refused("account refused")).ok();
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

// The session's shell: the server's command under the server's own
// account, or the login shell of the account the login was admitted under.
Result<std::unique_ptr<PtyShell>> Monitor::startShell(const TerminalSetup& setup) {
  if (!m_login) return PtyShell::spawn(m_ctx.shellCommand, setup);
  // What a login keeps of the server's environment is what the server's
  // command gets besides the entries that describe the account.
  LoginShellSettings settings;
  settings.command = m_ctx.command;
  settings.limits = m_ctx.shellCommand.limits;
  settings.term = setup.term;
  for (const std::string& e : m_ctx.shellCommand.env) {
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
  return m_login->startShell(std::move(*terminal), settings);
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
  auto shell = startShell(setup);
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

}  // namespace murl::server
