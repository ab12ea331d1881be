// ML-KEM-768 against known answers and two independent implementations
// (tests/crypto/mlkem_oracle), and the inputs built to catch the faults
// that pass ordinary vectors: coefficients at or above q, a matrix sampler
// that must read past its first squeeze, and ciphertexts that differ from
// the re-encryption only after a zero byte.
#include "crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/mlkem_internal.h"
#include "crypto/vec_file.h"

namespace murl::crypto::mlkem768 {
namespace {

using detail::kQ;
using murl::testing::readVecFile;
using murl::testing::unhex;

const std::string kOracleDir = std::string(MURL_TEST_DIR) + "/crypto/mlkem_oracle";

std::vector<uint8_t> shake(const char* name, std::initializer_list<std::span<const uint8_t>> parts,
                           size_t length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> out(length);
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, EVP_get_digestbyname(name), nullptr), 1);
  for (auto p : parts) EXPECT_EQ(EVP_DigestUpdate(ctx, p.data(), p.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The implicit-rejection secret J(z || c), computed here from its definition.
std::string rejectionSecret(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  return hexLower(shake("SHAKE256", {dk.last(32), c}, 32));
}

KeyPair keyPairOf(int n) {
  std::vector<uint8_t> d(32, static_cast<uint8_t>(n)), z(32, static_cast<uint8_t>(n + 100));
  auto pair = fromSeed(d, z);
  EXPECT_TRUE(pair.ok());
  return std::move(pair).value();
}

TEST(MlKem768, KnownAnswers) {
  const auto blocks = readVecFile(std::string(MURL_TEST_DIR) + "/crypto/data/mlkem768.vec");
  ASSERT_EQ(blocks.size(), 4u);
  for (const auto& b : blocks) {
    SCOPED_TRACE("d = " + b.at("D"));
    auto pair = fromSeed(unhex(b.at("D")), unhex(b.at("Z")));
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_EQ(hexLower(pair->encapsulationKey), b.at("EK"));
    EXPECT_EQ(hexLower(pair->decapsulationKey), b.at("DK"));

    auto enc = encapsulateWith(pair->encapsulationKey, unhex(b.at("M")));
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(hexLower(enc->ciphertext), b.at("CT"));
    EXPECT_EQ(hexLower(enc->sharedSecret), b.at("K"));

    auto dec = decapsulate(pair->decapsulationKey, enc->ciphertext);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(hexLower(*dec), b.at("K"));

    const auto bad = unhex(b.at("BadCT"));
    auto rejected = decapsulate(pair->decapsulationKey, bad);
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(hexLower(*rejected), b.at("BadK"));
    EXPECT_EQ(hexLower(*rejected), rejectionSecret(pair->decapsulationKey, bad));
  }
}

// The final text hashes d || k (k = 3) into (rho, sigma); drafts hashed d
// alone, and vectors made from them differ from the first byte of rho on.
TEST(MlKem768, KeyGenerationHashesTheParameterSetByte) {
  const std::vector<uint8_t> d(32, 0x5a), z(32, 0);
  auto pair = fromSeed(d, z);
  ASSERT_TRUE(pair.ok());
  const uint8_t k = 3;
  const auto withK = sha3_512({d, std::span<const uint8_t>(&k, 1)});
  const auto dAlone = sha3_512(d);
  const std::span<const uint8_t> rho = std::span(pair->encapsulationKey).last(32);
  EXPECT_TRUE(std::equal(rho.begin(), rho.end(), withK.begin()));
  EXPECT_FALSE(std::equal(rho.begin(), rho.end(), dAlone.begin()));
}

struct OracleLine {
  std::string impl;
  int index = 0;
  std::string d, z, m;
  size_t pos = 0;
  int bit = 0;
  std::string ekHash, dkHash, ctHash, k, kBad;
};

// Deterministic key generation, encapsulation and decapsulation (of the
// ciphertext and of a copy with one bit flipped) on a few thousand seeds,
// compared value for value with @noble/post-quantum and with mlkem.
TEST(MlKem768, MatchesTwoIndependentImplementations) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed (scripts/setup-deps.sh installs it)";
  }
  if (!std::filesystem::exists(kOracleDir + "/node_modules/@noble/post-quantum") ||
      !std::filesystem::exists(kOracleDir + "/node_modules/mlkem")) {
    GTEST_SKIP() << "the npm packages of " << kOracleDir
                 << " are not installed (scripts/setup-deps.sh runs npm ci there)";
  }
  constexpr int kCases = 3000;
  const std::string command =
      "cd '" + kOracleDir + "' && node vectors.mjs diff " + std::to_string(kCases);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "the oracle script failed (or its implementations disagree)";

  // Each case comes twice, once per implementation; ours is computed once.
  struct Ours {
    std::string ekHash, dkHash, ctHash, k, kDecapsulated, kBad;
  };
  std::map<int, Ours> ours;
  std::istringstream lines(text);
  std::map<std::string, int> compared;
  OracleLine o;
  while (lines >> o.impl >> o.index >> o.d >> o.z >> o.m >> o.pos >> o.bit >> o.ekHash >>
         o.dkHash >> o.ctHash >> o.k >> o.kBad) {
    SCOPED_TRACE(o.impl + " case " + std::to_string(o.index));
    auto found = ours.find(o.index);
    if (found == ours.end()) {
      auto pair = fromSeed(unhex(o.d), unhex(o.z));
      ASSERT_TRUE(pair.ok());
      auto enc = encapsulateWith(pair->encapsulationKey, unhex(o.m));
      ASSERT_TRUE(enc.ok());
      auto dec = decapsulate(pair->decapsulationKey, enc->ciphertext);
      ASSERT_TRUE(dec.ok());
      Ciphertext bad = enc->ciphertext;
      bad[o.pos] ^= static_cast<uint8_t>(1u << o.bit);
      auto rejected = decapsulate(pair->decapsulationKey, bad);
      ASSERT_TRUE(rejected.ok());
      found =
          ours.emplace(o.index, Ours{hexLower(sha256(pair->encapsulationKey)),
                                     hexLower(sha256(pair->decapsulationKey)),
                                     hexLower(sha256(enc->ciphertext)), hexLower(enc->sharedSecret),
                                     hexLower(*dec), hexLower(*rejected)})
              .first;
    }
    const Ours& r = found->second;
    ASSERT_EQ(r.ekHash, o.ekHash);
    ASSERT_EQ(r.dkHash, o.dkHash);
    ASSERT_EQ(r.ctHash, o.ctHash);
    ASSERT_EQ(r.k, o.k);
    ASSERT_EQ(r.kDecapsulated, o.k);
    ASSERT_EQ(r.kBad, o.kBad);
    ++compared[o.impl];
  }
  EXPECT_EQ(compared["noble"], kCases);
  EXPECT_EQ(compared["mlkem"], kCases);
  std::printf("compared %d cases with @noble/post-quantum and %d with mlkem\n", compared["noble"],
              compared["mlkem"]);
}

TEST(MlKem768, RoundTripWithFreshKeys) {
  for (int i = 0; i < 20; ++i) {
    auto pair = generate();
    ASSERT_TRUE(pair.ok());
    auto enc = encapsulate(pair->encapsulationKey);
    ASSERT_TRUE(enc.ok());
    auto dec = decapsulate(pair->decapsulationKey, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(hexLower(*dec), hexLower(enc->sharedSecret));
  }
}

// Sets 12-bit coefficient `index` of an encoded vector to `value`.
void setCoefficient(std::span<uint8_t> ek, size_t index, unsigned value) {
  uint8_t* p = ek.data() + index / 2 * 3;
  if (index % 2 == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0f) | ((value & 0x0f) << 4));
    p[2] = static_cast<uint8_t>(value >> 4);
  }
}

