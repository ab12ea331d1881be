// Per-connection keys: the offer token and the client's line, the key
// derivation checked against HKDF computed here from HMAC alone, and the
// handshake against scripted servers that offer them, offer them in a form
// the client must ignore, or do not offer them at all.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "channel/channel_test_support.h"
#include "channel/connkey.h"
#include "channel/handshake.h"

namespace murl::channel {
namespace {

using namespace testing;

const std::string kPassword = "test-pass!";
const std::string kUser = "ada.lovelace:apple-river.wexa";
const std::string kHex64 = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

ConnKeyNonce nonceOfHex(std::string_view hex) {
  ConnKeyNonce n{};
  for (size_t i = 0; i < n.size(); ++i) {
    n[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return n;
}

TEST(ConnKeyOffer, OnlyTheExactTokenCounts) {
  std::string upper = kHex64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string line;
    bool offered;
  } cases[] = {
      {"SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=1:" + kHex64, true},
      {"SERVER_MODE:CONNKEY=1:" + kHex64, true},  // the first field after the prefix
      {"SERVER_MODE:x\tCONNKEY=1:" + kHex64 + " y", true},
      {"SERVER_MODE:x CONNKEY=2:" + kHex64 + " CONNKEY=1:" + kHex64, true},
      {"SERVER_MODE:MURL/2.0-PQ-HYBRID", false},
      {"SERVER_MODE:", false},
      {"SERVER_MODE:x CONNKEY=1:" + kHex64.substr(1), false},  // 63 digits
      {"SERVER_MODE:x CONNKEY=1:" + kHex64 + "0", false},      // 65 digits
      {"SERVER_MODE:x CONNKEY=1:" + upper, false},
      {"SERVER_MODE:x CONNKEY=2:" + kHex64, false},
      {"SERVER_MODE:x connkey=1:" + kHex64, false},
      {"SERVER_MODE:x CONNKEY=1:" + kHex64.substr(0, 63) + "g", false},
      {"SERVER_MODE:x XCONNKEY=1:" + kHex64, false},
      {"SERVER_MODE:x CONNKEY=1: " + kHex64, false},
      {"CONNKEY=1:" + kHex64, false},  // not a mode line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto nonce = findConnKeyOffer(c.line);
    ASSERT_EQ(nonce.has_value(), c.offered);
    if (nonce) {
      EXPECT_EQ(*nonce, nonceOfHex(kHex64));
    }
  }
  EXPECT_EQ(connKeyOfferToken(nonceOfHex(kHex64)), "CONNKEY=1:" + kHex64);
}

TEST(ConnKeyLine, RoundTripAndExactForm) {
  const ConnKeyNonce nonce = nonceOfHex(kHex64);
  const std::string line = connKeyLine(nonce);
  EXPECT_EQ(line, "CONNKEY:" + kHex64 + "\n");
  EXPECT_EQ(line.size(), kConnKeyLineSize);
  auto parsed = parseConnKeyLine(asBytes(line));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, nonce);

  std::string upper = line;
  upper[8] = 'A';
  upper[9] = 'B';
  for (const std::string& bad :
       {"CONNKEY:" + kHex64.substr(1) + "\n\n", "CONNKEY:" + kHex64.substr(0, 63) + "\r\n", upper,
        "CONNKEX:" + kHex64 + "\n", "CONNKEY:" + kHex64 + " ", line.substr(0, 72)}) {
    EXPECT_FALSE(parseConnKeyLine(asBytes(bad)).ok()) << bad;
  }
}

std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto part : parts) {
    const size_t at = out.size();
    out.resize(at + part.size());
    if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
  }
  return out;
}

// HKDF-SHA256 written out from RFC 5869 with HMAC alone, for two blocks.
std::vector<uint8_t> hkdf64(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                            std::string_view info) {
  const uint8_t one = 1, two = 2;
  const auto prk = crypto::hmacSha256(salt, ikm);
  const auto t1 = crypto::hmacSha256(prk, concat({asBytes(info), {&one, 1}}));
  const auto t2 = crypto::hmacSha256(prk, concat({t1, asBytes(info), {&two, 1}}));
  return concat({t1, t2});
}

TEST(ConnKeyDerivation, MatchesHkdfOverBothKeysAndBothNonces) {
  ConnKeyNonces nonces;
  for (size_t i = 0; i < 32; ++i) {
    nonces.server[i] = static_cast<uint8_t>(0xA0 + i);
    nonces.client[i] = static_cast<uint8_t>(0x10 + i);
  }
  auto keys = deriveConnectionKeys(keyC2S(), keyS2C(), nonces);
  ASSERT_TRUE(keys.ok()) << keys.error().message();

  const auto okm = hkdf64(concat({keyC2S(), keyS2C()}), concat({nonces.server, nonces.client}),
                          "murl-connkey-v1");
  EXPECT_EQ(std::vector<uint8_t>(keys->clientToServer.begin(), keys->clientToServer.end()),
            std::vector<uint8_t>(okm.begin(), okm.begin() + 32));
  EXPECT_EQ(std::vector<uint8_t>(keys->serverToClient.begin(), keys->serverToClient.end()),
            std::vector<uint8_t>(okm.begin() + 32, okm.end()));

  // Swapping the nonces' roles gives other keys: the salt order matters.
  std::swap(nonces.server, nonces.client);
  auto swapped = deriveConnectionKeys(keyC2S(), keyS2C(), nonces);
  ASSERT_TRUE(swapped.ok());
  EXPECT_NE(swapped->clientToServer, keys->clientToServer);

  const std::vector<uint8_t> shortKey(31, 1);
  EXPECT_FALSE(deriveConnectionKeys(shortKey, keyS2C(), nonces).ok());
}

