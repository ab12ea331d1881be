// Per-connection keys against the reference server as a real process: the
// client's handshake code talks to it through a TCP relay that records every
// byte the client sends, so the tests see the wire as an observer would.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "channel/channel_test_support.h"
#include "channel/connkey.h"
#include "channel/handshake.h"
#include "server_harness.h"
#include "server_options.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kIo = 20s;  // generous: the machine may be slow and loaded

// Forwards one connection to `target` in both directions and keeps a copy
// of what the client sent. Either side's end is passed on as a half-close.
class Relay {
 public:
  explicit Relay(std::string target) : m_target(std::move(target)) {
    m_accept = std::thread([this] {
      m_client = m_listener.accept(kIo);
      if (!m_client) return;
      auto server = channel::Conn::dial(m_target, 5s);
      if (!server) {
        m_client->close();
        return;
      }
      m_server = std::move(*server);
      m_up = std::thread([this] { pump(*m_client, *m_server, true); });
      m_down = std::thread([this] { pump(*m_server, *m_client, false); });
    });
  }
  ~Relay() {
    m_accept.join();
    if (m_client) m_client->close();
    if (m_server) m_server->close();
    if (m_up.joinable()) m_up.join();
    if (m_down.joinable()) m_down.join();
  }
  std::string address() const { return m_listener.address(); }
  std::string clientBytes() {
    std::lock_guard lock(m_mu);
    return m_sent;
  }
  // Whether the client has ended its sending direction.
  bool clientDone() const { return m_clientDone.load(); }

 private:
  void pump(channel::Conn& from, channel::Conn& to, bool fromClient) {
    uint8_t buf[16384];
    for (;;) {
      auto n = from.read(buf);
      if (!n) break;
      if (fromClient) {
        std::lock_guard lock(m_mu);
        m_sent.append(reinterpret_cast<const char*>(buf), *n);
      }
      if (!to.writeAll({buf, *n})) break;
    }
    (void)to.shutdownWrite();
    if (fromClient) m_clientDone = true;
  }

  std::string m_target;
  channel::testing::Listener m_listener;
  std::unique_ptr<channel::Conn> m_client, m_server;
  std::thread m_accept, m_up, m_down;
  std::mutex m_mu;
  std::string m_sent;
  std::atomic<bool> m_clientDone{false};
};

// One client connection: the handshake as murl runs it, with or without
// the ability to take the offer, keyed from the test user's session keys.
struct Client {
  channel::testing::Captured out;
  ClientSession cs;
  std::vector<uint8_t> clientToServerKey;  // the key the session was made with
  Result<channel::HandshakeResult> result = Error("not run");
  std::string error() const { return result.ok() ? "" : result.error().message(); }
};

void connect(Client& client, const std::string& address, const TestUser& user, bool keyed,
             int64_t padding) {
  auto conn = channel::Conn::dial(address, 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  client.cs.conn = std::move(*conn);
  channel::LineReader reader(*client.cs.conn);
  channel::HandshakeConfig cfg;
  cfg.username = user.username;
  cfg.password = asBytes(kPassword);
  cfg.protocolMode = channel::protocolModeFor("auto");
  cfg.paddingSize = padding;
  const auto create =
      [&](const channel::ConnKeyNonces* nonces) -> Result<channel::EncryptedSession*> {
    SecretBytes c2s = user.keys.clientToServer, s2c = user.keys.serverToClient;
    if (nonces != nullptr) {
      auto keys = channel::deriveConnectionKeys(c2s, s2c, *nonces);
      if (!keys) return keys.error();
      c2s = std::move(keys->clientToServer);
      s2c = std::move(keys->serverToClient);
    }
    client.clientToServerKey.assign(c2s.begin(), c2s.end());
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

// Bytes of the first record in `wire` at `offset`: length field, sequence
// number and ciphertext.
std::string recordAt(const std::string& wire, size_t offset) {
  if (wire.size() < offset + 4) return {};
  const uint32_t length = loadU32be(reinterpret_cast<const uint8_t*>(wire.data() + offset));
  return wire.substr(offset, 4 + length);
}

// Runs a short command and waits for the shell to end the session.
void shellRoundTrip(ClientSession& cs) {
  ASSERT_TRUE(cs.send("echo CK-$((6*7))\n").ok());
  auto got = cs.readUntil("CK-42", kIo);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(cs.send("exit\n").ok());
  EXPECT_TRUE(cs.readToEnd(kIo).ok());
}

TEST(ConnKeyServerOptions, PolicyNamesAndDefault) {
  const auto policy = [](std::string_view arg) -> std::optional<ConnKeyPolicy> {
    std::vector<std::string_view> args = {"--server-idx=1000", "--users=1"};
    if (!arg.empty()) args.push_back(arg);
    auto o = parseServerOptions(args);
    if (!o) return std::nullopt;
    return o->connKey;
  };
  EXPECT_EQ(policy(""), ConnKeyPolicy::Offer);
  EXPECT_EQ(policy("--connkey=off"), ConnKeyPolicy::Off);
  EXPECT_EQ(policy("--connkey=offer"), ConnKeyPolicy::Offer);
  EXPECT_EQ(policy("--connkey=require"), ConnKeyPolicy::Require);
  for (const char* bad : {"--connkey=", "--connkey=on", "--connkey=Offer", "--connkey"}) {
    EXPECT_EQ(policy(bad), std::nullopt) << bad;
  }
}

TEST(ConnKeyServer, OfferGivesEveryConnectionItsOwnKeys) {
  auto server = ServerProcess::start({"--users=1", "--no-knock"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);

  // The same user twice, once in each stream form.
  Client first, second;
  Relay relayA(server->shellAddr), relayB(server->shellAddr);
  connect(first, relayA.address(), user, true, 0);
  ASSERT_TRUE(first.result.ok()) << first.error() << "\n" << server->log();
  connect(second, relayB.address(), user, true, 256);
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
  connect(plain, relayC.address(), user, false, 0);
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
    connect(c, relay.address(), user, keyed, 0);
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
  connect(plain, server->shellAddr, user, false, 0);
  ASSERT_FALSE(plain.result.ok());
  // The server closes on the client's first record; whether the client notices
  // while sending the password or while reading the answer depends on timing.
  const std::string& err = plain.error();
  EXPECT_TRUE(err.find("failed to read auth response") != std::string::npos ||
              err.find("failed to send password") != std::string::npos)
      << err;
  EXPECT_TRUE(server->waitForLog("per-connection keys required, not taken", kIo)) << server->log();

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
  connect(keyed, server->shellAddr, user, true, 64);
  ASSERT_TRUE(keyed.result.ok()) << keyed.error() << "\n" << server->log();
  shellRoundTrip(keyed.cs);
}

}  // namespace
}  // namespace murl::server::testing
