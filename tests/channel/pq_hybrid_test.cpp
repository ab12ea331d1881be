// The hybrid exchange's shares and combiner: both sides reach the same
// secret, the parsers take exactly one form, and the combined secret
// changes with every public value and with either shared secret.
#include "channel/pq_hybrid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murl::channel {
namespace {

namespace mlkem = crypto::mlkem768;

struct Exchange {
  PqHybridClient client;
  crypto::X25519KeyPair serverX25519;
  PqClientShareBytes clientShare{};
  PqHybridServerReply reply;
};

Exchange runExchange() {
  Exchange e;
  auto client = pqHybridClientStart();
  EXPECT_TRUE(client.ok());
  e.client = std::move(*client);
  auto server = crypto::x25519Generate();
  EXPECT_TRUE(server.ok());
  e.serverX25519 = std::move(*server);
  e.clientShare = e.client.share();
  auto reply = pqHybridServerRespond(e.clientShare, e.serverX25519);
  EXPECT_TRUE(reply.ok()) << reply.error().message();
  e.reply = std::move(*reply);
  return e;
}

crypto::Sha256Digest someTranscript() {
  return crypto::sha256(asBytes("SERVER_MODE: MURL/2.0-PQ-HYBRID\n"));
}

TEST(PqHybrid, BothSidesReachTheSameSecret) {
  const Exchange e = runExchange();
  auto secrets = pqHybridClientFinish(e.client, e.reply.share);
  ASSERT_TRUE(secrets.ok()) << secrets.error().message();
  EXPECT_EQ(secrets->mlkem, e.reply.secrets.mlkem);
  EXPECT_EQ(secrets->x25519, e.reply.secrets.x25519);

  const auto th = pqHybridTranscriptHash(someTranscript(), e.clientShare, e.reply.share);
  auto clientShared = combinePqHybrid(*secrets, th);
  auto serverShared = combinePqHybrid(e.reply.secrets, th);
  ASSERT_TRUE(clientShared.ok() && serverShared.ok());
  EXPECT_EQ(*clientShared, *serverShared);

  // The documented formula, from the primitives.
  std::vector<uint8_t> ikm(secrets->mlkem.begin(), secrets->mlkem.end());
  ikm.insert(ikm.end(), secrets->x25519.begin(), secrets->x25519.end());
  const auto expectTh = crypto::sha256(
      {asBytes("murl-pq-hybrid-v1"), someTranscript(), e.clientShare, e.reply.share});
  EXPECT_EQ(th, expectTh);
  auto expected = crypto::hkdfSha256(ikm, expectTh, asBytes("murl-pq-hybrid-v1 shared"), 32);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*clientShared, *expected);
}

TEST(PqHybrid, SharesRoundTripAndHaveTheirSizes) {
  const Exchange e = runExchange();
  EXPECT_EQ(e.clientShare.size(), 1216u);
  EXPECT_EQ(e.reply.share.size(), 1120u);
  auto client = parsePqClientShare(e.clientShare);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(encodePqClientShare(*client), e.clientShare);
  EXPECT_EQ(client->x25519, e.client.x25519.publicKey);
  auto server = parsePqServerShare(e.reply.share);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(encodePqServerShare(*server), e.reply.share);
  EXPECT_EQ(server->x25519, e.serverX25519.publicKey);
}

TEST(PqHybrid, ParsersRefuseOtherLengthsAndKeysAtOrAboveQ) {
  const Exchange e = runExchange();
  std::vector<uint8_t> longer(e.clientShare.begin(), e.clientShare.end());
  longer.push_back(0);
  const struct {
    std::span<const uint8_t> bytes;
    std::string clientError, serverError;
  } cases[] = {
      {{},
       "hybrid client share must be 1216 bytes, not 0",
       "hybrid server share must be 1120 bytes, not 0"},
      {std::span(e.clientShare).first(1215), "hybrid client share must be 1216 bytes, not 1215",
       "hybrid server share must be 1120 bytes, not 1215"},
      {longer, "hybrid client share must be 1216 bytes, not 1217",
       "hybrid server share must be 1120 bytes, not 1217"},
      {std::span(e.reply.share).first(1119), "hybrid client share must be 1216 bytes, not 1119",
       "hybrid server share must be 1120 bytes, not 1119"},
  };
  for (const auto& c : cases) {
    auto client = parsePqClientShare(c.bytes);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.clientError);
    auto server = parsePqServerShare(c.bytes);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().message(), c.serverError);
  }
  EXPECT_FALSE(parsePqServerShare(e.clientShare).ok());
  EXPECT_FALSE(parsePqClientShare(e.reply.share).ok());

  // The last coefficient of the encapsulation key set to 4095.
  PqClientShareBytes bad = e.clientShare;
  bad[32 + 1151] = 0xff;
  bad[32 + 1150] |= 0xf0;
  auto refused = parsePqClientShare(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid hybrid client share: ml-kem-768: encapsulation key coefficient 767 is not "
            "below q");
  EXPECT_FALSE(pqHybridServerRespond(bad, e.serverX25519).ok());
}