// A scripted shell server that records every byte the client sends and
// answers the login and the negotiation (legacy stream form, so that every
// byte the client sends is determined by its keys). With an offer in its
// mode line it keys the session as the reference server does when the client
// answers.
struct ScriptedServer {
  Listener listener;
  std::string wire;                   // every byte the client sent, in order
  std::vector<std::string> received;  // the four records, then the first stream message
  std::optional<ConnKeyNonce> clientNonce;
  std::unique_ptr<Peer> peer;

  ScriptedServer(std::string modeLine, std::optional<ConnKeyNonce> offer) {
    peer = std::make_unique<Peer>([this, modeLine, offer] {
      auto c = listener.accept();
      ASSERT_NE(c, nullptr);
      c->setReadDeadline(std::chrono::steady_clock::now() + 10s);
      sendRaw(*c, modeLine + "\n");
      uint8_t first = 0;
      ASSERT_TRUE(c->peek({&first, 1}).ok());
      std::vector<uint8_t> c2s = keyC2S(), s2c = keyS2C();
      if (first == 'C') {
        ASSERT_TRUE(offer.has_value()) << "nonce line without an offer";
        std::vector<uint8_t> line(kConnKeyLineSize);
        ASSERT_TRUE(c->readFull(line).ok());
        wire += str(line);
        auto nonce = parseConnKeyLine(line);
        ASSERT_TRUE(nonce.ok()) << str(line);
        clientNonce = *nonce;
        auto keys = deriveConnectionKeys(c2s, s2c, {*offer, *nonce});
        ASSERT_TRUE(keys.ok());
        c2s.assign(keys->clientToServer.begin(), keys->clientToServer.end());
        s2c.assign(keys->serverToClient.begin(), keys->serverToClient.end());
      }
      auto session = EncryptedSession::create(c2s, s2c, Role::Server);
      ASSERT_TRUE(session.ok());
      const auto readRecords = [&](int n) {
        for (int i = 0; i < n; ++i) {
          std::vector<uint8_t> header(4);
          ASSERT_TRUE(c->readFull(header).ok());
          std::vector<uint8_t> body(loadU32be(header.data()));
          ASSERT_TRUE(c->readFull(body).ok());
          wire += str(header) + str(body);
          auto pt = (*session)->Decrypt(body);
          ASSERT_TRUE(pt.ok()) << "record " << received.size() + 1 << " does not open";
          received.push_back(str(*pt));
        }
      };
      readRecords(2);
      ASSERT_TRUE((*session)->WriteEncrypted(*c, asBytes("Authentication successful!\n")).ok());
      readRecords(2);
      ASSERT_TRUE((*session)
                      ->WriteEncrypted(*c, asBytes("PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\n"
                                                   "PADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL\n"))
                      .ok());
      // The first stream message (number 5), opened with the key of this
      // connection: the stream is keyed the same way as the records.
      std::vector<uint8_t> header(2);
      ASSERT_TRUE(c->readFull(header).ok());
      std::vector<uint8_t> sealed(loadU16be(header.data()));
      ASSERT_TRUE(c->readFull(sealed).ok());
      wire += str(header) + str(sealed);
      received.push_back(str(openRaw(c2s, 5, sealed)));
    });
  }
};

struct ClientRun {
  Captured out;
  std::unique_ptr<EncryptedSession> session;
  const ConnKeyAgreement* nonces = nullptr;  // what the factory was given
  Result<HandshakeResult> result = Error("not run");
};

