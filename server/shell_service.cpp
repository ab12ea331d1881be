#include "shell_service.h"

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "event_log.h"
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
// With nonces the connection is keyed per connection: each candidate's
// session keys are first turned into the keys of this connection.
Result<OpenedLogin> openFirstRecord(channel::Conn& conn,
                                    const std::vector<const UserCredentials*>& candidates,
                                    const channel::ConnKeyNonces* connKey) {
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

// After an offer of per-connection keys, the client's first byte tells what
// it does: the extension line starts with 'C', a record's length field (at
// most kMaxLoginRecord here) with 0x00. The answer is the client's nonce, or
// nullopt for a client that went straight to its first record.
Result<std::optional<channel::ConnKeyNonce>> readConnKeyAnswer(channel::Conn& conn) {
  uint8_t first = 0;
  if (auto n = conn.peek(std::span<uint8_t>(&first, 1)); !n) {
    return n.error().wrap("failed to read the first byte");
  }
  if (first != static_cast<uint8_t>(channel::kConnKeyLinePrefix.front())) {
    return std::optional<channel::ConnKeyNonce>();
  }
  std::array<uint8_t, channel::kConnKeyLineSize> line{};
  if (Status s = conn.readFull(line); !s) {
    return s.error().wrap("failed to read per-connection key line");
  }
  auto nonce = channel::parseConnKeyLine(line);
  if (!nonce) return nonce.error();
  return std::optional<channel::ConnKeyNonce>(*nonce);
}

// The interactive phase with session control: the client's first frames,
// then the shell in a terminal set up from them, then the relay of frames.
void serveControlledShell(channel::Conn& conn, channel::EncryptedSession& session,
                          ServerContext& ctx, const Negotiated& agreed, const char* from,
                          long long userIndex) {
  const std::string padding =
      agreed.paddingSize > 0 ? std::to_string(agreed.paddingSize) : std::string("legacy");
  if (Status s = channel::checkControlPadding(agreed.paddingSize); !s) {
    logEvent("session of user %lld from %s: %s", userIndex, from, s.error().message().c_str());
    return;
  }
  channel::FrameLink link(conn, session, channel::FrameSender::Server);
  auto start = readControlStart(link, kControlStartWait);
  if (!start) {
    logEvent("session of user %lld from %s: %s", userIndex, from, start.error().message().c_str());
    return;
  }
  if (start->clientClosed) {
    logEvent("session of user %lld from %s ended before its shell started", userIndex, from);
    return;
  }
  auto shell = PtyShell::spawn(ctx.shellCommand, start->terminal);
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
  const RelayOutcome outcome = relayStream(conn, session, **shell, &link, start->earlyInput);
  logEvent("session of user %lld from %s ended: %s; %llu bytes to client, %llu bytes from client",
           userIndex, from, outcome.reason.c_str(),
           static_cast<unsigned long long>(outcome.bytesToClient),
           static_cast<unsigned long long>(outcome.bytesFromClient));
}

}  // namespace

std::string modeLine(const channel::ConnKeyNonce* serverNonce) {
  std::string line = "SERVER_MODE:" + std::string(kDefaultProtocolMode);
  if (serverNonce != nullptr) line += " " + channel::connKeyOfferToken(*serverNonce);
  return line + "\n";
}

