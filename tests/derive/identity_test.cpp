#include "derive/identity.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "derive/vectors.h"

namespace murl::derive {
namespace {

using murl::testing::derivationVectors;
using murl::testing::secretWords;

TEST(Identity, MatchesOracle) {
  // Index 999 and below give the user form, 1000 and above the server form;
  // 0 and negative indices are below 1000; a capitalised word is hashed as
  // given.
  for (const auto& v : derivationVectors()["identities"]) {
    const auto words = secretWords(v["words"]);
    const int64_t index = v["index"];
    const int64_t before = std::time(nullptr);
    auto id = DeriveIdentityFromMnemonic(words, index);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->FirstName, v["first_name"].get<std::string>()) << index;
    EXPECT_EQ(id->LastName, v["last_name"].get<std::string>()) << index;
    EXPECT_EQ(id->FullName, v["full_name"].get<std::string>()) << index;
    EXPECT_EQ(id->UserIdentity, v["user_identity"].get<std::string>()) << index;
    EXPECT_EQ(id->Fingerprint, v["fingerprint"].get<std::string>()) << index;
    EXPECT_EQ(id->FullFP, v["full_fp"].get<std::string>()) << index;
    EXPECT_EQ(id->IdentityIndex, index);
    EXPECT_EQ(id->Mode, "orb37");
    EXPECT_GE(id->CreatedAt, before);
    EXPECT_LE(id->CreatedAt, std::time(nullptr));
    // The short fingerprint always begins the long one.
    EXPECT_EQ(id->FullFP.rfind(id->Fingerprint + "-", 0), 0u);
    EXPECT_EQ(id->UserIdentity.find(':') != std::string::npos, index < 1000) << index;
  }
}

TEST(Identity, UserFormLowerCasesOnlyTheIdentityString) {
  const auto& v = derivationVectors()["identities"][0];
  auto id = DeriveIdentityFromMnemonic(secretWords(v["words"]), 1);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(std::isupper(static_cast<unsigned char>(id->FullName[0])));
  std::string lowered;
  for (char c : id->FirstName + "." + id->LastName) {
    lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(id->UserIdentity, lowered + ":" + id->Fingerprint + ".wexa");
}

TEST(Identity, CapitalisedWordGivesAnotherIdentity) {
  const auto& ids = derivationVectors()["identities"];
  EXPECT_NE(ids[0]["user_identity"], ids[6]["user_identity"]);
  EXPECT_EQ(ids[6]["index"], 1);
}

TEST(Identity, NeedsExactlyNineWords) {
  const auto nine = secretWords(derivationVectors()["identities"][0]["words"]);
  for (size_t n : {size_t{0}, size_t{8}, size_t{10}}) {
    std::vector<SecretString> words(nine.begin(), nine.begin() + std::min(n, nine.size()));
    while (words.size() < n) words.emplace_back("extra");
    auto id = DeriveIdentityFromMnemonic(words, 1);
    ASSERT_FALSE(id.ok()) << n;
    EXPECT_EQ(id.error().message(), "identity mnemonic must be exactly 9 words");
  }
}

TEST(Identity, JsonKeys) {
  const auto words = secretWords(derivationVectors()["identities"][0]["words"]);
  auto id = DeriveIdentityFromMnemonic(words, 1000);
  ASSERT_TRUE(id.ok());
  const nlohmann::json j = *id;
  for (const char* key : {"identity_index", "first_name", "last_name", "full_name", "user_identity",
                          "fingerprint", "full_fp", "mode", "created_at"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j.size(), 9u);
  const WEXAIdentity back = j.get<WEXAIdentity>();
  EXPECT_EQ(back.UserIdentity, id->UserIdentity);
  EXPECT_EQ(back.CreatedAt, id->CreatedAt);
}

}  // namespace
}  // namespace murl::derive
