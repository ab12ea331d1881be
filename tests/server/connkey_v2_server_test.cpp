// Forward-secret connection keys (version 2) against the reference server as
// a real process, seen through a relay on loopback that plays the hostile
// network: it removes tokens, alters single bytes, and replays what a client
// sent in a finished session on a new connection.
#include <gtest/gtest.h>

#include <fstream>

#include "connkey_support.h"
#include "crypto/crypto.h"
#include "support/reference_server.h"

namespace murl::server::testing {
namespace {

constexpr std::string_view kDowngrade =
    "the server no longer offers forward-secret keys, though it did before: refusing a possible "
    "downgrade (use -fresh-keys=any to connect anyway)";
constexpr std::string_view kNoFreshKeys =
    "the server does not offer forward-secret keys (-fresh-keys=require)";

// The white-space-separated field of the mode line that starts with `prefix`
// removed (with the blank before it).
std::string withoutToken(std::string line, std::string_view prefix) {
  const size_t at = line.find(" " + std::string(prefix));
  if (at == std::string::npos) return line;
  const size_t end = line.find_first_of(" \r\n", at + 1);
  return line.erase(at, end - at);
}

// One byte of the field starting with `prefix`, `offset` bytes into it, changed.
std::string withByteChanged(std::string line, std::string_view prefix, size_t offset) {
  const size_t at = line.find(prefix);
  if (at == std::string::npos) return line;
  char& c = line[at + offset];
  c = c == '0' ? '1' : '0';
  return line;
}

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ConnKeyV2Server, DefaultServerOffersBothVersionsAndAClientTakesV2) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);

  std::string modeLine;
  auto probe = connectAndReadModeLine(server->shellAddr, &modeLine);
  ASSERT_TRUE(probe.ok());
  (*probe)->close();
  EXPECT_TRUE(channel::findConnKeyOffer(modeLine).has_value()) << modeLine;
  auto offer = channel::findConnKeyV2Offer(modeLine);
  ASSERT_TRUE(offer.has_value()) << modeLine;
  EXPECT_EQ(offer->features, (std::vector<std::string>{"ctrl", "resume"}));

  Client a, b;
  Relay relayA(server->shellAddr), relayB(server->shellAddr);
  connect(a, relayA.address(), user, 2, 0);
  ASSERT_TRUE(a.result.ok()) << a.error() << "\n" << server->log();
  connect(b, relayB.address(), user, 2, 128);
  ASSERT_TRUE(b.result.ok()) << b.error() << "\n" << server->log();
  for (Client* c : {&a, &b}) {
    EXPECT_EQ(c->result->extensions.connKeyVersion, 2);
    EXPECT_TRUE(c->result->extensions.features.empty());
    EXPECT_NE(c->out.text().find("✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)\n"
                                 "✓ Forward-secret keys in use\n"),
              std::string::npos)
        << c->out.text();
    EXPECT_EQ(c->out.text().find("Per-connection"), std::string::npos);
  }
  shellRoundTrip(a.cs);
  shellRoundTrip(b.cs);
  EXPECT_NE(a.shared, b.shared);
  EXPECT_NE(a.clientToServerKey, b.clientToServerKey);
  // The answer line went out first, then the records.
  const std::string wire = relayA.clientBytes();
  ASSERT_TRUE(wire.starts_with("CONNKEY2:")) << wire.substr(0, 80);
  EXPECT_TRUE(channel::parseConnKeyV2Line(asBytes(wire.substr(0, wire.find('\n') + 1))).ok());
  EXPECT_EQ(count(server->log(), "keyed with forward-secret keys"), 2u) << server->log();

  // Every connection gets its own server key pair and nonce.
  std::string second;
  auto probe2 = connectAndReadModeLine(server->shellAddr, &second);
  ASSERT_TRUE(probe2.ok());
  (*probe2)->close();
  auto offer2 = channel::findConnKeyV2Offer(second);
  ASSERT_TRUE(offer2.has_value());
  EXPECT_NE(offer2->serverPublic, offer->serverPublic);
  EXPECT_NE(offer2->serverNonce, offer->serverNonce);
}

