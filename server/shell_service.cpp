#include "shell_service.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/resume.h"
#include "event_log.h"
#include "login_session.h"
#include "negotiation.h"
#include "stream_relay.h"
#include "util/byte_reader.h"

namespace murl::server {
namespace {

// The first record holds a username; anything near this size is not a login.
constexpr uint32_t kMaxLoginRecord = 4096;
constexpr std::string_view kAuthSuccess = "Authentication successful!\n";
constexpr std::string_view kAuthFailed = "Authentication failed\n";
constexpr std::string_view kShellFailed =
    "\r\nSession terminated: the shell could not be started\r\n";
// How long a session with control waits for the client's window size before
// its shell starts at the default size.
constexpr auto kControlStartWait = std::chrono::seconds(1);
// How long a resume waits for the session's task to take it over from the
// old link before it is dropped (the client then tries again).
constexpr auto kClaimAnswerWait = std::chrono::seconds(4);

struct OpenedLogin {
  const UserCredentials* user = nullptr;
  std::unique_ptr<channel::EncryptedSession> session;
  SecretBytes username;
};

// No record names its user in clear: the username travels inside the first
// one. So the record is opened with the session key of each user this
// connection may belong to; the key that opens it tells who the client is.
// Every candidate gets a fresh session, so a failed attempt leaves no trace
// (such as an advanced sequence counter) in the one that is kept.
// With an agreement the connection is keyed per connection: each candidate's
// session keys are first turned into the keys of this connection.
Result<OpenedLogin> openFirstRecord(channel::Conn& conn,
                                    const std::vector<const UserCredentials*>& candidates,
                                    const channel::ConnKeyAgreement* connKey) {
  std::array<uint8_t, 4> header{};
  if (Status s = conn.readFull(header); !s) return s.error().wrap("failed to read message length");
  const uint32_t length = loadU32be(header.data());
  if (length < 8 || length > kMaxLoginRecord) {
    return errorf("invalid payload length: %u bytes", length);
  }
  std::vector<uint8_t> body(length);
  if (Status s = conn.readFull(body); !s) {
    return s.error().wrap(format("failed to read payload of length %u", length));
  }
  for (const UserCredentials* user : candidates) {
    Result<std::unique_ptr<channel::EncryptedSession>> session = Error("no session");
    if (connKey != nullptr) {
      auto keys = channel::deriveConnectionKeys(user->sessionKeys.clientToServer,
                                                user->sessionKeys.serverToClient, *connKey);
      if (!keys) return keys.error();
      session = channel::EncryptedSession::create(keys->clientToServer, keys->serverToClient,
                                                  channel::Role::Server);
    } else {
      session = channel::EncryptedSession::create(user->sessionKeys.clientToServer,
                                                  user->sessionKeys.serverToClient,
                                                  channel::Role::Server);
    }
    if (!session) return session.error().wrap("failed to create encrypted session");
    auto plaintext = (*session)->Decrypt(body);
    if (plaintext) return OpenedLogin{user, std::move(*session), std::move(*plaintext)};
  }
  return errorf("the first record opens under no admitted user's key");
}

std::string_view asText(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The peer's host for PAM, without its port.
std::string remoteHost(const std::string& peer) {
  auto split = channel::splitHostPort(peer);
  return split ? split->first : peer;
}

// The session's shell: the server's command under the server's own
// account, or the login shell of the account the login was admitted under.
Result<std::unique_ptr<PtyShell>> startShell(const ServerContext& ctx, LoginSession* login,
                                             const TerminalSetup& setup = {}) {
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

// What the client answered to the offers in the mode line.
struct ConnKeyAnswer {
  int version = 0;  // 0: the client went straight to its first record
  channel::ConnKeyNonce v1Nonce{};
  std::optional<channel::ConnKeyV2Answer> v2;
  std::vector<uint8_t> v2Line;              // the answer line exactly as received
  std::optional<channel::ResumeId> resume;  // the session a resuming client names
};

// After an offer, the client's first bytes tell what it does: "CONNKEY:"
// starts the version-1 line (exactly kConnKeyLineSize bytes), "CONNKEY2:" the
// version-2 line (read to its line feed, at most kConnKeyV2MaxLineSize
// bytes), and a record's length field (at most kMaxLoginRecord here) starts
// with 0x00. Nothing is read past the line: the records follow it.
Result<ConnKeyAnswer> readConnKeyAnswer(channel::Conn& conn) {
  ConnKeyAnswer answer;
  uint8_t first = 0;
  if (auto n = conn.peek(std::span<uint8_t>(&first, 1)); !n) {
    return n.error().wrap("failed to read the first byte");
  }
  if (first != static_cast<uint8_t>(channel::kConnKeyLinePrefix.front())) return answer;

  // Both prefixes share their first seven bytes; the eighth tells them apart.
  std::vector<uint8_t> line(channel::kConnKeyLinePrefix.size());
  if (Status s = conn.readFull(line); !s) {
    return s.error().wrap("failed to read connection key line");
  }
  if (line.back() == ':') {
    line.resize(channel::kConnKeyLineSize);
    const size_t have = channel::kConnKeyLinePrefix.size();
    if (Status s = conn.readFull(std::span<uint8_t>(line).subspan(have)); !s) {
      return s.error().wrap("failed to read per-connection key line");
    }
    auto nonce = channel::parseConnKeyLine(line);
    if (!nonce) return nonce.error();
    answer.version = 1;
    answer.v1Nonce = *nonce;
    return answer;
  }
  if (line.back() != static_cast<uint8_t>('2')) return Error("malformed connection key line");
  // Every valid line is at least kConnKeyV2MinLineSize bytes, so that much
  // is taken at once; the rest byte by byte, up to the line feed.
  size_t have = line.size();
  line.resize(channel::kConnKeyV2MinLineSize);
  if (Status s = conn.readFull(std::span<uint8_t>(line).subspan(have)); !s) {
    return s.error().wrap("failed to read forward-secret key line");
  }
  while (line.back() != '\n') {
    if (line.size() == channel::kConnKeyV2MaxLineSize) {
      return Error("malformed forward-secret key line: no line feed within 512 bytes");
    }
    uint8_t b = 0;
    if (Status s = conn.readFull(std::span<uint8_t>(&b, 1)); !s) {
      return s.error().wrap("failed to read forward-secret key line");
    }
    line.push_back(b);
  }
  auto parsed = channel::parseResumeAnswerLine(line);
  if (!parsed) return parsed.error();
  answer.version = 2;
  answer.v2 = std::move(parsed->answer);
  answer.resume = parsed->resume;
  answer.v2Line = std::move(line);
  return answer;
}

// This connection's offers: a fresh nonce for each version offered and, for
// version 2, a fresh X25519 key pair (per connection, never per process).
struct ConnKeyOffers {
  std::optional<channel::ConnKeyNonce> v1;
  std::optional<channel::ConnKeyV2Offer> v2;
  SecretBytes v2PrivateKey;
};

Result<ConnKeyOffers> makeOffers(const ServerOptions& options) {
  ConnKeyOffers offers;
  if (options.connKey == ConnKeyPolicy::Off) return offers;
  if (options.connKey != ConnKeyPolicy::RequireV2) {
    auto nonce = channel::freshConnKeyNonce();
    if (!nonce) return nonce.error();
    offers.v1 = *nonce;
  }
  auto nonce = channel::freshConnKeyNonce();
  if (!nonce) return nonce.error();
  auto pair = crypto::x25519Generate();
  if (!pair) return pair.error().wrap("failed to make a key pair");
  offers.v2 = channel::ConnKeyV2Offer{*nonce, pair->publicKey, options.offeredFeatures};
  offers.v2PrivateKey = std::move(pair->privateKey);
  return offers;
}

// How long one send to the client may wait for room in the socket. The
// server sends no keepalive of its own, so its handshake time-out bounds
// it: a client that stops reading for that long has lost the link (a
// resumable session is then detached).
std::chrono::milliseconds sendLimit(const ServerContext& ctx) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.options.handshakeTimeout);
}

// REFUSED, then CLOSE: the client gives the session up.
void refuseResume(channel::FrameLink& link) {
  (void)link.sendFrame(channel::encodeRefused());
  (void)link.sendClose();
  (void)link.conn().shutdownWrite();
}

// Keeps a detached session: its shell's output goes to `resume` (the oldest
// dropped beyond its bound) until a resume claims the session (the
// handover is the answer) or `giveUp` passes (nullptr; the session can no
// longer be claimed then).
ResumeHandover* waitDetached(ServerContext& ctx, PtyShell& shell, channel::ResumeState& resume,
                             ResumableSession& resumable,
                             std::chrono::steady_clock::time_point giveUp) {
  std::vector<uint8_t> buf(16384);
  bool terminalOpen = true;
  while (terminalOpen && std::chrono::steady_clock::now() < giveUp) {
    if (ResumeHandover* claim = resumable.takeClaim()) return claim;
    // A claim wakes the wait at once; the time-out only bounds it.
    pollfd fds[2] = {{shell.master(), POLLIN, 0}, {resumable.claimFd(), POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0 || fds[0].revents == 0) continue;
    const ssize_t n = ::read(shell.master(), buf.data(), buf.size());
    if (n > 0) {
      resume.recordSent({buf.data(), static_cast<size_t>(n)});
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      terminalOpen = false;  // the shell has ended: its last output waits for the resume
    }
  }
  if (ResumeHandover* claim = resumable.waitClaim(giveUp)) return claim;
  ctx.resumes.remove(resumable);
  return resumable.takeClaim();  // claimed just before it left the registry
}

// Resumes the relay over a resuming connection: RESUMED with the input
// received and the output lost, the output the client has not seen, then
// the relay as before.
// `refused` tells a refused resume, which leaves the session as it was.
RelayOutcome resumeRelay(ResumeHandover& handover, PtyShell& shell, channel::ResumeState& resume,
                         int takeover, bool& refused) {
  refused = false;
  auto resend = resume.resendFrom(handover.clientReceived);
  if (!resend) {
    RelayOutcome out;
    out.reason = "resume refused: " + resend.error().message();
    refuseResume(*handover.link);
    out.detached = true;
    refused = true;
    return out;
  }
  if (Status st =
          handover.link->sendFrame(channel::encodeResumed(resume.receivedTotal(), resend->lost));
      !st || !handover.link->sendData(resend->bytes)) {
    RelayOutcome out;
    out.reason = "lost again while resuming";
    out.detached = true;
    return out;
  }
  return relayStream(*handover.conn, *handover.session, shell, handover.link, {}, &resume,
                     takeover);
}

// The interactive phase with session control: the client's first frames,
// then the shell in a terminal set up from them, then the relay of frames.
void serveControlledShell(channel::Conn& conn, channel::EncryptedSession& session,
                          ServerContext& ctx, const Negotiated& agreed, const char* from,
                          long long userIndex, const channel::ResumeTicket* ticket,
                          LoginSession* login) {
  const std::string padding =
      agreed.paddingSize > 0 ? std::to_string(agreed.paddingSize) : std::string("legacy");
  if (Status s = channel::checkControlPadding(agreed.paddingSize); !s) {
    logEvent("session of user %lld from %s: %s", userIndex, from, s.error().message().c_str());
    return;
  }
  channel::FrameLink link(conn, session, channel::FrameSender::Server, sendLimit(ctx));
  auto start = readControlStart(link, kControlStartWait);
  if (!start) {
    logEvent("session of user %lld from %s: %s", userIndex, from, start.error().message().c_str());
    return;
  }
  if (start->clientClosed) {
    logEvent("session of user %lld from %s ended before its shell started", userIndex, from);
    return;
  }
  auto shell = startShell(ctx, login, start->terminal);
  if (!shell) {
    logEvent("session of user %lld from %s: cannot start the shell: %s", userIndex, from,
             shell.error().message().c_str());
    (void)link.sendData(asBytes(kShellFailed));
    (void)link.sendClose();
    return;
  }
  logEvent(
      "session of user %lld from %s started: mode %s, padding %s, shell pid %d, control on, "
      "TERM %s, %ux%u",
      userIndex, from, agreed.protocolMode.c_str(), padding.c_str(),
      static_cast<int>((*shell)->pid()), start->terminal.term.c_str(), start->terminal.cols,
      start->terminal.rows);
  // A session that may outlive its connection is listed for resumes from
  // its start to its end. Each resume lends this task its connection until
  // that one is lost too or the session ends.
  std::optional<channel::ResumeState> resume;
  std::optional<ResumableSession> resumable;
  if (ticket != nullptr) {
    resume.emplace(static_cast<size_t>(ctx.options.resumeBuffer));
    resumable.emplace(userIndex, *ticket);
    resumable->attach(&conn);
    ctx.resumes.add(*resumable);
  }
  RelayOutcome outcome =
      relayStream(conn, session, **shell, &link, start->earlyInput, resume ? &*resume : nullptr,
                  resumable ? resumable->claimFd() : -1);
  // The detach time-out runs from the loss of a link: a refused resume
  // neither restarts nor ends it.
  bool refused = false;
  auto giveUp = std::chrono::steady_clock::now();
  while (outcome.detached) {
    resumable->attach(nullptr);
    logEvent("session of user %lld detached: %s", userIndex, outcome.reason.c_str());
    if (!refused) giveUp = std::chrono::steady_clock::now() + ctx.options.detachTimeout;
    ResumeHandover* handover = waitDetached(ctx, **shell, *resume, *resumable, giveUp);
    if (handover == nullptr) {
      logEvent("session of user %lld expired while detached; shell hung up", userIndex);
      return;
    }
    logEvent("session of user %lld resumed from %s", userIndex, handover->from.c_str());
    resumable->attach(handover->conn);
    outcome = resumeRelay(*handover, **shell, *resume, resumable->claimFd(), refused);
    resumable->attach(nullptr);
    handover->finish();
  }
  if (resumable) {
    ctx.resumes.remove(*resumable);
    // A resume that came as the session ended finds nothing to take.
    if (ResumeHandover* late = resumable->takeClaim()) {
      refuseResume(*late->link);
      late->finish();
    }
  }
  logEvent("session of user %lld from %s ended: %s; %llu bytes to client, %llu bytes from client",
           userIndex, from, outcome.reason.c_str(),
           static_cast<unsigned long long>(outcome.bytesToClient),
           static_cast<unsigned long long>(outcome.bytesFromClient));
}

// A resuming connection: its first frame must be RESUME with a valid proof
// for a session of the same user. The connection is then lent to that
// session's task until it is done with it; otherwise REFUSED and CLOSE.
void serveResume(channel::Conn& conn, channel::EncryptedSession& session, ServerContext& ctx,
                 const Negotiated& agreed, const char* from, long long userIndex,
                 const channel::ResumeId& id, const crypto::Sha256Digest& th) {
  if (Status s = channel::checkControlPadding(agreed.paddingSize); !s) {
    logEvent("resume of user %lld from %s: %s", userIndex, from, s.error().message().c_str());
    return;
  }
  channel::FrameLink link(conn, session, channel::FrameSender::Server, sendLimit(ctx));
  conn.setReadDeadline(std::chrono::steady_clock::now() + kControlStartWait * 10);
  auto frame = link.receive();
  conn.setReadDeadline(std::nullopt);
  if (!frame) {
    logEvent("resume of user %lld from %s: %s", userIndex, from, frame.error().message().c_str());
    return;
  }
  ResumeHandover handover;
  handover.conn = &conn;
  handover.session = &session;
  handover.link = &link;
  handover.from = from;
  Status claimed = Error("the first frame is not RESUME");
  if (!frame->ignored && frame->type == channel::FrameType::Resume) {
    handover.clientReceived = frame->count;
    claimed = ctx.resumes.claim(id, userIndex, frame->proof, th, handover);
  }
  if (!claimed) {
    logEvent(LogPriority::Warning, "resume of user %lld from %s refused: %s", userIndex, from,
             claimed.error().message().c_str());
    refuseResume(link);
    return;
  }
  // The session's task takes the claim once its old link has let go, which
  // the claim forces at once. Should it still not have come for it, the
  // claim is taken back and the connection closed without an answer: the
  // session stays resumable, the client tries again, and no claim is left
  // pending in the way of its next one.
  if (handover.waitDone(std::chrono::steady_clock::now() + kClaimAnswerWait)) return;
  if (ctx.resumes.withdraw(id, handover)) {
    logEvent("resume of user %lld from %s dropped: the session did not take it within %lld s",
             userIndex, from, static_cast<long long>(kClaimAnswerWait.count()));
    conn.close();
    return;
  }
  handover.waitDone();  // taken meanwhile: the session answers it
}

}  // namespace

std::string modeLine(const channel::ConnKeyNonce* serverNonce,
                     const channel::ConnKeyV2Offer* v2Offer) {
  // Appended piece by piece: prepending a literal to a temporary string makes
  // GCC 12 at -O3 report an overlapping copy (-Wrestrict) that cannot happen.
  std::string line = "SERVER_MODE:";
  line += kDefaultProtocolMode;
  if (serverNonce != nullptr) {
    line += ' ';
    line += channel::connKeyOfferToken(*serverNonce);
  }
  if (v2Offer != nullptr) {
    line += ' ';
    line += channel::connKeyV2OfferToken(*v2Offer);
  }
  line += '\n';
  return line;
}

void serveShell(channel::Conn& conn, const std::string& peer, ServerContext& ctx) {
  const char* from = peer.c_str();
  // The users and accounts as they stand now, for the whole connection:
  // `candidates` point into this set, and a reload does not change it.
  const std::shared_ptr<const Served> served = ctx.served.take();
  std::vector<const UserCredentials*> candidates;
  if (ctx.options.noKnock) {
    for (const UserCredentials& u : served->users.users()) candidates.push_back(&u);
  } else {
    for (const int64_t index : ctx.gate.usersFor(peer)) {
      if (const UserCredentials* u = served->users.find(index)) candidates.push_back(u);
    }
  }
  if (candidates.empty()) {
    logEvent(LogPriority::Warning, "shell connection from %s refused: no knock", from);
    return;
  }

  // Every read and write of the handshake gets its own deadline: a client
  // that stalls anywhere before the shell starts costs a bounded time.
  const auto arm = [&] {
    const auto deadline = std::chrono::steady_clock::now() + ctx.options.handshakeTimeout;
    conn.setReadDeadline(deadline);
    conn.setWriteDeadline(deadline);
  };
  // Every connection gets fresh server nonces and a fresh key pair with its
  // offers, so no two connections share keys even if a client's nonce
  // repeats, and recorded client bytes never open under a later connection.
  auto offers = makeOffers(ctx.options);
  if (!offers) {
    logEvent("shell connection from %s: %s", from, offers.error().message().c_str());
    return;
  }
  const std::string mode =
      modeLine(offers->v1 ? &*offers->v1 : nullptr, offers->v2 ? &*offers->v2 : nullptr);

  arm();
  if (Status s = conn.writeAll(asBytes(mode)); !s) {
    logEvent("shell connection from %s: failed to send mode line: %s", from,
             s.error().message().c_str());
    return;
  }

  // The client answers the mode line at once; a silent one loses its slot
  // within the first-byte deadline.
  conn.setReadDeadline(firstByteDeadline(ctx.options));
  uint8_t first = 0;
  if (auto n = conn.peek(std::span<uint8_t>(&first, 1)); !n) {
    logEvent("shell connection from %s: nothing received: %s", from, n.error().message().c_str());
    return;
  }
  arm();

  channel::ConnectionExtensions extensions;
  Result<OpenedLogin> opened = Error("not opened");
  std::optional<channel::ResumeId> resumeId;
  crypto::Sha256Digest resumeTh{};
  std::optional<channel::ResumeTicket> ticket;
  {
    // The exchange's secrets live in this block alone: they are wiped once
    // the first record has opened (or not), before the login goes on.
    std::optional<channel::ConnKeyAgreement> agreement;
    if (offers->v1 || offers->v2) {
      auto answer = readConnKeyAnswer(conn);
      if (!answer) {
        logEvent(LogPriority::Warning, "login from %s failed: %s", from,
                 answer.error().message().c_str());
        return;
      }
      if (answer->version == 1 && offers->v1) {
        agreement.emplace();
        agreement->nonces = channel::ConnKeyNonces{*offers->v1, answer->v1Nonce};
      } else if (answer->version == 2) {
        if (Status st = channel::checkAnsweredFeatures(offers->v2->features, answer->v2->features);
            !st) {
          logEvent(LogPriority::Warning, "login from %s failed: %s", from,
                   st.error().message().c_str());
          return;
        }
        auto shared = crypto::x25519(offers->v2PrivateKey, answer->v2->clientPublic);
        if (!shared) {
          logEvent(LogPriority::Warning, "login from %s failed: invalid key exchange", from);
          return;
        }
        agreement.emplace();
        agreement->version = 2;
        agreement->nonces =
            channel::ConnKeyNonces{offers->v2->serverNonce, answer->v2->clientNonce};
        agreement->shared = std::move(*shared);
        agreement->th = channel::connKeyTranscriptHash(asBytes(mode), answer->v2Line);
        extensions.features = answer->v2->features;
        resumeId = answer->resume;
      } else if (answer->version == 1) {
        logEvent(LogPriority::Warning,
                 "shell connection from %s refused: per-connection keys version 1 not offered",
                 from);
        return;
      } else if (ctx.options.connKey == ConnKeyPolicy::RequireV2) {
        logEvent(LogPriority::Warning,
                 "shell connection from %s refused: forward-secret keys required, not taken", from);
        return;
      } else if (ctx.options.connKey == ConnKeyPolicy::Require) {
        logEvent(LogPriority::Warning,
                 "shell connection from %s refused: connection keys required, not taken", from);
        return;
      }
    }
    offers->v2PrivateKey = SecretBytes();
    extensions.connKeyVersion = agreement ? agreement->version : 0;
    const char* keyedWith = extensions.connKeyVersion == 2   ? "forward-secret keys"
                            : extensions.connKeyVersion == 1 ? "per-connection keys"
                                                             : "the session keys";
    logEvent("shell connection from %s keyed with %s", from, keyedWith);
    opened = openFirstRecord(conn, candidates, agreement ? &*agreement : nullptr);
    // A session that may outlive this connection gets its ticket from this
    // exchange; a resuming connection keeps its transcript hash for the proof.
    if (opened && agreement && agreement->version == 2 && extensions.has(channel::kResumeFeature) &&
        extensions.has(channel::kControlFeature)) {
      if (resumeId) {
        resumeTh = agreement->th;
      } else {
        auto derived =
            channel::deriveResumeTicket(opened->user->sessionKeys.clientToServer,
                                        opened->user->sessionKeys.serverToClient, *agreement);
        if (derived) ticket = std::move(*derived);
      }
    }
  }
  if (!opened) {
    logEvent(LogPriority::Warning, "login from %s failed: %s", from,
             opened.error().message().c_str());
    return;
  }
  channel::EncryptedSession& session = *opened->session;
  const UserCredentials& user = *opened->user;
  const long long userIndex = static_cast<long long>(user.userIndex);
  const bool usernameOk = constantTimeEqual(opened->username, asBytes(user.username));

  arm();
  auto password = session.ReadEncrypted(conn);
  if (!password) {
    logEvent(LogPriority::Warning, "login from %s as user %lld failed: no password: %s", from,
             userIndex, password.error().message().c_str());
    return;
  }
  const bool passwordOk = constantTimeEqual(*password, ctx.loginPassword.bytes());
  if (!usernameOk || !passwordOk) {
    logEvent(LogPriority::Warning, "login from %s as user %lld failed: %s", from, userIndex,
             usernameOk ? "wrong password" : "wrong username");
    (void)session.WriteEncrypted(conn, asBytes(kAuthFailed));
    return;
  }
  // Under root, a login runs under the account its index is mapped to; one
  // that may not log in is told so as a wrong password is. A resume only
  // takes over a session that was admitted when it started.
  std::unique_ptr<LoginSession> login;
  if (accountsInUse(served->options) && !resumeId) {
    auto admitted = LoginSession::admit(served->options, user.userIndex, remoteHost(peer));
    if (!admitted) {
      if (const AccountMapping* m = accountFor(served->options, user.userIndex)) {
        logEvent(LogPriority::Warning, "login refused for user %lld (account %s): %s", userIndex,
                 m->account.c_str(), admitted.error().message().c_str());
      } else {
        logEvent(LogPriority::Warning, "login refused for user %lld: %s", userIndex,
                 admitted.error().message().c_str());
      }
      (void)session.WriteEncrypted(conn, asBytes(kAuthFailed));
      return;
    }
    login = std::move(*admitted);
  }
  if (Status s = session.WriteEncrypted(conn, asBytes(kAuthSuccess)); !s) {
    logEvent("login from %s as user %lld: failed to answer: %s", from, userIndex,
             s.error().message().c_str());
    return;
  }
  if (login) {
    logEvent("login from %s as user %lld accepted (account %s)", from, userIndex,
             login->account().name.c_str());
  } else {
    logEvent("login from %s as user %lld accepted", from, userIndex);
  }

  // Session control: on when the connection agreed on the feature.
  const bool control = extensions.has(channel::kControlFeature);

  NegotiationRequest request;
  for (int i = 0; i < 2; ++i) {
    arm();
    auto record = session.ReadEncrypted(conn);
    if (!record) {
      logEvent("session of user %lld from %s: negotiation failed: %s", userIndex, from,
               record.error().message().c_str());
      return;
    }
    if (Status s = takeRequestRecord(asText(*record), request); !s) {
      logEvent("session of user %lld from %s: negotiation failed: %s", userIndex, from,
               s.error().message().c_str());
      return;
    }
  }
  const Negotiated agreed = negotiate(request, ctx.options.padding, ctx.options.fixedPadding);

  // Without session control the shell starts before the reply so that it is
  // ready when the client hears "READY_FOR_SHELL". With it, the shell waits
  // for the client's TERM and window size, so that its first prompt (and a
  // full-screen first command) sees the client's terminal.
  Result<std::unique_ptr<PtyShell>> shell = Error("not started");
  if (!control && resumeId) {
    logEvent("session of user %lld from %s: resume without session control", userIndex, from);
    return;
  }
  if (!control) shell = startShell(ctx, login.get());

  arm();
  Status sent =
      session.WriteEncrypted(conn, asBytes(negotiationReply(agreed, !ctx.options.readySeparate)));
  if (sent && ctx.options.readySeparate)
    sent = session.WriteEncrypted(conn, asBytes(kReadyForShell));
  if (!sent) {
    logEvent("session of user %lld from %s: failed to send negotiation reply: %s", userIndex, from,
             sent.error().message().c_str());
    return;
  }
  session.setProtocolMode(agreed.protocolMode);
  session.SetPaddingSize(agreed.paddingSize);
  conn.setReadDeadline(std::nullopt);
  conn.setWriteDeadline(std::nullopt);

  const std::string padding =
      agreed.paddingSize > 0 ? std::to_string(agreed.paddingSize) : std::string("legacy");
  if (control) {
    if (resumeId) {
      serveResume(conn, session, ctx, agreed, from, userIndex, *resumeId, resumeTh);
    } else {
      serveControlledShell(conn, session, ctx, agreed, from, userIndex, ticket ? &*ticket : nullptr,
                           login.get());
    }
    return;
  }
  if (!shell) {
    logEvent("session of user %lld from %s: cannot start the shell: %s", userIndex, from,
             shell.error().message().c_str());
    conn.setWriteDeadline(std::chrono::steady_clock::now() + sendLimit(ctx));
    (void)session.WriteStream(conn, asBytes(kShellFailed));
    return;
  }
  logEvent("session of user %lld from %s started: mode %s, padding %s, shell pid %d", userIndex,
           from, agreed.protocolMode.c_str(), padding.c_str(), static_cast<int>((*shell)->pid()));
  const RelayOutcome outcome =
      relayStream(conn, session, **shell, nullptr, {}, nullptr, -1, sendLimit(ctx));
  logEvent("session of user %lld from %s ended: %s; %llu bytes to client, %llu bytes from client",
           userIndex, from, outcome.reason.c_str(),
           static_cast<unsigned long long>(outcome.bytesToClient),
           static_cast<unsigned long long>(outcome.bytesFromClient));
}

}  // namespace murl::server
