// The crypto layer against published known-answer vectors (tests/crypto/data).
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "crypto/vec_file.h"

namespace murl::crypto {
namespace {

using murl::testing::readVecFile;
using murl::testing::unhex;

std::string dataPath(const char* name) {
  return std::string(MURL_TEST_DIR) + "/crypto/data/" + name;
}

TEST(KnownAnswers, Sha256AndSha3_512) {
  const auto blocks = readVecFile(dataPath("sha.vec"));
  ASSERT_EQ(blocks.size(), 5u);
  for (const auto& b : blocks) {
    const auto msg = unhex(b.at("Msg"));
    const std::string got =
        b.at("Algorithm") == "SHA-256" ? hexLower(sha256(msg)) : hexLower(sha3_512(msg));
    EXPECT_EQ(got, b.at("Digest")) << b.at("Algorithm") << " of " << b.at("Msg");
  }
}

TEST(KnownAnswers, Sha3OverPiecesEqualsWhole) {
  const std::string a = "abcdbcdecdefdefgefghfghighij", c = "hijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha3_512({asBytes(a), asBytes(c)}), sha3_512(asBytes(a + c)));
  EXPECT_EQ(sha256({asBytes(a), asBytes(c)}), sha256(asBytes(a + c)));
}

TEST(KnownAnswers, HmacSha256Rfc4231) {
  const auto blocks = readVecFile(dataPath("hmac_sha256.vec"));
  ASSERT_EQ(blocks.size(), 6u);
  for (const auto& b : blocks) {
    EXPECT_EQ(hexLower(hmacSha256(unhex(b.at("Key")), unhex(b.at("Data")))), b.at("Tag"))
        << "key " << b.at("Key");
  }
}

TEST(KnownAnswers, HkdfSha256Rfc5869) {
  const auto blocks = readVecFile(dataPath("hkdf_sha256.vec"));
  ASSERT_EQ(blocks.size(), 3u);
  for (const auto& b : blocks) {
    const auto okm = unhex(b.at("OKM"));
    auto got = hkdfSha256(unhex(b.at("IKM")), unhex(b.at("Salt")), unhex(b.at("Info")), okm.size());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(hexLower(*got), b.at("OKM"));
  }
}

TEST(KnownAnswers, HkdfRefusesMoreThan255Blocks) {
  const uint8_t ikm[1] = {1};
  EXPECT_TRUE(hkdfSha256(ikm, {}, {}, 255 * 32).ok());
  EXPECT_FALSE(hkdfSha256(ikm, {}, {}, 255 * 32 + 1).ok());
}

TEST(KnownAnswers, ChaCha20Poly1305Rfc8439) {
  const auto blocks = readVecFile(dataPath("chacha20poly1305.vec"));
  ASSERT_EQ(blocks.size(), 1u);
  const auto& b = blocks[0];
  const auto key = unhex(b.at("Key"));
  const auto nonceBytes = unhex(b.at("Nonce"));
  const auto aad = unhex(b.at("AAD"));
  const auto pt = unhex(b.at("Plaintext"));
  std::array<uint8_t, ChaCha20Poly1305::kNonceSize> nonce{};
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());

  auto aead = ChaCha20Poly1305::create(key);
  ASSERT_TRUE(aead.ok());
  std::vector<uint8_t> sealed(pt.size() + ChaCha20Poly1305::kTagSize);
  ASSERT_TRUE((*aead)->seal(nonce, aad, pt, sealed.data()).ok());
  EXPECT_EQ(hexLower(sealed), b.at("Ciphertext") + b.at("Tag"));

  std::vector<uint8_t> opened(pt.size());
  ASSERT_TRUE((*aead)->open(nonce, aad, sealed, opened.data()).ok());
  EXPECT_EQ(opened, pt);

  // Any flipped bit (ciphertext, tag or associated data) fails authentication.
  for (size_t pos : {size_t{0}, pt.size() - 1, sealed.size() - 1}) {
    auto bad = sealed;
    bad[pos] ^= 0x01;
    EXPECT_EQ((*aead)->open(nonce, aad, bad, opened.data()).error().message(),
              "chacha20poly1305: message authentication failed");
  }
  auto badAad = aad;
  badAad[0] ^= 0x80;
  EXPECT_FALSE((*aead)->open(nonce, badAad, sealed, opened.data()).ok());
}

TEST(KnownAnswers, Aes256Gcm) {
  const auto blocks = readVecFile(dataPath("aes256gcm.vec"));
  ASSERT_EQ(blocks.size(), 3u);
  for (const auto& b : blocks) {
    const auto key = unhex(b.at("Key"));
    const auto iv = unhex(b.at("IV"));
    const auto pt = unhex(b.at("Plaintext"));
    auto sealed = aes256GcmSeal(key, iv, pt);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hexLower(*sealed), b.at("Ciphertext") + b.at("Tag"));
    auto opened = aes256GcmOpen(key, iv, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), pt.begin(), pt.end()));
    auto bad = *sealed;
    bad.back() ^= 0x01;
    EXPECT_EQ(aes256GcmOpen(key, iv, bad).error().message(),
              "cipher: message authentication failed");
  }
}

TEST(Nfkd, DecomposesCompatibilityAndCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xc3\xa9", "e\xcc\x81"},           // é -> e + combining acute
      {"e\xcc\x81", "e\xcc\x81"},          // already decomposed
      {"\xef\xbc\x91\xef\xbc\x92", "12"},  // full-width digits
      {"\xef\xac\x81", "fi"},              // ligature
      {"\xe2\x84\xab", "A\xcc\x8a"},       // Angstrom sign
  };
  for (const auto& c : cases) {
    auto got = nfkd(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->view(), c.out) << c.in;
  }
  EXPECT_FALSE(nfkd("\xff").ok());
}

TEST(Base64, Rfc4648VectorsAndStrictDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  EXPECT_TRUE(base64Decode("Zm9v\r\nYmFy").ok());
  for (const char* bad : {"Zm9", "Zm=v", "Zh==", "Z===", "Zm9v!A==", "=m9v"}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexLower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace murl::crypto