// Client kinds × server modes: who gets in, and with which keys.
TEST(ConnKeyV2Server, ClientKindsAgainstServerModes) {
  const TestUser& user = testUser(1);
  const struct {
    const char* mode;
    int keysFor[3];  // per client kind (base, v1 only, v2): the version used, -1: refused
    const char* refusal;
  } table[] = {
      {"off", {0, 0, 0}, ""},
      {"offer", {0, 1, 2}, ""},
      {"require", {-1, 1, 2}, "refused: connection keys required, not taken"},
      {"require-v2", {-1, -1, 2}, "refused: forward-secret keys required, not taken"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.mode);
    auto server =
        ServerProcess::start({"--users=1", "--no-knock", std::string("--connkey=") + row.mode});
    ASSERT_NE(server, nullptr);
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("client kind " + std::to_string(kind));
      Client c;
      connect(c, server->shellAddr, user, kind, 0,
              [](channel::HandshakeConfig& cfg) { cfg.freshKeys = channel::FreshKeysPolicy::Any; });
      const int expected = row.keysFor[kind];
      if (expected < 0) {
        EXPECT_FALSE(c.result.ok());
        EXPECT_TRUE(server->waitForLog(row.refusal, kIo)) << server->log();
        continue;
      }
      ASSERT_TRUE(c.result.ok()) << c.error() << "\n" << server->log();
      EXPECT_EQ(c.result->extensions.connKeyVersion, expected);
      shellRoundTrip(c.cs);
    }
    ASSERT_TRUE(server->waitForLog("ended", kIo));
    const std::string log = server->log();
    EXPECT_EQ(count(log, "keyed with forward-secret keys"),
              static_cast<size_t>(std::count(row.keysFor, row.keysFor + 3, 2)))
        << log;
    EXPECT_EQ(count(log, "keyed with per-connection keys"),
              static_cast<size_t>(std::count(row.keysFor, row.keysFor + 3, 1)))
        << log;
  }
}

// A relay that strips the version-2 token: refused before a byte is sent
// when the client has spoken v2 with this server before, and with
// -fresh-keys=require on first contact; -fresh-keys=any takes version 1.
TEST(ConnKeyV2Server, StrippedOfferIsRefusedAsADowngrade) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);
  const auto strip = [](std::string line) { return withoutToken(line, "CONNKEY=2:"); };

  const struct {
    const char* name;
    channel::FreshKeysPolicy policy;
    bool spokeBefore;
    std::string_view error;  // empty: connects with version 1
  } cases[] = {
      {"auto, spoke v2 before", channel::FreshKeysPolicy::Auto, true, kDowngrade},
      {"require, first contact", channel::FreshKeysPolicy::Require, false, kNoFreshKeys},
      {"any, spoke v2 before", channel::FreshKeysPolicy::Any, true, ""},
      {"auto, first contact", channel::FreshKeysPolicy::Auto, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(server->shellAddr, strip);
    Client client;
    connect(client, relay.address(), user, 2, 0, [&](channel::HandshakeConfig& cfg) {
      cfg.freshKeys = c.policy;
      cfg.spokeV2Before = c.spokeBefore;
    });
    if (c.error.empty()) {
      ASSERT_TRUE(client.result.ok()) << client.error();
      EXPECT_EQ(client.result->extensions.connKeyVersion, 1);
      shellRoundTrip(client.cs);
      continue;
    }
    ASSERT_FALSE(client.result.ok());
    EXPECT_EQ(client.error(), c.error);
    client.cs.conn->close();
    ASSERT_TRUE(eventually([&] { return relay.clientDone(); }, kIo));
    EXPECT_EQ(relay.clientBytes(), "") << "a refusing client sends nothing, no v1 line either";
    EXPECT_EQ(client.out.text().find("Establishing encrypted session"), std::string::npos);
  }
}

