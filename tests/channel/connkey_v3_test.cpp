// Post-quantum connection keys (version 3): the worked example of the
// protocol notes for both groups, checked value by value from the fixed
// seeds, and the rules of the offer, the client line and the server line.
#include <gtest/gtest.h>

#include "channel/channel_test_support.h"
#include "channel/connkey.h"
#include "channel/pq_hybrid.h"
#include "crypto/crypto.h"
#include "crypto/mlkem.h"

namespace murl::channel {
namespace {

using testing::unhex;
using testing::unhexArray;

std::string sha256Hex(std::span<const uint8_t> bytes) {
  return crypto::hexLower(crypto::sha256({bytes}));
}

TEST(ConnKeyV3, WorkedExampleOfTheProtocolNotes) {
  auto ex = testing::workedExample("connkey-v3-example");
  ASSERT_EQ(ex.size(), 30u) << "the example block in docs/protocol.md is incomplete";

  const ConnKeyV3Offer offer{unhexArray<32>(ex["server_nonce"]), {}};
  const std::string modeLine =
      "SERVER_MODE:MURL/2.0-PQ-HYBRID " + connKeyV3OfferToken(offer) + "\n";
  EXPECT_EQ(modeLine, ex["mode_line"] + "\n");
  auto found = findConnKeyV3Offer(modeLine);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->serverNonce, offer.serverNonce);

  auto kem = crypto::mlkem768::fromSeed(unhex(ex["mlkem_d"]), unhex(ex["mlkem_z"]));
  auto clientX = crypto::x25519FromPrivate(unhex(ex["client_private_key"]));
  auto serverX = crypto::x25519FromPrivate(unhex(ex["server_private_key"]));
  ASSERT_TRUE(kem.ok() && clientX.ok() && serverX.ok());
  EXPECT_EQ(sha256Hex(kem->encapsulationKey), ex["sha256_encapsulation_key"]);
  const PqHybridClient client{std::move(*clientX), std::move(*kem)};

  for (const auto& [group, p] : {std::pair{PqGroup::Hybrid, std::string("hybrid_")},
                                 std::pair{PqGroup::MlkemOnly, std::string("pq_only_")}}) {
    SCOPED_TRACE(p);
    ConnKeyV3Answer answer;
    answer.clientNonce = unhexArray<32>(ex["client_nonce"]);
    answer.group = group;
    answer.share = pqClientShare(group, client);
    EXPECT_EQ(answer.share.size(), pqClientShareSize(group));
    EXPECT_EQ(sha256Hex(answer.share), ex[p + "sha256_client_share"]);
    const std::string answerLine = connKeyV3Line(answer);
    EXPECT_EQ(sha256Hex(asBytes(answerLine)), ex[p + "sha256_answer_line"]);

    // The server's side: what it reads, its share and its line.
    auto parsed = parseConnKeyV3Line(asBytes(answerLine));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->group, group);
    EXPECT_EQ(parsed->share, answer.share);
    auto reply = pqServerRespond(group, parsed->share, *serverX, unhex(ex["mlkem_m"]));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->share.size(), pqServerShareSize(group));
    EXPECT_EQ(crypto::hexLower(reply->secrets.mlkem), ex["k_m"]);
    if (group == PqGroup::Hybrid) {
      EXPECT_EQ(crypto::hexLower(reply->secrets.x25519), ex["k_x"]);
      EXPECT_EQ(sha256Hex(std::span<const uint8_t>(reply->share).subspan(32)),
                ex["sha256_ciphertext"]);
    } else {
      EXPECT_TRUE(reply->secrets.x25519.empty());
      EXPECT_EQ(sha256Hex(reply->share), ex["sha256_ciphertext"]);
    }
    const std::string serverLine = connKeyV3ServerLine(reply->share);
    EXPECT_EQ(sha256Hex(asBytes(serverLine)), ex[p + "sha256_server_line"]);

