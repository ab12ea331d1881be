// Post-quantum connection keys (version 3) against the reference server as a
// real process: both groups in the legacy and padded stream forms, what
// crosses the wire before the first record, who gets in under each ConnKey
// setting, and the refusal of an offer stripped on the way.
#include <gtest/gtest.h>

#include "channel/pq_hybrid.h"
#include "connkey_support.h"
#include "crypto/crypto.h"
#include "support/reference_server.h"

namespace murl::server::testing {
namespace {

constexpr std::string_view kPqDowngrade =
    "the server no longer offers post-quantum keys, though it did before: refusing a possible "
    "downgrade (use -fresh-keys=any to connect anyway)";

std::string withoutToken(std::string line, std::string_view prefix) {
  const size_t at = line.find(" " + std::string(prefix));
  if (at == std::string::npos) return line;
  const size_t end = line.find_first_of(" \r\n", at + 1);
  return line.erase(at, end - at);
}

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const auto pqOnly = [](channel::HandshakeConfig& cfg) { cfg.pq = channel::PqPolicy::PqOnly; };
const auto hybrid = [](channel::HandshakeConfig& cfg) { cfg.pq = channel::PqPolicy::Hybrid; };

// Each group in the legacy form, with the smallest common padding and a
// large one: the keys line travels before the records, so every form works.
TEST(ConnKeyV3Server, BothGroupsInEveryPaddingForm) {
  auto server = ServerProcess::start({"--users=1", "--no-knock"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);
  std::string modeLine;
  auto probe = connectAndReadModeLine(server->shellAddr, &modeLine);
  ASSERT_TRUE(probe.ok());
  (*probe)->close();
  // The default offers all three versions, each with its own nonce.
  auto v3 = channel::findConnKeyV3Offer(modeLine);
  ASSERT_TRUE(v3.has_value()) << modeLine;
  auto v2 = channel::findConnKeyV2Offer(modeLine);
  ASSERT_TRUE(v2.has_value() && channel::findConnKeyOffer(modeLine)) << modeLine;
  EXPECT_NE(v3->serverNonce, v2->serverNonce);
  EXPECT_EQ(v3->features, v2->features);

  int sessions = 0;
  for (const bool mlkemOnly : {false, true}) {
    for (const int64_t padding : {0, 64, 4096}) {
      SCOPED_TRACE(std::string(mlkemOnly ? "ML-KEM alone" : "hybrid") + ", padding " +
                   std::to_string(padding));
      Relay relay(server->shellAddr);
      Client c;
      connect(c, relay.address(), user, 3, padding, mlkemOnly ? pqOnly : hybrid);
      ASSERT_TRUE(c.result.ok()) << c.error() << "\n" << server->log();
      EXPECT_EQ(c.result->extensions.connKeyVersion, 3);
      EXPECT_NE(c.out.text().find(mlkemOnly ? "✓ Post-quantum keys in use (ML-KEM-768)\n"
                                            : "✓ Post-quantum keys in use (X25519 + ML-KEM-768)\n"),
                std::string::npos)
          << c.out.text();
      shellRoundTrip(c.cs);
      ++sessions;
      // Client: one line with its share, then records. Server: the mode
      // line, then one line with its share, then records.
      const std::string up = relay.clientBytes();
      const size_t upEnd = up.find('\n') + 1;
      auto answer = channel::parseConnKeyV3Line(asBytes(up.substr(0, upEnd)));
      ASSERT_TRUE(answer.ok()) << up.substr(0, 80);
      EXPECT_EQ(answer->group, mlkemOnly ? channel::PqGroup::MlkemOnly : channel::PqGroup::Hybrid);
      EXPECT_EQ(up[upEnd], '\0') << "a record's length field follows the line";
      const std::string down = relay.serverBytes();
      const size_t lineStart = down.find('\n') + 1;
      const size_t lineEnd = down.find('\n', lineStart) + 1;
      const std::string serverLine = down.substr(lineStart, lineEnd - lineStart);
      EXPECT_EQ(serverLine.size(), 9 + 2 * channel::pqServerShareSize(answer->group) + 1);
      EXPECT_TRUE(channel::parseConnKeyV3ServerLine(asBytes(serverLine), answer->group).ok());
    }
  }
  ASSERT_TRUE(server->waitForLog("ended", kIo));
  EXPECT_EQ(count(server->log(), "keyed with post-quantum keys"), static_cast<size_t>(sessions))
      << server->log();
}

// Client kinds × server settings: who gets in, and with which keys. A
// client of version 2 sees a server that also offers version 3 exactly as
// before, and a server without version 3 sees no new byte.
TEST(ConnKeyV3Server, ClientKindsAgainstServerSettings) {
  const TestUser& user = testUser(1);
  using Tweak = std::function<void(channel::HandshakeConfig&)>;
  const struct {
    const char* name;
    int version;
    Tweak tweak;
  } kinds[] = {
      {"v2 client", 2, nullptr},
      {"auto", 3, nullptr},
      {"hybrid", 3, hybrid},
      {"pq-only", 3, pqOnly},
  };
  const struct {
    std::vector<std::string> args;
    int keysFor[4];  // per client kind: the version used, -1: refused
    const char* refusal;
  } table[] = {
      {{"--connkey=require"}, {2, 3, 3, 3}, ""},
      {{"--connkey=require-v2"}, {2, 3, 3, 3}, ""},
      {{"--connkey=require-v3"}, {-1, 3, 3, 3}, "post-quantum keys required, not taken"},
      {{"--connkey=require", "--no-pq"}, {2, 2, -1, -1}, ""},
      {{"--connkey=off"}, {0, 0, -1, -1}, ""},
  };
  for (const auto& row : table) {
    std::vector<std::string> args{"--users=1", "--no-knock"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(args.back());
    auto server = ServerProcess::start(args);
    ASSERT_NE(server, nullptr);
    for (size_t k = 0; k < std::size(kinds); ++k) {
      SCOPED_TRACE(kinds[k].name);
      Client c;
      connect(c, server->shellAddr, user, kinds[k].version, 0, kinds[k].tweak);
      const int expected = row.keysFor[k];
      if (expected < 0) {
        EXPECT_FALSE(c.result.ok());
        if (kinds[k].version == 2) {
          EXPECT_TRUE(server->waitForLog(row.refusal, kIo)) << server->log();
        } else {
          EXPECT_NE(c.error().find("the server does not offer post-quantum keys (-pqc"),
                    std::string::npos)
              << c.error();
        }
        continue;
      }
      ASSERT_TRUE(c.result.ok()) << c.error() << "\n" << server->log();
      EXPECT_EQ(c.result->extensions.connKeyVersion, expected);
      shellRoundTrip(c.cs);
    }
  }
}

// A relay that strips the version-3 token: refused before a byte is sent
// when the client has spoken version 3 with this server before (under
// either -fresh-keys auto or require). Otherwise the client falls back to
// version 2, whose transcript covers the mode line the server sent: the
// keys differ, and the login fails.
TEST(ConnKeyV3Server, StrippedOfferIsRefusedAsADowngrade) {
  auto server = ServerProcess::start({"--users=1", "--no-knock"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);
  const auto strip = [](std::string line) { return withoutToken(line, "CONNKEY=3:"); };
  const struct {
    const char* name;
    channel::FreshKeysPolicy policy;
    bool spokeBefore;
    std::string_view error;
    bool sendsNothing;
  } cases[] = {
      {"auto, spoke v3 before", channel::FreshKeysPolicy::Auto, true, kPqDowngrade, true},
      {"require, spoke v3 before", channel::FreshKeysPolicy::Require, true, kPqDowngrade, true},
      {"any, spoke v3 before", channel::FreshKeysPolicy::Any, true, "authentication failed", false},
      {"auto, first contact", channel::FreshKeysPolicy::Auto, false, "authentication failed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(server->shellAddr, strip);
    Client client;
    connect(client, relay.address(), user, 3, 0, [&](channel::HandshakeConfig& cfg) {
      cfg.freshKeys = c.policy;
      cfg.spokeV2Before = c.spokeBefore;
      cfg.spokeV3Before = c.spokeBefore;
    });
    ASSERT_FALSE(client.result.ok());
    EXPECT_EQ(client.error(), c.error);
    client.cs.conn->close();
    ASSERT_TRUE(eventually([&] { return relay.clientDone(); }, kIo));
    if (c.sendsNothing) {
      EXPECT_EQ(relay.clientBytes(), "") << "a refusing client sends nothing";
    } else {
      EXPECT_TRUE(relay.clientBytes().starts_with("CONNKEY2:"))
          << relay.clientBytes().substr(0, 20);
    }
  }
}

// One hex digit of the version-3 offer changed on the way: the two ends key
// the connection with different nonces and transcripts, the first record
// does not open, and the client reports a failed login.
TEST(ConnKeyV3Server, AlteredOfferFailsAuthentication) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--no-ctrl"});
  ASSERT_NE(server, nullptr);
  const TestUser& user = testUser(1);
  Relay relay(server->shellAddr, [](std::string line) {
    const size_t at = line.find("CONNKEY=3:") + 12;
    line[at] = line[at] == '0' ? '1' : '0';
    return line;
  });
  Client c;
  connect(c, relay.address(), user, 3, 0);
  ASSERT_FALSE(c.result.ok());
  EXPECT_EQ(c.error(), "authentication failed");
}

}  // namespace
}  // namespace murl::server::testing
