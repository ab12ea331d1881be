// The client's channel to the two servers: knock, connect, handshake.
#include <cstdio>

#include "channel/connkey.h"
#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/handshake.h"
#include "channel/knock.h"
#include "channel/net.h"
#include "client/client.h"

namespace murl::client {

Status MURLClient::performPortKnock() {
  channel::KnockRequest request;
  request.address = config.ServerAddr;
  request.username = username;
  request.userIndex = userIndex;
  request.shellType = config.ShellType;
  request.hashes.reserve(knockWords.size());
  for (const SecretString& word : knockWords) request.hashes.push_back(getKnockHash(word.view()));
  return channel::performKnock(request, stdout);
}

Status MURLClient::connectSSH() {
  auto connected =
      channel::connectWithRetries(config.SSHAddr, channel::kConnectAttempts,
                                  std::chrono::seconds(2), std::chrono::seconds(1), stdout);
  if (!connected) return connected.error();
  conn = std::move(*connected);
  reader = std::make_unique<channel::LineReader>(*conn);
  return {};
}

Status MURLClient::createEncryptedConnection(const channel::ConnKeyAgreement* connKey) {
  // The keys live in wiping containers and are released (wiped) on return;
  // the ciphers keep their own copies.
  auto keys = deriveSessionKeys();
  if (!keys) return keys.error().wrap("failed to derive session keys");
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
  session = std::move(*created);
  return {};
}

std::string MURLClient::getProtocolMode() const {
  return channel::protocolModeFor(config.PQCMode);
}

Result<int> MURLClient::handleSSHSession() {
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
  // Session control needs room for its frames in a padded packet.
  if (config.PaddingSize <= 0 || config.PaddingSize >= channel::kMinControlPadding) {
    hs.wantedFeatures.emplace_back(channel::kControlFeature);
  }
  hs.onAuthenticated = [this](const channel::ConnectionExtensions& agreed) {
    if (agreed.connKeyVersion < 2 || bootstrapData.FreshKeys >= 2) return;
    // Only a warning: the session itself is fine.
    if (auto st = recordFreshKeys(); !st) {
      std::fprintf(stderr, "⚠️  Warning: %s\n", st.error().message().c_str());
      std::fflush(stderr);
    }
  };
  auto result = channel::performHandshake(
      *conn, *reader, hs,
      [this](const channel::ConnKeyAgreement* connKey) -> Result<channel::EncryptedSession*> {
        if (auto st = createEncryptedConnection(connKey); !st) return st.error();
        return session.get();
      },
      stdout);
  if (!result) return result.error();
  extensions = result->extensions;
  config.PaddingSize = result->requestedPadding;
  return startInteractiveSession(*session, extensions.has(channel::kControlFeature));
}

}  // namespace murl::client