    // The client's side: the same secrets from the server's line.
    auto got = parseConnKeyV3ServerLine(asBytes(serverLine), group);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto secrets = pqClientFinish(group, client, *got);
    ASSERT_TRUE(secrets.ok()) << secrets.error().message();
    EXPECT_EQ(secrets->mlkem, reply->secrets.mlkem);
    EXPECT_EQ(secrets->x25519, reply->secrets.x25519);

    const auto th = connKeyTranscriptHash(asBytes(modeLine), asBytes(answerLine));
    EXPECT_EQ(crypto::hexLower(th), ex[p + "th"]);
    ConnKeyAgreement agreement;
    agreement.version = 3;
    agreement.nonces = {offer.serverNonce, answer.clientNonce};
    agreement.th = pqTranscriptHash(group, th, answer.share, *got);
    EXPECT_EQ(crypto::hexLower(agreement.th), ex[p + "th_pq"]);
    auto shared = combinePq(group, *secrets, agreement.th);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(crypto::hexLower(*shared), ex[p + "shared"]);
    agreement.shared = std::move(*shared);
    auto keys = deriveConnectionKeys(unhex(ex["client_to_server_key"]),
                                     unhex(ex["server_to_client_key"]), agreement);
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    EXPECT_EQ(crypto::hexLower(keys->clientToServer), ex[p + "conn_client_to_server"]);
    EXPECT_EQ(crypto::hexLower(keys->serverToClient), ex[p + "conn_server_to_client"]);
  }
}

// A valid client line of `group`, with `features` and an optional tail.
std::string clientLine(PqGroup group, std::string_view features, std::string_view tail = "") {
  std::string line = "CONNKEY3:" + std::string(64, 'a') + ":" +
                     std::string(group == PqGroup::Hybrid ? "x25519-mlkem768" : "mlkem768") + ":" +
                     std::string(2 * pqClientShareSize(group), '0') + ":" + std::string(features) +
                     std::string(tail);
  return line + "\n";
}

TEST(ConnKeyV3, ClientLineRules) {
  struct Case {
    const char* what;
    std::string line;
    bool ok;
  };
  const std::string resumeId(32, 'b');
  const std::string hybrid = clientLine(PqGroup::Hybrid, "-");
  const Case cases[] = {
      {"hybrid", hybrid, true},
      {"ML-KEM alone", clientLine(PqGroup::MlkemOnly, "ctrl"), true},
      {"CR before the LF", hybrid.substr(0, hybrid.size() - 1) + "\r\n", true},
      {"resume field with the feature", clientLine(PqGroup::Hybrid, "ctrl,resume", ":" + resumeId),
       true},
      {"resume field without the feature", clientLine(PqGroup::Hybrid, "ctrl", ":" + resumeId),
       false},
      {"resume field too short", clientLine(PqGroup::Hybrid, "resume", ":" + resumeId.substr(1)),
       false},
      {"a sixth field", clientLine(PqGroup::Hybrid, "resume", ":" + resumeId + ":x"), false},
      {"unknown group",
       "CONNKEY3:" + std::string(64, 'a') + ":x448:" + std::string(2 * kPqClientShareSize, '0') +
           ":-\n",
       false},
      {"hybrid share under the ML-KEM group",
       "CONNKEY3:" + std::string(64, 'a') +
           ":mlkem768:" + std::string(2 * kPqClientShareSize, '0') + ":-\n",
       false},
      {"share one byte short",
       "CONNKEY3:" + std::string(64, 'a') +
           ":x25519-mlkem768:" + std::string(2 * kPqClientShareSize - 2, '0') + ":-\n",
       false},
      {"upper-case hex", "CONNKEY3:" + std::string(64, 'A') + hybrid.substr(9 + 64), false},
      {"no line feed", hybrid.substr(0, hybrid.size() - 1), false},
      {"longer than the limit", clientLine(PqGroup::Hybrid, std::string(700, 'a')), false},
      {"repeated feature", clientLine(PqGroup::Hybrid, "ctrl,ctrl"), false},
  };
  for (const Case& c : cases) {
    auto parsed = parseConnKeyV3Line(asBytes(c.line));
    EXPECT_EQ(parsed.ok(), c.ok) << c.what;
  }
  auto parsed =
      parseConnKeyV3Line(asBytes(clientLine(PqGroup::Hybrid, "ctrl,resume", ":" + resumeId)));
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(parsed->resume.has_value());
  EXPECT_EQ(crypto::hexLower(*parsed->resume), resumeId);
  // What the client writes reads back the same.
  EXPECT_EQ(connKeyV3Line(*parsed), clientLine(PqGroup::Hybrid, "ctrl,resume", ":" + resumeId));
}

