// Forward-secret connection keys (version 2): the worked example of the
// protocol notes checked byte for byte, the X25519 exchange's refusal of
// low-order keys, and the offer, answer and feature rules.
#include <gtest/gtest.h>

#include "channel/channel_test_support.h"
#include "channel/connkey.h"
#include "crypto/crypto.h"

namespace murl::channel {
namespace {

using testing::unhex;
using testing::unhexArray;

TEST(ConnKeyV2, WorkedExampleOfTheProtocolNotes) {
  auto ex = testing::workedExample("connkey-v2-example");
  ASSERT_EQ(ex.size(), 15u) << "the example block in docs/protocol.md is incomplete";

  auto server = crypto::x25519FromPrivate(unhex(ex["server_private_key"]));
  auto client = crypto::x25519FromPrivate(unhex(ex["client_private_key"]));
  ASSERT_TRUE(server.ok() && client.ok());
  EXPECT_EQ(crypto::hexLower(server->publicKey), ex["server_public_key"]);
  EXPECT_EQ(crypto::hexLower(client->publicKey), ex["client_public_key"]);

  // The mode line as the server writes it, and what the client reads from it.
  const ConnKeyV2Offer offer{unhexArray<32>(ex["server_nonce"]), server->publicKey, {}};
  const std::string modeLine = "SERVER_MODE:MURL/2.0-PQ-HYBRID " +
                               connKeyOfferToken(unhexArray<32>(ex["v1_server_nonce"])) + " " +
                               connKeyV2OfferToken(offer) + "\n";
  EXPECT_EQ(modeLine, ex["mode_line"] + "\n");
  auto found = findConnKeyV2Offer(modeLine);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->serverNonce, offer.serverNonce);
  EXPECT_EQ(found->serverPublic, offer.serverPublic);
  EXPECT_TRUE(found->features.empty());

  // The answer, and what the server reads from it.
  const ConnKeyV2Answer answer{unhexArray<32>(ex["client_nonce"]), client->publicKey,
                               chooseFeatures(found->features, {"ctrl"})};
  const std::string answerLine = connKeyV2Line(answer);
  EXPECT_EQ(answerLine, ex["answer_line"] + "\n");
  auto parsed = parseConnKeyV2Line(asBytes(answerLine));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->clientPublic, client->publicKey);

  // Both ends compute the same secret and keys.
  auto sharedClient = crypto::x25519(client->privateKey, found->serverPublic);
  auto sharedServer = crypto::x25519(server->privateKey, parsed->clientPublic);
  ASSERT_TRUE(sharedClient.ok() && sharedServer.ok());
  EXPECT_EQ(crypto::hexLower(*sharedClient), ex["shared"]);
  EXPECT_EQ(*sharedServer, *sharedClient);
  ConnKeyAgreement agreement;
  agreement.version = 2;
  agreement.nonces = {offer.serverNonce, answer.clientNonce};
  agreement.shared = std::move(*sharedClient);
  agreement.th = connKeyTranscriptHash(asBytes(modeLine), asBytes(answerLine));
  EXPECT_EQ(crypto::hexLower(agreement.th), ex["th"]);
  auto keys = deriveConnectionKeys(unhex(ex["client_to_server_key"]),
                                   unhex(ex["server_to_client_key"]), agreement);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(crypto::hexLower(keys->clientToServer), ex["conn_client_to_server"]);
  EXPECT_EQ(crypto::hexLower(keys->serverToClient), ex["conn_server_to_client"]);

  // Another secret of the same exchange needs only another info.
  auto other = deriveConnKeyV2Secret(unhex(ex["client_to_server_key"]),
                                     unhex(ex["server_to_client_key"]), agreement, "other", 64);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(crypto::hexLower(*other).substr(0, 64), ex["conn_client_to_server"]);

  // th is over the bytes as sent: a CR before the LF gives other keys.
  const std::string crlfAnswer = ex["answer_line"] + "\r\n";
  ASSERT_TRUE(parseConnKeyV2Line(asBytes(crlfAnswer)).ok());
  agreement.th = connKeyTranscriptHash(asBytes(modeLine), asBytes(crlfAnswer));
  auto crlfKeys = deriveConnectionKeys(unhex(ex["client_to_server_key"]),
                                       unhex(ex["server_to_client_key"]), agreement);
  ASSERT_TRUE(crlfKeys.ok());
  EXPECT_NE(crlfKeys->clientToServer, keys->clientToServer);
}

// RFC 7748 §6.1 and the points of small order on Curve25519 (and their
// non-canonical encodings): each gives an all-zero result.
TEST(ConnKeyV2, LowOrderPublicKeysAreRefused) {
  auto pair = crypto::x25519Generate();
  ASSERT_TRUE(pair.ok());
  for (const char* point : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    auto shared = crypto::x25519(pair->privateKey, unhexArray<32>(point));
    ASSERT_FALSE(shared.ok()) << point;
    EXPECT_EQ(shared.error().message(), "x25519: invalid peer key");
  }
  auto other = crypto::x25519Generate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->publicKey, pair->publicKey);
  EXPECT_TRUE(crypto::x25519(pair->privateKey, other->publicKey).ok());
  EXPECT_FALSE(crypto::x25519(std::vector<uint8_t>(31, 1), other->publicKey).ok());
}

const std::string kA(64, 'a');
const std::string kB = std::string(63, '0') + "1";