// Every one of the 768 coefficient positions, at q and at the largest
// 12-bit value, is refused; q - 1 in the same place is accepted.
TEST(MlKem768, ModulusCheckRefusesEveryCoefficientAtOrAboveQ) {
  const KeyPair pair = keyPairOf(1);
  const std::vector<uint8_t> m(32, 7);
  ASSERT_TRUE(checkEncapsulationKey(pair.encapsulationKey).ok());
  size_t refused = 0;
  for (size_t i = 0; i < 3 * 256; ++i) {
    for (const unsigned value : {static_cast<unsigned>(kQ), 4095u}) {
      EncapsulationKey ek = pair.encapsulationKey;
      setCoefficient(ek, i, value);
      const Status s = checkEncapsulationKey(ek);
      ASSERT_FALSE(s.ok()) << "coefficient " << i << " = " << value;
      EXPECT_EQ(s.error().message(), "ml-kem-768: encapsulation key coefficient " +
                                         std::to_string(i) + " is not below q");
      ASSERT_FALSE(encapsulateWith(ek, m).ok());
      ASSERT_FALSE(encapsulate(ek).ok());
      ++refused;
    }
    EncapsulationKey ek = pair.encapsulationKey;
    setCoefficient(ek, i, kQ - 1);
    ASSERT_TRUE(checkEncapsulationKey(ek).ok()) << "coefficient " << i << " = q - 1";
  }
  EXPECT_EQ(refused, 2u * 768u);
}