TEST(ConnKeyV3, OfferAndServerLineRules) {
  const std::string nonce(64, 'c');
  EXPECT_TRUE(parseConnKeyV3OfferToken("CONNKEY=3:" + nonce + ":-"));
  EXPECT_TRUE(parseConnKeyV3OfferToken("CONNKEY=3:" + nonce + ":ctrl,resume"));
  for (const std::string& bad :
       {"CONNKEY=3:" + nonce, "CONNKEY=3:" + nonce + ":-:x", "CONNKEY=3:" + nonce.substr(1) + ":-",
        "CONNKEY=3:" + nonce + ":", "CONNKEY=2:" + nonce + ":-"}) {
    EXPECT_FALSE(parseConnKeyV3OfferToken(bad)) << bad;
  }
  // The first valid token counts; other versions are not taken for it.
  auto found = findConnKeyV3Offer("SERVER_MODE:X CONNKEY=3:zz:- CONNKEY=2:" + nonce + ":" + nonce +
                                  ":- CONNKEY=3:" + nonce + ":ctrl");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->features, std::vector<std::string>{"ctrl"});
  EXPECT_FALSE(findConnKeyV3Offer("SERVER_MODE:X CONNKEY=2:" + nonce + ":" + nonce + ":-"));

  const std::vector<uint8_t> hybridShare(kPqServerShareSize, 7);
  const std::string line = connKeyV3ServerLine(hybridShare);
  EXPECT_EQ(line.size(), 9 + 2 * kPqServerShareSize + 1);
  EXPECT_TRUE(parseConnKeyV3ServerLine(asBytes(line), PqGroup::Hybrid).ok());
  // The share of the other group, a CR, a missing LF: refused.
  EXPECT_FALSE(parseConnKeyV3ServerLine(asBytes(line), PqGroup::MlkemOnly).ok());
  EXPECT_FALSE(
      parseConnKeyV3ServerLine(asBytes(line.substr(0, line.size() - 1) + "\r\n"), PqGroup::Hybrid)
          .ok());
  EXPECT_FALSE(
      parseConnKeyV3ServerLine(asBytes(line.substr(0, line.size() - 1)), PqGroup::Hybrid).ok());
}

TEST(ConnKeyV3, MlkemOnlyRefusesKeysAtOrAboveQ) {
  auto kem = crypto::mlkem768::fromSeed(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2));
  ASSERT_TRUE(kem.ok());
  std::vector<uint8_t> share(kem->encapsulationKey.begin(), kem->encapsulationKey.end());
  crypto::X25519KeyPair unused;
  EXPECT_TRUE(pqServerRespond(PqGroup::MlkemOnly, share, unused).ok());
  // The first coefficient set to 4095 (>= q = 3329).
  share[0] = 0xff;
  share[1] |= 0x0f;
  EXPECT_FALSE(pqServerRespond(PqGroup::MlkemOnly, share, unused).ok());
  share.pop_back();
  EXPECT_FALSE(pqServerRespond(PqGroup::MlkemOnly, share, unused).ok());
}

}  // namespace
}  // namespace murl::channel