void serveShell(channel::Conn& conn, const std::string& peer, ServerContext& ctx) {
  const char* from = peer.c_str();
  std::vector<const UserCredentials*> candidates;
  if (ctx.options.noKnock) {
    for (const UserCredentials& u : ctx.users.users()) candidates.push_back(&u);
  } else {
    for (const int64_t index : ctx.gate.usersFor(peer)) {
      if (const UserCredentials* u = ctx.users.find(index)) candidates.push_back(u);
    }
  }
  if (candidates.empty()) {
    logEvent("shell connection from %s refused: no knock", from);
    return;
  }

  // Every read and write of the handshake gets its own deadline: a client
  // that stalls anywhere before the shell starts costs a bounded time.
  const auto arm = [&] {
    const auto deadline = std::chrono::steady_clock::now() + ctx.options.handshakeTimeout;
    conn.setReadDeadline(deadline);
    conn.setWriteDeadline(deadline);
  };
  // Every connection gets a fresh server nonce with its offer, so no two
  // connections that take it share keys even if one client's nonce repeats.
  std::optional<channel::ConnKeyNonce> serverNonce;
  if (ctx.options.connKey != ConnKeyPolicy::Off) {
    auto nonce = channel::freshConnKeyNonce();
    if (!nonce) {
      logEvent("shell connection from %s: %s", from, nonce.error().message().c_str());
      return;
    }
    serverNonce = *nonce;
  }

  arm();
  if (Status s = conn.writeAll(asBytes(modeLine(serverNonce ? &*serverNonce : nullptr))); !s) {
    logEvent("shell connection from %s: failed to send mode line: %s", from,
             s.error().message().c_str());
    return;
  }

  std::optional<channel::ConnKeyNonces> connKey;
  if (serverNonce) {
    auto answer = readConnKeyAnswer(conn);
    if (!answer) {
      logEvent("login from %s failed: %s", from, answer.error().message().c_str());
      return;
    }
    if (*answer) {
      connKey = channel::ConnKeyNonces{*serverNonce, **answer};
    } else if (ctx.options.connKey == ConnKeyPolicy::Require) {
      logEvent("shell connection from %s refused: per-connection keys required, not taken", from);
      return;
    }
  }
  logEvent("shell connection from %s keyed with %s", from,
           connKey ? "per-connection keys" : "the session keys");

  auto opened = openFirstRecord(conn, candidates, connKey ? &*connKey : nullptr);
  if (!opened) {
    logEvent("login from %s failed: %s", from, opened.error().message().c_str());
    return;
  }
  channel::EncryptedSession& session = *opened->session;
  const UserCredentials& user = *opened->user;
  const long long userIndex = static_cast<long long>(user.userIndex);
  const bool usernameOk = constantTimeEqual(opened->username, asBytes(user.username));

  arm();
  auto password = session.ReadEncrypted(conn);
  if (!password) {
    logEvent("login from %s as user %lld failed: no password: %s", from, userIndex,
             password.error().message().c_str());
    return;
  }
  const bool passwordOk = constantTimeEqual(*password, ctx.loginPassword.bytes());
  if (!usernameOk || !passwordOk) {
    logEvent("login from %s as user %lld failed: %s", from, userIndex,
             usernameOk ? "wrong password" : "wrong username");
    (void)session.WriteEncrypted(conn, asBytes(kAuthFailed));
    return;
  }
  if (Status s = session.WriteEncrypted(conn, asBytes(kAuthSuccess)); !s) {
    logEvent("login from %s as user %lld: failed to answer: %s", from, userIndex,
             s.error().message().c_str());
    return;
  }
  logEvent("login from %s as user %lld accepted", from, userIndex);

  // Session control: on when the connection agreed on the feature.
  const bool control = false;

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
  if (!control) shell = PtyShell::spawn(ctx.shellCommand);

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
    serveControlledShell(conn, session, ctx, agreed, from, userIndex);
    return;
  }
  if (!shell) {
    logEvent("session of user %lld from %s: cannot start the shell: %s", userIndex, from,
             shell.error().message().c_str());
    (void)session.WriteStream(conn, asBytes(kShellFailed));
    return;
  }
  logEvent("session of user %lld from %s started: mode %s, padding %s, shell pid %d", userIndex,
           from, agreed.protocolMode.c_str(), padding.c_str(), static_cast<int>((*shell)->pid()));
  const RelayOutcome outcome = relayStream(conn, session, **shell);
  logEvent("session of user %lld from %s ended: %s; %llu bytes to client, %llu bytes from client",
           userIndex, from, outcome.reason.c_str(),
           static_cast<unsigned long long>(outcome.bytesToClient),
           static_cast<unsigned long long>(outcome.bytesFromClient));
}

}  // namespace murl::server