TEST(MlKem768, WrongLengthsAndAnInconsistentKeyAreErrors) {
  const KeyPair pair = keyPairOf(2);
  auto enc = encapsulateWith(pair.encapsulationKey, std::vector<uint8_t>(32, 1));
  ASSERT_TRUE(enc.ok());
  const std::vector<uint8_t> empty;
  EXPECT_EQ(fromSeed(std::vector<uint8_t>(31), std::vector<uint8_t>(32)).error().message(),
            "ml-kem-768: seed d must be 32 bytes, not 31");
  EXPECT_EQ(encapsulate(empty).error().message(),
            "ml-kem-768: encapsulation key must be 1184 bytes, not 0");
  EXPECT_FALSE(encapsulateWith(pair.encapsulationKey, std::vector<uint8_t>(33)).ok());
  EXPECT_EQ(
      decapsulate(pair.decapsulationKey, std::span(enc->ciphertext).first(1087)).error().message(),
      "ml-kem-768: ciphertext must be 1088 bytes, not 1087");
  EXPECT_FALSE(decapsulate(std::span(pair.decapsulationKey).first(2399), enc->ciphertext).ok());

  // The copy of H(ek) inside the key, or the ek it covers, altered.
  for (const size_t at : {size_t{1152}, size_t{1152 + 1183}, size_t{2336}, size_t{2367}}) {
    SecretBytes dk = pair.decapsulationKey;
    dk[at] ^= 1;
    auto r = decapsulate(dk, enc->ciphertext);
    ASSERT_FALSE(r.ok()) << "byte " << at;
    EXPECT_EQ(r.error().message(),
              "ml-kem-768: decapsulation key is inconsistent (hash check failed)");
  }
}

// A strcmp-style comparison of the ciphertext with its re-encryption stops
// at the first zero byte; decapsulation must compare all 1,088 bytes. For
// each case the ciphertext is altered only after a zero byte (and, as
// controls, at the first and the last byte); each gives J(z || c).
TEST(MlKem768, CiphertextsDifferingOnlyAfterAZeroByteAreRejected) {
  const KeyPair pair = keyPairOf(3);
  int withZero = 0;
  for (uint8_t seed = 0; withZero < 8; ++seed) {
    ASSERT_LT(seed, 200);
    auto enc = encapsulateWith(pair.encapsulationKey, std::vector<uint8_t>(32, seed));
    ASSERT_TRUE(enc.ok());
    const auto& c = enc->ciphertext;
    const auto zero = std::find(c.begin(), c.end() - 1, 0);
    if (zero == c.end() - 1) continue;
    ++withZero;
    const auto z = static_cast<size_t>(zero - c.begin());
    for (const size_t at : {z + 1, c.size() - 1, size_t{0}}) {
      Ciphertext bad = c;
      bad[at] ^= 0x01;
      if (at > z) {
        // What a comparison that stops at a zero byte would see: equal.
        ASSERT_EQ(std::strncmp(reinterpret_cast<const char*>(bad.data()),
                               reinterpret_cast<const char*>(c.data()), bad.size()),
                  0);
      }
      auto r = decapsulate(pair.decapsulationKey, bad);
      ASSERT_TRUE(r.ok());
      EXPECT_NE(hexLower(*r), hexLower(enc->sharedSecret)) << "zero at " << z << ", byte " << at;
      EXPECT_EQ(hexLower(*r), rejectionSecret(pair.decapsulationKey, bad));
    }
  }
}

// A stream of given bytes; running past them fails the test.
class MemoryStream final : public detail::ByteStream {
 public:
  explicit MemoryStream(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  void read(std::span<uint8_t> out) override {
    if (m_pos + out.size() > m_bytes.size()) {
      // Zeros are accepted candidates: the sampler ends, the test fails.
      ADD_FAILURE() << "the sampler read past the crafted stream";
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    std::memcpy(out.data(), m_bytes.data() + m_pos, out.size());
    m_pos += out.size();
  }
  size_t position() const { return m_pos; }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
};

// Packs 12-bit candidates two to three bytes, as the sampler parses them.
std::vector<uint8_t> packCandidates(const std::vector<unsigned>& values) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < values.size(); i += 2) {
    const unsigned a = values[i], b = i + 1 < values.size() ? values[i + 1] : 0;
    out.push_back(static_cast<uint8_t>(a));
    out.push_back(static_cast<uint8_t>((a >> 8) | ((b & 0x0f) << 4)));
    out.push_back(static_cast<uint8_t>(b >> 4));
  }
  return out;
}

