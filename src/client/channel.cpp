// The client's channel to the two servers: knock, connect, handshake.
#include <cstdio>
#include <memory>

#include "channel/connkey.h"
#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/handshake.h"
#include "channel/knock.h"
#include "channel/net.h"
#include "client/client.h"
#include "client/info_output.h"

namespace murl::client {

Status MURLClient::performPortKnock(std::FILE* out) {
  channel::KnockRequest request;
  request.address = config.ServerAddr;
  request.username = username;
  request.userIndex = userIndex;
  request.shellType = config.ShellType;
  request.settleDelay = std::chrono::seconds(config.KnockWait);
  request.hashes.reserve(knockWords.size());
  for (const SecretString& word : knockWords) request.hashes.push_back(getKnockHash(word.view()));
  return channel::performKnock(request, out);
}

Status MURLClient::connectSSH(int attempts, std::FILE* out) {
  auto connected = channel::connectWithRetries(config.SSHAddr, attempts, std::chrono::seconds(2),
                                               std::chrono::seconds(1), out);
  if (!connected) return connected.error();
  conn = std::move(*connected);
  reader = std::make_unique<channel::LineReader>(*conn);
  return {};
}

Status MURLClient::createEncryptedConnection(const channel::ConnKeyAgreement* connKey) {
  // The keys live in wiping containers and are released (wiped) on return;
  // the ciphers keep their own copies.
  Result<SessionKeys> keys = Error("no keys");
  if (keptSessionKeys) {
    keys = SessionKeys{keptSessionKeys->clientToServer, keptSessionKeys->serverToClient};
  } else {
    keys = deriveSessionKeys();
    if (!keys) return keys.error().wrap("failed to derive session keys");
    if (config.ReconnectTimeout > 0) {
      keptSessionKeys = SessionKeys{keys->clientToServer, keys->serverToClient};
    }
  }
  if (connKey != nullptr && connKey->version >= 2) {
    lastTh = connKey->th;
    auto ticket = channel::deriveResumeTicket(keys->clientToServer, keys->serverToClient, *connKey);
    if (ticket) freshTicket = std::move(*ticket);
  }
  if (connKey != nullptr) {
    auto derived =
        channel::deriveConnectionKeys(keys->clientToServer, keys->serverToClient, *connKey);
    if (!derived) return derived.error();
    keys->clientToServer = std::move(derived->clientToServer);
    keys->serverToClient = std::move(derived->serverToClient);
  }
  auto created = channel::EncryptedSession::create(keys->clientToServer, keys->serverToClient,
                                                   channel::Role::Client);
  if (!created) return created.error();
  if (session) damagedOnEarlierConnections += session->damagedFrames();
  session = std::move(*created);
  return {};
}

std::string MURLClient::getProtocolMode() const {
  return channel::protocolModeFor(config.PQCMode);
}

Result<channel::HandshakeResult> MURLClient::runHandshake(std::FILE* out, bool resuming) {
  if (!conn || !reader) return Error("not connected");
  channel::HandshakeConfig hs;
  hs.username = username;
  hs.password = config.Password.bytes();
  hs.protocolMode = getProtocolMode();
  hs.paddingSize = config.PaddingSize;
  hs.freshKeys = config.FreshKeys == "require" ? channel::FreshKeysPolicy::Require
                 : config.FreshKeys == "any"   ? channel::FreshKeysPolicy::Any
                                               : channel::FreshKeysPolicy::Auto;
  hs.spokeV2Before = bootstrapData.FreshKeys >= 2;
  hs.pq = channel::pqPolicyFor(config.PQCMode);
  hs.spokeV3Before = bootstrapData.FreshKeys >= 3;
  // Session control needs room for its frames in a padded packet; resuming
  // needs session control.
  if (config.PaddingSize <= 0 || config.PaddingSize >= channel::kMinControlPadding) {
    hs.wantedFeatures.emplace_back(channel::kControlFeature);
    if (config.ReconnectTimeout > 0) hs.wantedFeatures.emplace_back(channel::kResumeFeature);
  } else if (!resuming) {
    // A session the user asked for gets less than it would otherwise: say so.
    std::fprintf(
        out,
        "ℹ️  Padding below %lld bytes leaves no room for session control: this session "
        "runs without it, and a lone Ctrl-D ends it\n",
        static_cast<long long>(channel::kMinControlPadding));
    std::fflush(out);
  }
  if (resuming && resumeTicket) hs.resumeId = resumeTicket->id;
  hs.onAuthenticated = [this](const channel::ConnectionExtensions& agreed) {
    if (agreed.connKeyVersion < 2 || bootstrapData.FreshKeys >= agreed.connKeyVersion) return;
    // Only a warning: the session itself is fine.
    if (auto st = recordFreshKeys(agreed.connKeyVersion); !st) {
      std::fprintf(stderr, "⚠️  Warning: %s\n", st.error().message().c_str());
      std::fflush(stderr);
    }
  };
  return channel::performHandshake(
      *conn, *reader, hs,
      [this](const channel::ConnKeyAgreement* connKey) -> Result<channel::EncryptedSession*> {
        if (auto st = createEncryptedConnection(connKey); !st) return st.error();
        return session.get();
      },
      out);
}

void MURLClient::debugLine(const std::string& text, bool raw) const {
  if (!config.Debug) return;
  std::fflush(stdout);
  std::fprintf(stderr, "[debug] %s%s", text.c_str(), raw ? "\r\n" : "\n");
  std::fflush(stderr);
}

namespace {

// What a connection agreed, for the diagnostic lines.
std::string agreementText(const std::string& mode, int64_t requested, int64_t padding,
                          const channel::ConnectionExtensions& ext) {
  std::string features;
  for (const std::string& f : ext.features) features += (features.empty() ? "" : ",") + f;
  return "mode " + mode + ", padding requested " + std::to_string(requested) + ", in use " +
         (padding > 0 ? std::to_string(padding) : std::string("none (legacy)")) +
         ", keys version " + std::to_string(ext.connKeyVersion) + ", features " +
         (features.empty() ? std::string("none") : features);
}

}  // namespace

Result<int> MURLClient::handleSSHSession() {
  auto result = runHandshake(infoOut(), false);
  if (!result) {
    // The first record a session reads is the authentication reply.
    authReplyOpened = session && session->readSeq() > 0;
    return result.error();
  }
  extensions = result->extensions;
  debugLine("agreed: " + agreementText(getProtocolMode(), result->requestedPadding,
                                       session->GetPaddingSize(), extensions));
  config.PaddingSize = result->requestedPadding;
  // The session goes on unpadded, as agreed; but the user asked for padding
  // and must know that packet lengths now show what they carry.
  if (result->requestedPadding > 0 && session->GetPaddingSize() == 0) {
    std::printf("⚠️  The server declined padding: packet lengths are visible\n");
    std::fflush(stdout);
  }
  if (extensions.has(channel::kResumeFeature) && extensions.has(channel::kControlFeature) &&
      freshTicket) {
    resumeTicket = std::move(freshTicket);
  }
  freshTicket.reset();
  return startInteractiveSession(*session, extensions.has(channel::kControlFeature));
}

Result<ResumeLink> MURLClient::reconnectOnce() {
  // What a reconnection prints would land in the middle of the session's
  // terminal: it goes nowhere.
  struct Sink {
    std::FILE* f = std::fopen("/dev/null", "w");
    ~Sink() {
      if (f != nullptr) std::fclose(f);
    }
  } sink;
  std::FILE* quiet = sink.f != nullptr ? sink.f : stderr;
  if (conn) {
    activeConnection.unpublish(conn.get());
    conn->close();
  }
  if (activeConnection.closed()) return Error("interrupted");
  // The run sequence's own steps, once each: the back-off is the caller's.
  if (!config.NoKnock) {
    if (auto st = performPortKnock(quiet); !st) return st.error();
  }
  reader.reset();
  if (auto st = connectSSH(1, quiet); !st) return st.error();
  activeConnection.publish(conn.get());
  if (activeConnection.closed()) conn->close();
  auto result = runHandshake(quiet, true);
  ResumeLink link;
  if (!result) {
    if (result.error().message().find(channel::kResumeNotOffered) != std::string::npos) {
      link.expired = true;
      return link;
    }
    return result.error();
  }
  freshTicket.reset();
  debugLine("reconnection agreed: " + agreementText(getProtocolMode(), result->requestedPadding,
                                                    session->GetPaddingSize(), result->extensions),
            true);
  link.conn = conn.get();
  link.session = session.get();
  link.proof = channel::resumeProof(resumeTicket->secret, lastTh);
  return link;
}

}  // namespace murl::client
