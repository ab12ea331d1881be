#include "derive/credentials.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "derive/constants.h"
#include "derive/vectors.h"

namespace murl::derive {
namespace {

using murl::testing::derivationVectors;
using murl::testing::secretWords;

TEST(SaltTexts, FormsAndLengths) {
  EXPECT_EQ(knockSaltText(1000, 1), "murl-knock-s:0001000:user:001");
  EXPECT_EQ(pepperSaltText(1000), "murl-pepper-s:0001000");
  EXPECT_EQ(pepperSuffixText(1000), "murl-pepper-x:1000");
  EXPECT_EQ(sessionSaltText(1000, 1), "murl-session:0001000-001");
  EXPECT_EQ(knockSaltText(9999999, 999).size(), 29u);
  EXPECT_EQ(pepperSuffixText(9999999), "murl-pepper-x:9999999");
}

TEST(SplitWords, IrregularSpacingGivesTheSamePassword) {
  const auto words = splitWords("  alpha  beta\tgamma\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(mnemonicPassword(words).view(), "alpha beta gamma");
}

// Three 64 MiB Argon2id runs per vector.
TEST(Credentials, MatchOracle) {
  for (const auto& v : derivationVectors()["credentials"]) {
    const auto words = secretWords(v["words"]);
    const int64_t server = v["server_index"], user = v["user_index"];
    auto knock = deriveKnockWords(words, server, user);
    ASSERT_TRUE(knock.ok()) << knock.error().message();
    ASSERT_EQ(knock->size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ((*knock)[i].view(), v["knock_words"][i].get<std::string>()) << i;
    }
    auto pepper = derivePepper(words, server);
    ASSERT_TRUE(pepper.ok());
    EXPECT_EQ(crypto::hexLower(*pepper), v["pepper"].get<std::string>());
    EXPECT_EQ(knockHash(*pepper, ""), v["knock_hash_empty"].get<std::string>());
    EXPECT_EQ(knockHash(*pepper, (*knock)[0].view()), v["knock_hash_first"].get<std::string>());
    auto keys = deriveSessionKeys(words, server, user);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(crypto::hexLower(keys->clientToServer), v["client_to_server"].get<std::string>());
    EXPECT_EQ(crypto::hexLower(keys->serverToClient), v["server_to_client"].get<std::string>());
  }
}

TEST(Credentials, WhatEachIndexChanges) {
  // Vectors: (1000, 1), (1000, 2), (1001, 1).
  const auto& v = derivationVectors()["credentials"];
  EXPECT_NE(v[0]["knock_words"], v[1]["knock_words"]);
  EXPECT_NE(v[0]["client_to_server"], v[1]["client_to_server"]);
  EXPECT_EQ(v[0]["pepper"], v[1]["pepper"]);  // the pepper is per server only
  EXPECT_NE(v[0]["pepper"], v[2]["pepper"]);
  EXPECT_NE(v[0]["knock_words"], v[2]["knock_words"]);
  EXPECT_NE(v[0]["client_to_server"], v[2]["client_to_server"]);
}

TEST(Credentials, UsernameIsTheUserIdentity) {
  const auto& id = derivationVectors()["identities"][0];
  auto name = deriveUsername(secretWords(id["words"]), 1);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, id["user_identity"].get<std::string>());
}

TEST(Credentials, TenWordsStillDeriveKeysButNoUsername) {
  auto words = secretWords(derivationVectors()["identities"][0]["words"]);
  words.emplace_back("extra");
  auto name = deriveUsername(words, 1);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(),
            "failed to derive identity: identity mnemonic must be exactly 9 words");
  auto pepper = derivePepper(words, 1000);
  ASSERT_TRUE(pepper.ok());
  EXPECT_NE(crypto::hexLower(*pepper), derivationVectors()["credentials"][0]["pepper"]);
}

TEST(Credentials, KnockHashIsLowerCaseHex) {
  const SecretBytes pepper(32, 0xAB);
  const std::string h = knockHash(pepper, "abandon");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h, knockHash(pepper, "abandon"));
}

}  // namespace
}  // namespace murl::derive
