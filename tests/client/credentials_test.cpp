// Credential operations of MURLClient: when they derive, what they keep,
// and how they report failures.
#include "derive/credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "crypto/crypto.h"

namespace murl::client {
namespace {

const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(MURL_TEST_DIR) + "/derive/data/derivation_vectors.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

MURLClient makeClient(int64_t server, int64_t user) {
  return MURLClient(ClientConfig{}, server, user);
}

void loadMnemonic(MURLClient& c, std::string_view text) {
  c.mnemonic = SecretString(text);
  c.mnemonicWords = derive::splitWords(text);
}

TEST(ClientCredentials, DerivesTheMnemonicFromTheMasterSecretOnce) {
  const auto& v = vectors()["mnemonics"][0];
  MURLClient c = makeClient(1000, 1);
  c.masterSecret = SecretString(v["secret"].get<std::string>());
  ASSERT_TRUE(c.deriveMnemonic().ok());
  EXPECT_EQ(c.mnemonic.view(), v["mnemonic"].get<std::string>());
  EXPECT_EQ(c.mnemonicWords.size(), 9u);
  // Kept once set: a changed secret is not looked at again.
  c.masterSecret = SecretString("another-secret");
  ASSERT_TRUE(c.deriveMnemonic().ok());
  EXPECT_EQ(c.mnemonic.view(), v["mnemonic"].get<std::string>());

  auto name = c.deriveUsernameFromIndex();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, vectors()["identities"][0]["user_identity"].get<std::string>());
}

TEST(ClientCredentials, MnemonicErrorsPassThroughUnchanged) {
  MURLClient c = makeClient(1000, 1);
  c.masterSecret = SecretString("short");
  const std::string expected = "failed to derive mnemonic: secret must be at least 8 characters";
  EXPECT_EQ(c.deriveMnemonic().error().message(), expected);
  EXPECT_EQ(c.deriveKnockWords().error().message(), expected);
  EXPECT_EQ(c.derivePepper().error().message(), expected);
  EXPECT_EQ(c.deriveSessionKeys().error().message(), expected);
  EXPECT_EQ(c.deriveUsernameFromIndex().error().message(), expected);
  EXPECT_EQ(c.getKnockHash("abandon"), "");  // no pepper: no hash
  EXPECT_TRUE(c.mnemonic.empty());
}

TEST(ClientCredentials, IrregularlySpacedStoredMnemonicGivesTheSameCredentials) {
  const auto& v = vectors()["credentials"][0];  // server 1000, user 1
  std::string spaced = "  ";
  for (const auto& w : v["words"]) spaced += w.get<std::string>() + "  \t";
  MURLClient c = makeClient(1000, 1);
  loadMnemonic(c, spaced);

  // getKnockHash derives the pepper when it has none yet.
  EXPECT_EQ(c.getKnockHash(""), v["knock_hash_empty"].get<std::string>());
  ASSERT_TRUE(c.pepperBytes.has_value());
  EXPECT_EQ(crypto::hexLower(*c.pepperBytes), v["pepper"].get<std::string>());

  ASSERT_TRUE(c.deriveKnockWords().ok());
  ASSERT_EQ(c.knockWords.size(), 12u);
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(c.knockWords[i].view(), v["knock_words"][i].get<std::string>());

  auto keys = c.deriveSessionKeys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(crypto::hexLower(keys->clientToServer), v["client_to_server"].get<std::string>());
  EXPECT_EQ(crypto::hexLower(keys->serverToClient), v["server_to_client"].get<std::string>());
}

TEST(ClientCredentials, BackgroundSessionKeysMatchAndAreTakenOnce) {
  const auto& v = vectors()["credentials"][0];  // server 1000, user 1
  std::string text;
  for (const auto& w : v["words"]) text += w.get<std::string>() + " ";
  MURLClient c = makeClient(1000, 1);

  c.startSessionKeyDerivation();  // no mnemonic yet: nothing to start
  EXPECT_FALSE(c.pendingSessionKeys.valid());

  loadMnemonic(c, text);
  c.startSessionKeyDerivation();
  ASSERT_TRUE(c.pendingSessionKeys.valid());
  // The worker has its own copy of the words: the client's may change.
  c.mnemonicWords.clear();
  c.mnemonic.wipe();
  auto keys = c.deriveSessionKeys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_FALSE(c.pendingSessionKeys.valid());
  EXPECT_EQ(crypto::hexLower(keys->clientToServer), v["client_to_server"].get<std::string>());
  EXPECT_EQ(crypto::hexLower(keys->serverToClient), v["server_to_client"].get<std::string>());

  // Once taken, the keys are derived in line again from the client's state.
  loadMnemonic(c, text);
  auto again = c.deriveSessionKeys();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(crypto::hexLower(again->clientToServer), v["client_to_server"].get<std::string>());
}

TEST(ClientCredentials, UntakenBackgroundKeysAreJoinedAndDropped) {
  std::string text;
  for (const auto& w : vectors()["credentials"][0]["words"]) text += w.get<std::string>() + " ";
  {
    MURLClient c = makeClient(1000, 1);
    loadMnemonic(c, text);
    c.startSessionKeyDerivation();
    c.discardSessionKeyDerivation();
    EXPECT_FALSE(c.pendingSessionKeys.valid());
    c.discardSessionKeyDerivation();  // nothing pending: no-op
    c.startSessionKeyDerivation();
  }  // destroyed with a derivation still running: joined, not detached
}

TEST(ClientCredentials, TenWordStoredMnemonic) {
  std::string ten;
  for (const auto& w : vectors()["credentials"][0]["words"]) ten += w.get<std::string>() + " ";
  ten += "zoo";
  MURLClient c = makeClient(1000, 1);
  loadMnemonic(c, ten);
  ASSERT_TRUE(c.deriveMnemonic().ok());  // no word count on the stored path
  auto name = c.deriveUsernameFromIndex();
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(),
            "failed to derive identity: identity mnemonic must be exactly 9 words");
  ASSERT_TRUE(c.deriveKnockWords().ok());
  EXPECT_EQ(c.knockWords.size(), 12u);
  ASSERT_TRUE(c.derivePepper().ok());
  EXPECT_NE(crypto::hexLower(*c.pepperBytes), vectors()["credentials"][0]["pepper"]);
}

}  // namespace
}  // namespace murl::client