// Whatever is altered in the mode line on the way, th differs between the two
// ends: the first record does not open, and the client reports a failed login.
TEST(ConnKeyV2Server, AlteredModeLineFailsAuthentication) {
  // No feature offered: the edits below add the first one.
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require", "--no-ctrl"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);
  const struct {
    const char* name;
    Relay::Edit edit;
  } cases[] = {
      {"a byte of the v1 token",
       [](std::string l) { return withByteChanged(l, "CONNKEY=1:", 20); }},
      {"the v1 token removed", [](std::string l) { return withoutToken(l, "CONNKEY=1:"); }},
      {"a feature added", [](std::string l) { return l.replace(l.rfind(":-"), 2, ":zz"); }},
      {"a byte of the mode", [](std::string l) { return l.replace(l.find("HYBRID"), 1, "h"); }},
      {"CR added", [](std::string l) { return l.insert(l.size() - 1, "\r"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(server->shellAddr, c.edit);
    Client client;
    connect(client, relay.address(), user, 2, 0);
    ASSERT_FALSE(client.result.ok());
    EXPECT_EQ(client.error(), "authentication failed");
    EXPECT_NE(client.out.text().find("✓ Forward-secret keys in use"), std::string::npos);
  }
  // The log is read from the server's pipe as it comes: wait for the last line.
  EXPECT_TRUE(eventually(
      [&] {
        return count(server->log(), "opens under no admitted user's key") == std::size(cases);
      },
      kIo))
      << server->log();
  EXPECT_EQ(server->log().find("accepted"), std::string::npos) << server->log();
}

// The client's bytes of a finished session, sent again on a new connection,
// open under none of its keys: no login, no shell, the command not run again.
TEST(ConnKeyV2Server, ReplayedSessionNeverLogsIn) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string marker = (dir.path / "marker").string();
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);

  std::string recorded;
  {
    Relay relay(server->shellAddr);
    Client client;
    connect(client, relay.address(), user, 2, 0);
    ASSERT_TRUE(client.result.ok()) << client.error() << "\n" << server->log();
    ASSERT_TRUE(
        client.cs.send("echo run-$(date +%s%N) >> " + marker + "; echo MARK-$((6*7))\n").ok());
    ASSERT_TRUE(client.cs.readUntil("MARK-42", kIo).ok());
    ASSERT_TRUE(client.cs.send("exit\n").ok());
    EXPECT_TRUE(client.cs.readToEnd(kIo).ok());
    client.cs.conn->close();
    ASSERT_TRUE(eventually([&] { return relay.clientDone(); }, kIo));
    recorded = relay.clientBytes();
  }
  ASSERT_TRUE(server->waitForLog("ended", kIo)) << server->log();
  ASSERT_EQ(count(server->log(), "accepted"), 1u);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string modeLine;
    auto conn = connectAndReadModeLine(server->shellAddr, &modeLine);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (void)(*conn)->writeAll(asBytes(recorded));
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + kIo);
    uint8_t buf[256];
    std::string reply;
    while (auto n = (*conn)->read(buf)) reply.append(reinterpret_cast<char*>(buf), *n);
    EXPECT_EQ(reply, "") << "the server answered a replay";
  }
  ASSERT_TRUE(eventually(
      [&] { return count(server->log(), "opens under no admitted user's key") == 2; }, kIo))
      << server->log();
  const std::string log = server->log();
  EXPECT_EQ(count(log, "accepted"), 1u) << log;
  EXPECT_EQ(count(log, "started: mode"), 1u) << log;
  std::ifstream in(marker);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) lines += line.starts_with("run-") ? 1 : 0;
  EXPECT_EQ(lines, 1u);
}

// Malformed answers and feature lists the server did not offer close the
// connection; so does a low-order public key.
TEST(ConnKeyV2Server, BadAnswersCloseTheConnection) {
  // No feature offered, so that asking for "ctrl" names one not offered.
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require", "--no-ctrl"});
  ASSERT_NE(server, nullptr);
  const std::string nonce(64, 'a');
  auto pair = crypto::x25519Generate();
  ASSERT_TRUE(pair.ok());
  const std::string key = crypto::hexLower(pair->publicKey);
  const struct {
    std::string line;
    const char* logged;
  } cases[] = {
      {"CONNKEY2:" + nonce + ":" + key + ":ctrl\n", "answer names a feature that was not offered"},
      {"CONNKEY2:" + nonce + ":" + key + ";-\n", "malformed forward-secret key line"},
      {"CONNKEY2:" + nonce + ":" + key + ":" + std::string(400, 'a') + "\n",
       "no line feed within 512 bytes"},
      {"CONNKEY2:" + nonce + ":" + std::string(64, '0') + ":-\n", "invalid key exchange"},
      {"CONNKEYX" + std::string(200, 'x') + "\n", "malformed connection key line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto conn = connectAndReadModeLine(server->shellAddr, nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (void)(*conn)->writeAll(asBytes(c.line));
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + kIo);
    uint8_t b = 0;
    auto n = (*conn)->read({&b, 1});
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream) || n.error().is(ErrorKind::Reset))
        << n.error().message();
    EXPECT_TRUE(server->waitForLog(c.logged, kIo)) << server->log();
  }
}

}  // namespace
}  // namespace murl::server::testing