TEST(ConnKeyV2, OfferTokenForms) {
  const std::string body = "CONNKEY=2:" + kA + ":" + kB + ":";
  const struct {
    std::string token;
    bool valid;
    std::vector<std::string> features;
  } cases[] = {
      {body + "-", true, {}},
      {body + "ctrl", true, {"ctrl"}},
      {body + "ctrl,resume,x-1", true, {"ctrl", "resume", "x-1"}},
      {body + std::string(32, 'z'), true, {std::string(32, 'z')}},
      {body + std::string(33, 'z'), false, {}},
      {body + "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p",
       true,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"}},
      {body + "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", false, {}},  // 17 names
      {body + "ctrl,ctrl", false, {}},
      {body + "", false, {}},
      {body + "ctrl,", false, {}},
      {body + ",ctrl", false, {}},
      {body + "Ctrl", false, {}},
      {body + "ctrl_x", false, {}},
      {body + "-,ctrl", false, {}},
      {body + "--", true, {"--"}},
      {"CONNKEY=2:" + kA + ":" + kB.substr(1) + ":-", false, {}},
      {"CONNKEY=2:" + kA + "a:" + kB + ":-", false, {}},
      {"CONNKEY=2:" + std::string(64, 'A') + ":" + kB + ":-", false, {}},
      {"CONNKEY=2:" + kA + ";" + kB + ":-", false, {}},
      {"CONNKEY=2:" + kA + ":" + kB, false, {}},
      {"CONNKEY=3:" + kA + ":" + kB + ":-", false, {}},
      {"CONNKEY=1:" + kA, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto offer = parseConnKeyV2OfferToken(c.token);
    ASSERT_EQ(offer.has_value(), c.valid);
    if (!offer) continue;
    EXPECT_EQ(offer->features, c.features);
    EXPECT_EQ(connKeyV2OfferToken(*offer), c.token);
    EXPECT_EQ(crypto::hexLower(offer->serverNonce), kA);
    EXPECT_EQ(crypto::hexLower(offer->serverPublic), kB);
  }
}

TEST(ConnKeyV2, FirstValidOfferInTheModeLineCounts) {
  const std::string good = "CONNKEY=2:" + kA + ":" + kB + ":one";
  const std::string other = "CONNKEY=2:" + kB + ":" + kA + ":two";
  const std::string bad = "CONNKEY=2:" + kA + ":" + kB + ":x,x";
  EXPECT_EQ(findConnKeyV2Offer("SERVER_MODE:m " + good + " " + other)->features,
            std::vector<std::string>{"one"});
  EXPECT_EQ(findConnKeyV2Offer("SERVER_MODE:m " + bad + "\t" + other + "\r\n")->features,
            std::vector<std::string>{"two"});
  EXPECT_EQ(findConnKeyV2Offer("SERVER_MODE:" + good)->features, std::vector<std::string>{"one"});
  EXPECT_FALSE(findConnKeyV2Offer("SERVER_MODE:m " + bad).has_value());
  EXPECT_FALSE(findConnKeyV2Offer("SERVER_MODE:m CONNKEY=1:" + kA).has_value());
  EXPECT_FALSE(findConnKeyV2Offer(good).has_value());  // not a mode line
  EXPECT_FALSE(findConnKeyV2Offer("SERVER_MODE:m x" + good).has_value());
}

TEST(ConnKeyV2, AnswerLineForms) {
  const std::string body = "CONNKEY2:" + kA + ":" + kB + ":";
  const struct {
    std::string line;
    bool valid;
  } cases[] = {
      {body + "-\n", true},
      {body + "-\r\n", true},
      {body + "ctrl,resume\n", true},
      {body + "-", false},        // no line feed
      {body + "-\n\n", false},    // more than one line
      {body + "-\r\r\n", false},  // one CR at most
      {body + "- \n", false},
      {body + "ctrl,ctrl\n", false},
      {"CONNKEY:" + kA + "\n", false},
      {"CONNKEY2:" + kA + ":" + kB.substr(2) + ":-\n", false},
      {body + std::string(32, 'a') + "," + std::string(33, 'b') + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseConnKeyV2Line(asBytes(c.line)).ok(), c.valid);
  }
  // The 512-byte bound of a line is tighter than the name rules: 372 bytes
  // of feature text fit, one more does not.
  std::vector<std::string> names;
  for (char c = 'a'; c < 'a' + 11; ++c) names.emplace_back(32, c);
  names.emplace_back(9, 'z');
  const std::string longest = connKeyV2Line({{}, {}, names});
  EXPECT_EQ(longest.size(), kConnKeyV2MaxLineSize);
  EXPECT_TRUE(parseConnKeyV2Line(asBytes(longest)).ok());
  names.back() += 'z';
  EXPECT_FALSE(parseConnKeyV2Line(asBytes(connKeyV2Line({{}, {}, names}))).ok());
  EXPECT_EQ(connKeyV2Line({{}, {}, {}}).size(), kConnKeyV2MinLineSize);
}

TEST(ConnKeyV2, FeatureChoiceAndTheServersCheck) {
  const std::vector<std::string> offered = {"ctrl", "resume", "zip"};
  EXPECT_EQ(chooseFeatures(offered, {"zip", "nope", "ctrl"}),
            (std::vector<std::string>{"ctrl", "zip"}));
  EXPECT_TRUE(chooseFeatures(offered, {}).empty());
  const struct {
    std::vector<std::string> answered;
    bool ok;
  } cases[] = {
      {{}, true},
      {{"ctrl"}, true},
      {{"ctrl", "zip"}, true},
      {{"ctrl", "resume", "zip"}, true},
      {{"zip", "ctrl"}, false},   // breaks the order
      {{"ctrl", "ctrl"}, false},  // repeats
      {{"other"}, false},         // not offered
      {{"ctrl", "other"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkAnsweredFeatures(offered, c.answered).ok(), c.ok)
        << ::testing::PrintToString(c.answered);
  }
}

}  // namespace
}  // namespace murl::channel
