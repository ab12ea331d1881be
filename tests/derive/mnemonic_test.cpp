#include "derive/mnemonic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "crypto/crypto.h"
#include "derive/constants.h"
#include "derive/vectors.h"
#include "derive/wordlists.h"

namespace murl::derive {
namespace {

using murl::testing::derivationVectors;

TEST(ValidateSecret, LengthInBytesAndDigitsOnly) {
  const std::string digits = "secret cannot be numbers only - please include letters or symbols";
  struct Case {
    std::string secret;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "secret must be at least 8 characters"},
      {"abcdefg", "secret must be at least 8 characters"},
      {"abcdefgh", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "secret must be at least 8 characters"},  // 3 chars, 6 bytes
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", ""},  // 4 chars of 3 bytes: 12 bytes
      {"12345678", digits},
      {"1234567890123", digits},
      {"1234567a", ""},
      {"12345678 ", ""},
      // Full-width digits are not ASCII digits as typed, although NFKD
      // turns them into ASCII digits for the derivation.
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97"
       "\xef\xbc\x98",
       ""},
      {"1234567\xff", ""},  // an invalid byte is a character that is not a digit
  };
  for (const auto& c : cases) {
    const Status s = ValidateSecret(c.secret);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.secret << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.secret;
      EXPECT_EQ(s.error().message(), c.error) << c.secret;
    }
  }
  EXPECT_TRUE(IsNumbersOnly("0123456789"));
  EXPECT_FALSE(IsNumbersOnly("0123456789x"));
}

TEST(DerivationSalt, MatchesOracle) {
  for (const auto& v : derivationVectors()["salts"]) {
    const std::string secret = v["secret"], passphrase = v["passphrase"], context = v["context"];
    const int64_t count = v["word_count"], iterations = v["iterations"];
    auto text = derivationSaltText(secret, passphrase, count, iterations, context);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->view(), v["salt_text"].get<std::string>());
    auto salt = deriveDerivationSalt(secret, passphrase, count, iterations, context);
    ASSERT_TRUE(salt.ok());
    EXPECT_EQ(crypto::hexLower(*salt), v["salt"].get<std::string>()) << secret;
  }
}

TEST(DerivationSalt, DeploymentExampleAndFieldBoundaries) {
  auto text = derivationSaltText("s3cret-words", "", 9, 0, kBaseIdentityContext);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->view(), "ORB37-MNEMONIC-SALT-LABEL|s3cret-words|9|ORB37-BASE-IDENTITY||0");
  // Same Argon2id password (secret || passphrase), different salt texts.
  auto a = deriveDerivationSalt("abcdefgh", "ij", 9, 0, kBaseIdentityContext);
  auto b = deriveDerivationSalt("abcdefghi", "j", 9, 0, kBaseIdentityContext);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(StretchEntropy, MatchesOracle) {
  for (const auto& v : derivationVectors()["stretch"]) {
    const auto keyHex = v["key"].get<std::string>();
    SecretBytes key;
    for (size_t i = 0; i < keyHex.size(); i += 2) {
      key.push_back(static_cast<uint8_t>(std::stoi(keyHex.substr(i, 2), nullptr, 16)));
    }
    const SecretBytes out = stretchEntropy(key, v["iterations"]);
    EXPECT_EQ(crypto::hexLower(out), v["result"].get<std::string>()) << v["iterations"];
  }
  // Non-positive iteration counts leave the key alone.
  const SecretBytes key(64, 7);
  EXPECT_EQ(stretchEntropy(key, -3), key);
}

TEST(GenerateWords, MatchesOracle) {
  for (const auto& v : derivationVectors()["words"]) {
    const auto hex = v["entropy"].get<std::string>();
    std::vector<uint8_t> entropy;
    for (size_t i = 0; i < hex.size(); i += 2) {
      entropy.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    auto words = generateWordsFromEntropy(entropy, v["count"]);
    ASSERT_TRUE(words.ok());
    ASSERT_EQ(words->size(), v["words"].size());
    for (size_t i = 0; i < words->size(); ++i) {
      EXPECT_EQ((*words)[i].view(), v["words"][i].get<std::string>()) << i;
    }
  }
}

TEST(GenerateWords, InsufficientEntropy) {
  const std::vector<uint8_t> entropy(35, 0);
  auto r = generateWordsFromEntropy(entropy, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "insufficient entropy: need 36 bytes, have 35");
  EXPECT_TRUE(generateWordsFromEntropy(entropy, 0).ok());
}

TEST(Mnemonic, RefusesBadSecretsBeforeAnyWork) {
  auto r = DeriveBaseIdentityMnemonic("short", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "secret must be at least 8 characters");
  r = deriveMnemonicWithContext("87654321", "", 9, 0, kBaseIdentityContext);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "secret cannot be numbers only - please include letters or symbols");
}

TEST(Mnemonic, EnsureWordlistLoadedOnceForAllCallers) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&ok, i] { ok[static_cast<size_t>(i)] = EnsureWordlistLoaded().ok(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 4);
}

// Each vector is one Argon2id run over 256 MiB (1 to 3 seconds here), so
// the table is kept to the cases that each catch a different fault.
TEST(Mnemonic, MatchesOracle) {
  for (const auto& v : derivationVectors()["mnemonics"]) {
    const std::string secret = v["secret"], passphrase = v["passphrase"];
    const std::string expected = v["mnemonic"];
    auto m = v["word_count"] == 9 && v["context"] == std::string(kBaseIdentityContext)
                 ? DeriveBaseIdentityMnemonic(secret, passphrase)
                 : deriveMnemonicWithContext(secret, passphrase, v["word_count"], v["iterations"],
                                             v["context"].get<std::string>());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->view(), expected);
  }
}

TEST(Mnemonic, CombiningAccentsGiveThePrecomposedResult) {
  const auto& v = derivationVectors()["mnemonics"][1];
  ASSERT_EQ(v["secret"].get<std::string>(),
            "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
            "e!");
  // The same text typed with combining accents (e + U+0300, u + U+0302, ...).
  auto m = DeriveBaseIdentityMnemonic(
      "Cre\xcc\x80me bru\xcc\x82le\xcc\x81"
      "e!",
      "u\xcc\x88"
      "ber");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->view(), v["mnemonic"].get<std::string>());
  // Nine words from the list, eight single spaces.
  EXPECT_EQ(std::count(m->begin(), m->end(), ' '), 8);
  size_t start = 0;
  for (int i = 0; i < 9; ++i) {
    const size_t end = std::min(m->view().find(' ', start), m->size());
    const std::string word(m->view().substr(start, end - start));
    EXPECT_NE(std::find(FingerprintWords().begin(), FingerprintWords().end(), word),
              FingerprintWords().end())
        << word;
    start = end + 1;
  }
}

}  // namespace
}  // namespace murl::derive
