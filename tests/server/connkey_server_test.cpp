// Per-connection keys against the reference server as a real process: the
// client's handshake code talks to it through a TCP relay that records every
// byte the client sends, so the tests see the wire as an observer would.
#include <gtest/gtest.h>

#include <optional>

#include "connkey_support.h"
#include "server_options.h"

namespace murl::server::testing {
namespace {

// Bytes of the first record in `wire` at `offset`: length field, sequence
// number and ciphertext.
std::string recordAt(const std::string& wire, size_t offset) {
  if (wire.size() < offset + 4) return {};
  const uint32_t length = loadU32be(reinterpret_cast<const uint8_t*>(wire.data() + offset));
  return wire.substr(offset, 4 + length);
}

TEST(ConnKeyServerOptions, PolicyNamesAndDefault) {
  const auto policy = [](std::string_view arg) -> std::optional<ConnKeyPolicy> {
    std::vector<std::string_view> args = {"--server-idx=1000", "--users=1"};
    if (!arg.empty()) args.push_back(arg);
    auto o = parseServerOptions(args);
    if (!o) return std::nullopt;
    return o->connKey;
  };
  EXPECT_EQ(policy(""), ConnKeyPolicy::Require);
  EXPECT_EQ(policy("--connkey=require-v2"), ConnKeyPolicy::RequireV2);
  EXPECT_EQ(policy("--connkey=require-v3"), ConnKeyPolicy::RequireV3);
  EXPECT_EQ(policy("--connkey=off"), ConnKeyPolicy::Off);
  EXPECT_EQ(policy("--connkey=offer"), ConnKeyPolicy::Offer);
  EXPECT_EQ(policy("--connkey=require"), ConnKeyPolicy::Require);
  for (const char* bad :
       {"--connkey=", "--connkey=on", "--connkey=Offer", "--connkey", "--connkey=require-v4"}) {
    EXPECT_EQ(policy(bad), std::nullopt) << bad;
  }
  // Requiring version 3 while not offering it is refused as a contradiction.
  std::vector<std::string_view> both = {"--server-idx=1000", "--users=1", "--connkey=require-v3",
                                        "--no-pq"};
  auto o = parseServerOptions(both);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().message().find("--no-pq"), std::string::npos) << o.error().message();
  both.pop_back();
  ASSERT_TRUE(parseServerOptions(both).ok());
}

TEST(ConnKeyServer, OfferGivesEveryConnectionItsOwnKeys) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=offer"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);

  // The same user twice, once in each stream form.
  Client first, second;
  Relay relayA(server->shellAddr), relayB(server->shellAddr);
  connect(first, relayA.address(), user, 1, 0);
  ASSERT_TRUE(first.result.ok()) << first.error() << "\n" << server->log();
  connect(second, relayB.address(), user, 1, 256);
  ASSERT_TRUE(second.result.ok()) << second.error() << "\n" << server->log();
  EXPECT_EQ(first.cs.session->GetPaddingSize(), 0);
  EXPECT_EQ(second.cs.session->GetPaddingSize(), 256);
  for (Client* c : {&first, &second}) {
    EXPECT_NE(c->out.text().find("✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)\n"
                                 "✓ Per-connection keys in use\n"),
              std::string::npos)
        << c->out.text();
  }
  shellRoundTrip(first.cs);
  shellRoundTrip(second.cs);

  EXPECT_NE(first.clientToServerKey, second.clientToServerKey);
  EXPECT_NE(first.clientToServerKey,
            std::vector<uint8_t>(user.keys.clientToServer.begin(), user.keys.clientToServer.end()));
  // On the wire: the nonce line, then the username record, which differs
  // although it carries the same text with the same sequence number.
  const std::string wireA = relayA.clientBytes(), wireB = relayB.clientBytes();
  ASSERT_TRUE(wireA.starts_with("CONNKEY:")) << wireA.substr(0, 80);
  ASSERT_TRUE(wireB.starts_with("CONNKEY:")) << wireB.substr(0, 80);
  ASSERT_EQ(wireA[channel::kConnKeyLineSize - 1], '\n');
  const std::string usernameA = recordAt(wireA, channel::kConnKeyLineSize);
  const std::string usernameB = recordAt(wireB, channel::kConnKeyLineSize);
  ASSERT_EQ(usernameA.size(), 4 + 8 + user.username.size() + 16);
  ASSERT_EQ(usernameA.size(), usernameB.size());
  EXPECT_EQ(usernameA.substr(0, 12), usernameB.substr(0, 12));  // length and number 1
  EXPECT_NE(usernameA.substr(12), usernameB.substr(12));
  EXPECT_TRUE(server->waitForLog("keyed with per-connection keys", kIo)) << server->log();

