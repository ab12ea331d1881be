// Shared by the tests of connection keys against the reference server: a
// TCP relay between client and server that records what the client sends
// (and may alter the mode line), and the client's handshake as murl runs
// it, taking connection keys up to a given version.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "channel/channel_test_support.h"
#include "channel/connkey.h"
#include "channel/handshake.h"
#include "channel/resume.h"
#include "server_harness.h"
#include "support/relay.h"

namespace murl::server::testing {

using namespace std::chrono_literals;

inline constexpr auto kIo = 20s;  // generous: the machine may be slow and loaded
using testsupport::Relay;

// One client connection: the handshake as murl runs it, with or without
// the ability to take the offer, keyed from the test user's session keys.
struct Client {
  channel::testing::Captured out;
  ClientSession cs;
  std::vector<uint8_t> clientToServerKey;  // the key the session was made with
  std::vector<uint8_t> serverToClientKey;
  std::vector<uint8_t> shared;  // the X25519 result of a version-2 agreement
  crypto::Sha256Digest th{};    // and its transcript hash
  // The resume ticket a version-2 connection gives its session.
  std::optional<channel::ResumeTicket> ticket;
  Result<channel::HandshakeResult> result = Error("not run");
  std::string error() const { return result.ok() ? "" : result.error().message(); }
};

// `version` is the highest connection-key version the client takes: 0 for a
// client that knows nothing of them, 1, 2 or 3. `tweak` may change the rest of
// the handshake's configuration.
inline void connect(Client& client, const std::string& address, const TestUser& user, int version,
                    int64_t padding,
                    const std::function<void(channel::HandshakeConfig&)>& tweak = nullptr) {
  const bool keyed = version > 0;
  auto conn = channel::Conn::dial(address, 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  client.cs.conn = std::move(*conn);
  channel::LineReader reader(*client.cs.conn);
  channel::HandshakeConfig cfg;
  cfg.username = user.username;
  cfg.password = asBytes(kPassword);
  cfg.protocolMode = channel::protocolModeFor("auto");
  cfg.paddingSize = padding;
  cfg.maxConnKeyVersion = version;
  if (tweak) tweak(cfg);
  const auto create =
      [&](const channel::ConnKeyAgreement* agreement) -> Result<channel::EncryptedSession*> {
    SecretBytes c2s = user.keys.clientToServer, s2c = user.keys.serverToClient;
    if (agreement != nullptr) {
      client.shared.assign(agreement->shared.begin(), agreement->shared.end());
      if (agreement->version >= 2) {
        client.th = agreement->th;
        auto ticket = channel::deriveResumeTicket(c2s, s2c, *agreement);
        if (!ticket) return ticket.error();
        client.ticket = std::move(*ticket);
      }
      auto keys = channel::deriveConnectionKeys(c2s, s2c, *agreement);
      if (!keys) return keys.error();
      c2s = std::move(keys->clientToServer);
      s2c = std::move(keys->serverToClient);
    }
    client.clientToServerKey.assign(c2s.begin(), c2s.end());
    client.serverToClientKey.assign(s2c.begin(), s2c.end());
    auto s = channel::EncryptedSession::create(c2s, s2c, channel::Role::Client);
    if (!s) return s.error();
    client.cs.session = std::move(*s);
    return client.cs.session.get();
  };
  if (keyed) {
    client.result = channel::performHandshake(
        *client.cs.conn, reader, cfg, channel::KeyedSessionFactory(create), client.out.file());
  } else {
    client.result = channel::performHandshake(
        *client.cs.conn, reader, cfg, channel::SessionFactory([&] { return create(nullptr); }),
        client.out.file());
  }
}

// Runs a short command and waits for the shell to end the session.
inline void shellRoundTrip(ClientSession& cs) {
  ASSERT_TRUE(cs.send("echo CK-$((6*7))\n").ok());
  auto got = cs.readUntil("CK-42", kIo);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(cs.send("exit\n").ok());
  EXPECT_TRUE(cs.readToEnd(kIo).ok());
}

}  // namespace murl::server::testing