// The client as murl runs it (keyed factory) or a client that knows nothing
// of the extension (plain factory); both then send one stream message.
void runClient(ClientRun& run, const std::string& address, bool keyed, int maxVersion = 1) {
  auto c = Conn::dial(address, 5s);
  ASSERT_TRUE(c.ok());
  LineReader reader(**c);
  HandshakeConfig cfg;
  cfg.username = kUser;
  cfg.password = asBytes(kPassword);
  cfg.protocolMode = protocolModeFor("auto");
  cfg.readyTimeout = 200ms;
  cfg.maxConnKeyVersion = maxVersion;
  const auto create = [&](const ConnKeyAgreement* nonces) -> Result<EncryptedSession*> {
    run.nonces = nonces;
    std::vector<uint8_t> c2s = keyC2S(), s2c = keyS2C();
    if (nonces != nullptr) {
      auto keys = deriveConnectionKeys(c2s, s2c, *nonces);
      if (!keys) return keys.error();
      c2s.assign(keys->clientToServer.begin(), keys->clientToServer.end());
      s2c.assign(keys->serverToClient.begin(), keys->serverToClient.end());
    }
    auto s = EncryptedSession::create(c2s, s2c, Role::Client);
    if (!s) return s.error();
    run.session = std::move(*s);
    return run.session.get();
  };
  if (keyed) {
    run.result = performHandshake(**c, reader, cfg, KeyedSessionFactory(create), run.out.file());
  } else {
    run.result = performHandshake(**c, reader, cfg, SessionFactory([&] { return create(nullptr); }),
                                  run.out.file());
  }
  ASSERT_TRUE(run.result.ok()) << run.result.error().message();
  ASSERT_TRUE(run.session->WriteStream(**c, asBytes("ls\n")).ok());
}

const std::vector<std::string> kExpectedRecords = {kUser, kPassword, "PROTOCOL:MURL/2.0-PQ-HYBRID",
                                                   "PADDING:0", "ls\n"};

TEST(ConnKeyHandshake, TakesTheOfferBeforeTheFirstRecord) {
  const ConnKeyNonce serverNonce = nonceOfHex(kHex64);
  ScriptedServer server("SERVER_MODE:MURL/2.0-PQ-HYBRID " + connKeyOfferToken(serverNonce),
                        serverNonce);
  ClientRun run;
  runClient(run, server.listener.address(), true);
  server.peer->join();
  EXPECT_EQ(server.received, kExpectedRecords);
  ASSERT_TRUE(server.clientNonce.has_value());
  EXPECT_TRUE(server.wire.starts_with("CONNKEY:" + crypto::hexLower(*server.clientNonce) + "\n"));
  EXPECT_NE(*server.clientNonce, serverNonce);
  const std::string text = run.out.text();
  EXPECT_NE(text.find("✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)\n"
                      "✓ Per-connection keys in use\n"
                      "Sending credentials...\n"),
            std::string::npos)
      << text;
}

TEST(ConnKeyHandshake, FreshClientNonceOnEveryConnection) {
  const ConnKeyNonce serverNonce = nonceOfHex(kHex64);
  const std::string mode = "SERVER_MODE:x " + connKeyOfferToken(serverNonce);
  ScriptedServer first(mode, serverNonce), second(mode, serverNonce);
  ClientRun a, b;
  runClient(a, first.listener.address(), true);
  runClient(b, second.listener.address(), true);
  first.peer->join();
  second.peer->join();
  ASSERT_TRUE(first.clientNonce && second.clientNonce);
  EXPECT_NE(*first.clientNonce, *second.clientNonce);
  // Even with the same server nonce the username records differ.
  EXPECT_EQ(first.received, second.received);
  EXPECT_NE(first.wire.substr(kConnKeyLineSize), second.wire.substr(kConnKeyLineSize));
}

// A base-protocol peer, and peers whose token is malformed, see exactly what a
// client without the extension sends, and the client prints nothing more.
TEST(ConnKeyHandshake, WithoutAWellFormedOfferTheTrafficIsUnchanged) {
  ScriptedServer reference("SERVER_MODE:MURL/2.0-PQ-HYBRID", std::nullopt);
  ClientRun plain;
  runClient(plain, reference.listener.address(), false);
  reference.peer->join();
  ASSERT_EQ(reference.received, kExpectedRecords);

  std::string upper = kHex64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& mode : {
           std::string("SERVER_MODE:MURL/2.0-PQ-HYBRID"),
           "SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=1:" + kHex64.substr(1),
           "SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=1:" + upper,
           "SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=2:" + kHex64,
       }) {
    SCOPED_TRACE(mode);
    ScriptedServer server(mode, std::nullopt);
    ClientRun run;
    runClient(run, server.listener.address(), true);
    server.peer->join();
    EXPECT_EQ(run.nonces, nullptr);
    EXPECT_EQ(server.wire, reference.wire);
    EXPECT_EQ(run.out.text(), plain.out.text());
  }
}

// A client that does not take offers ignores even a well-formed one.
TEST(ConnKeyHandshake, PlainFactoryIgnoresTheOffer) {
  const ConnKeyNonce serverNonce = nonceOfHex(kHex64);
  ScriptedServer reference("SERVER_MODE:x", std::nullopt);
  ClientRun plain;
  runClient(plain, reference.listener.address(), false);
  reference.peer->join();

  ScriptedServer server("SERVER_MODE:x " + connKeyOfferToken(serverNonce), serverNonce);
  ClientRun run;
  runClient(run, server.listener.address(), false);
  server.peer->join();
  EXPECT_FALSE(server.clientNonce.has_value());
  EXPECT_EQ(server.wire, reference.wire);
  EXPECT_EQ(run.out.text().find("Per-connection"), std::string::npos);
}

}  // namespace
}  // namespace murl::channel