  // A client that knows nothing of the offer is still served, on the
  // session keys.
  Client plain;
  Relay relayC(server->shellAddr);
  connect(plain, relayC.address(), user, 0, 0);
  ASSERT_TRUE(plain.result.ok()) << plain.error() << "\n" << server->log();
  EXPECT_EQ(plain.out.text().find("Per-connection"), std::string::npos);
  shellRoundTrip(plain.cs);
  EXPECT_EQ(relayC.clientBytes()[0], '\0');
  EXPECT_TRUE(server->waitForLog("keyed with the session keys", kIo)) << server->log();
}

// With the offer switched off, the client sends exactly what a client
// without the extension sends.
TEST(ConnKeyServer, OffServerSeesTheBaseProtocolByteForByte) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=off"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);

  std::string wires[2], outputs[2];
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed client" : "plain client");
    Client c;
    Relay relay(server->shellAddr);
    connect(c, relay.address(), user, keyed ? 2 : 0, 0);
    ASSERT_TRUE(c.result.ok()) << c.error() << "\n" << server->log();
    ASSERT_TRUE(c.cs.send("exit\n").ok());  // legacy form: no random filler
    EXPECT_TRUE(c.cs.readToEnd(kIo).ok());
    c.cs.conn->close();
    ASSERT_TRUE(eventually([&] { return relay.clientDone(); }, kIo));
    wires[keyed ? 0 : 1] = relay.clientBytes();
    outputs[keyed ? 0 : 1] = c.out.text();
  }
  EXPECT_EQ(wires[0].find("CONNKEY"), std::string::npos);
  EXPECT_FALSE(wires[0].empty());
  EXPECT_EQ(wires[0], wires[1]);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(server->log().find("per-connection keys"), std::string::npos);
  EXPECT_TRUE(server->waitForLog("keyed with the session keys", kIo)) << server->log();
}

TEST(ConnKeyServer, RequireRefusesClientsThatDoNotTakeTheOffer) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--connkey=require"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);

  Client plain;
  connect(plain, server->shellAddr, user, 0, 0);
  ASSERT_FALSE(plain.result.ok());
  // The server closes on the client's first record; whether the client notices
  // while sending the password or while reading the answer depends on timing.
  const std::string& err = plain.error();
  EXPECT_TRUE(err.find("failed to read auth response") != std::string::npos ||
              err.find("failed to send password") != std::string::npos)
      << err;
  EXPECT_TRUE(server->waitForLog("connection keys required, not taken", kIo)) << server->log();

  // A malformed nonce line costs only its own connection.
  for (const std::string& line :
       {"CONNKEY:" + std::string(63, 'a') + "\n\n", "CONNKEY:" + std::string(64, 'A') + "\n"}) {
    auto conn = connectAndReadModeLine(server->shellAddr, nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE((*conn)->writeAll(asBytes(line)).ok());
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + kIo);
    uint8_t b = 0;
    auto n = (*conn)->read({&b, 1});
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream) || n.error().is(ErrorKind::Reset))
        << n.error().message();
  }
  EXPECT_TRUE(server->waitForLog("malformed per-connection key line", kIo)) << server->log();

  Client keyed;
  connect(keyed, server->shellAddr, user, 1, 64);
  ASSERT_TRUE(keyed.result.ok()) << keyed.error() << "\n" << server->log();
  shellRoundTrip(keyed.cs);
}

}  // namespace
}  // namespace murl::server::testing