// Crafted streams whose rejections push the sampler past its first three
// blocks (504 bytes, where the real stream's squeeze ends): the output is
// the first 256 candidates below q, in order, and it reads whole blocks.
TEST(MlKem768, SamplerReadsPastItsFirstBlocksOnACraftedStream) {
  struct Case {
    const char* name;
    unsigned leading;    // rejected candidates at the start
    unsigned rejectRun;  // rejected candidates before each accepted one
    unsigned rejected;   // the rejected value
    size_t blocks;       // blocks the sampler must read (112 candidates each)
  };
  const Case cases[] = {
      {"one rejection in two", 0, 1, 0xfff, 5},  // the 256th is candidate 511
      {"q itself rejected", 0, 2, static_cast<unsigned>(kQ), 7},
      {"three blocks of rejections first", 3 * 112, 0, 0xfff, 6},
      // The 256th value is the first of its pair; the valid second is dropped.
      {"last value first of its pair", 3 * 112 - 1, 0, 0xfff, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> candidates(c.leading, c.rejected), expected;
    for (unsigned n = 0; expected.size() < 256; ++n) {
      for (unsigned r = 0; r < c.rejectRun; ++r) candidates.push_back(c.rejected);
      const unsigned v = n == 0 ? kQ - 1 : n == 1 ? 0 : (n * 1237 + 5) % kQ;
      candidates.push_back(v);
      expected.push_back(v);
    }
    // Valid candidates after the 256th must be left alone.
    while (candidates.size() % 112 != 0 || candidates.size() < c.blocks * 112) {
      candidates.push_back(1);
    }
    MemoryStream stream(packCandidates(candidates));
    detail::Poly out{};
    const size_t read = detail::sampleNtt(stream, out);
    EXPECT_EQ(read, c.blocks * 168);
    EXPECT_GT(read, detail::Shake128Stream::kFirstSqueeze);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], static_cast<int16_t>(expected[i])) << i;
  }
}

// The SHAKE-128 stream beyond its first squeeze is the same stream as one
// long squeeze, read in blocks or in odd pieces; and the sampler on it
// gives what it gives on a copy of that long output.
TEST(MlKem768, ShakeStreamContinuesPastItsFirstSqueeze) {
  for (uint8_t seed = 0; seed < 4; ++seed) {
    std::array<uint8_t, 32> rho{};
    rho.fill(seed);
    const uint8_t a = seed, b = static_cast<uint8_t>(2 - seed % 3);
    const auto whole = shake("SHAKE128", {rho, std::span(&a, 1), std::span(&b, 1)}, 4000);

    detail::Shake128Stream stream;
    stream.reset(rho, a, b);
    std::vector<uint8_t> got;
    for (const size_t piece : {size_t{168}, size_t{336}, size_t{1}, size_t{500}, size_t{1200},
                               size_t{7}, size_t{1788}}) {
      std::vector<uint8_t> part(piece);
      stream.read(part);
      got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), whole.size());
    EXPECT_EQ(hexLower(got), hexLower(whole));

    detail::Poly fromShake{}, fromCopy{};
    stream.reset(rho, a, b);
    MemoryStream copy(whole);
    EXPECT_EQ(detail::sampleNtt(stream, fromShake), detail::sampleNtt(copy, fromCopy));
    EXPECT_EQ(fromShake, fromCopy);
  }
}

// Compress_d and Decompress_d against their definitions with exact
// rational rounding, for every input.
TEST(MlKem768, CompressionMatchesItsDefinition) {
  for (const unsigned d : {1u, 4u, 10u}) {
    for (unsigned x = 0; x < static_cast<unsigned>(kQ); ++x) {
      const unsigned exact = ((x << (d + 1)) + kQ) / (2 * kQ) % (1u << d);
      ASSERT_EQ(detail::compress(static_cast<uint16_t>(x), d), exact) << "d " << d << " x " << x;
    }
    for (unsigned y = 0; y < (1u << d); ++y) {
      const unsigned exact = (2 * kQ * y + (1u << d)) / (2u << d);
      ASSERT_EQ(detail::decompress(static_cast<uint16_t>(y), d), exact) << "d " << d << " y " << y;
    }
  }
}

}  // namespace
}  // namespace murl::crypto::mlkem768