TEST(PqHybrid, LowOrderX25519KeysAreRefused) {
  Exchange e = runExchange();
  PqClientShareBytes zero = e.clientShare;
  std::fill(zero.begin(), zero.begin() + 32, 0);
  EXPECT_FALSE(pqHybridServerRespond(zero, e.serverX25519).ok());
  PqServerShareBytes serverZero = e.reply.share;
  std::fill(serverZero.begin(), serverZero.begin() + 32, 0);
  EXPECT_FALSE(pqHybridClientFinish(e.client, serverZero).ok());
}

// Any change to a share, to the transcript before it or to either secret
// gives another combined secret; a forged ciphertext is no error (implicit
// rejection) but yields another ML-KEM secret, so the keys differ.
TEST(PqHybrid, CombinedSecretDependsOnEveryInput) {
  const Exchange e = runExchange();
  const auto th0 = someTranscript();
  const auto reference =
      combinePqHybrid(e.reply.secrets, pqHybridTranscriptHash(th0, e.clientShare, e.reply.share));
  ASSERT_TRUE(reference.ok());

  for (const size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{700}, size_t{1215}}) {
    PqClientShareBytes c = e.clientShare;
    c[at] ^= 0x04;
    auto other = combinePqHybrid(e.reply.secrets, pqHybridTranscriptHash(th0, c, e.reply.share));
    EXPECT_NE(*other, *reference) << "client share byte " << at;
  }
  for (const size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{1119}}) {
    PqServerShareBytes s = e.reply.share;
    s[at] ^= 0x04;
    auto other = combinePqHybrid(e.reply.secrets, pqHybridTranscriptHash(th0, e.clientShare, s));
    EXPECT_NE(*other, *reference) << "server share byte " << at;
  }
  auto th1 = th0;
  th1[5] ^= 1;
  EXPECT_NE(
      *combinePqHybrid(e.reply.secrets, pqHybridTranscriptHash(th1, e.clientShare, e.reply.share)),
      *reference);

  const auto th = pqHybridTranscriptHash(th0, e.clientShare, e.reply.share);
  PqHybridSecrets changed{e.reply.secrets.mlkem, e.reply.secrets.x25519};
  changed.mlkem[0] ^= 1;
  EXPECT_NE(*combinePqHybrid(changed, th), *reference);
  changed = {e.reply.secrets.mlkem, e.reply.secrets.x25519};
  changed.x25519[31] ^= 1;
  EXPECT_NE(*combinePqHybrid(changed, th), *reference);
  // The order of the two secrets counts.
  EXPECT_NE(*combinePqHybrid({e.reply.secrets.x25519, e.reply.secrets.mlkem}, th), *reference);
  EXPECT_FALSE(combinePqHybrid({SecretBytes(31), e.reply.secrets.x25519}, th).ok());

  PqServerShareBytes forged = e.reply.share;
  forged[32 + 500] ^= 0x80;
  auto secrets = pqHybridClientFinish(e.client, forged);
  ASSERT_TRUE(secrets.ok());
  EXPECT_NE(secrets->mlkem, e.reply.secrets.mlkem);
  EXPECT_EQ(secrets->x25519, e.reply.secrets.x25519);
}

TEST(PqHybrid, FixedEncapsulationIsReproducible) {
  const Exchange e = runExchange();
  const std::vector<uint8_t> m(32, 0x42);
  auto a = pqHybridServerRespond(e.clientShare, e.serverX25519, m);
  auto b = pqHybridServerRespond(e.clientShare, e.serverX25519, m);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->share, b->share);
  EXPECT_EQ(a->secrets.mlkem, b->secrets.mlkem);
  EXPECT_FALSE(pqHybridServerRespond(e.clientShare, e.serverX25519, std::vector<uint8_t>(31)).ok());
}

}  // namespace
}  // namespace murl::channel
