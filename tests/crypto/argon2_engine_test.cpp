// The Argon2id engine against RFC 9106's test vector and against libargon2
// (an implementation we did not write) on every compression kernel.
#include "crypto/argon2/argon2_engine.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/argon2/blake2b.h"
#include "crypto/crypto.h"

namespace murl::crypto::argon2 {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(std::span<const uint8_t> b) {
  return hexLower(b);
}

std::vector<Target> supportedTargets() {
  std::vector<Target> out;
  for (Target t : {Target::Portable, Target::Avx2, Target::Avx512}) {
    if (targetSupported(t)) out.push_back(t);
  }
  return out;
}

Bytes oracle(const Inputs& in, uint32_t passes, uint32_t memoryKiB, uint32_t lanes,
             size_t tagLength) {
  Bytes out(tagLength);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(tagLength);
  ctx.pwd = const_cast<uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<uint32_t>(in.password.size());
  ctx.salt = const_cast<uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<uint32_t>(in.salt.size());
  ctx.secret = const_cast<uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<uint32_t>(in.secret.size());
  ctx.ad = const_cast<uint8_t*>(in.associatedData.data());
  ctx.adlen = static_cast<uint32_t>(in.associatedData.size());
  ctx.t_cost = passes;
  ctx.m_cost = memoryKiB;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  EXPECT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  return out;
}

Bytes engine(Target target, const Inputs& in, const Params& p, size_t tagLength) {
  Bytes out(tagLength);
  const Status s = argon2idWith(target, out, in, p);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return out;
}

class Argon2EngineTest : public ::testing::TestWithParam<Target> {};

// RFC 9106 §5.3: Argon2id with secret and associated data.
TEST_P(Argon2EngineTest, Rfc9106Vector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  const Inputs in{password, salt, secret, ad};
  EXPECT_EQ(hex(engine(GetParam(), in, {3, 32, 4}, 32)),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Random inputs and shapes: small and odd memory sizes (not a multiple of
// 4 x lanes, segments shorter and longer than one address block), lane
// counts that do not divide among the threads, tag lengths on both sides of
// the 64-byte boundary of H', secret and associated data.
TEST_P(Argon2EngineTest, MatchesLibargon2) {
  std::mt19937_64 rng(0x5eed0000 + static_cast<unsigned>(GetParam()));
  auto randomBytes = [&rng](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  struct Shape {
    uint32_t passes, memoryKiB, lanes, threads;
    size_t tag;
    bool extras;
  };
  const Shape shapes[] = {
      {1, 8, 1, 0, 32, false},      // smallest matrix: segments of two blocks
      {2, 16, 2, 1, 4, false},      // shortest tag
      {3, 33, 4, 0, 64, true},      // memory rounded down to 32 KiB
      {1, 1024, 4, 2, 65, false},   // H' just past one hash
      {2, 1000, 3, 2, 100, true},   // three lanes on two threads
      {1, 2048, 5, 3, 128, false},  // more lanes than threads, 512-block lanes
      {4, 520, 1, 0, 1024, true},   // one lane, segment of 130 blocks
      {1, 4096, 8, 0, 64, false},  {2, 3000, 7, 4, 48, true},
      {1, 65536, 4, 0, 64, false},  // the credential parameters
  };
  for (const Shape& s : shapes) {
    const Bytes password = randomBytes(rng() % 80);
    const Bytes salt = randomBytes(8 + rng() % 40);
    const Bytes secret = s.extras ? randomBytes(1 + rng() % 32) : Bytes{};
    const Bytes ad = s.extras ? randomBytes(1 + rng() % 64) : Bytes{};
    const Inputs in{password, salt, secret, ad};
    SCOPED_TRACE(::testing::Message() << "t=" << s.passes << " m=" << s.memoryKiB << " p="
                                      << s.lanes << " threads=" << s.threads << " tag=" << s.tag);
    EXPECT_EQ(hex(engine(GetParam(), in, {s.passes, s.memoryKiB, s.lanes, s.threads}, s.tag)),
              hex(oracle(in, s.passes, s.memoryKiB, s.lanes, s.tag)));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Argon2EngineTest, ::testing::ValuesIn(supportedTargets()),
                         [](const auto& p) { return std::string(targetName(p.param)); });

// The master-mnemonic size, once, on the kernel in use.
TEST(Argon2Engine, LargeMatrixMatchesLibargon2) {
  const std::string password = "stone river candle amber orbit violet hollow meadow ember";
  const Bytes salt(32, 0xa5);
  const Inputs in{asBytes(password), salt, {}, {}};
  EXPECT_EQ(hex(engine(bestTarget(), in, {2, 262144, 4}, 64)), hex(oracle(in, 2, 262144, 4, 64)));
}

TEST(Argon2Engine, PublicFunctionMatchesLibargon2) {
  const std::string password = "correct horse battery staple";
  const std::string salt = "murl-pepper-s:0001000";
  auto tag = crypto::argon2id(asBytes(password), asBytes(salt), {1, 4096, 4, 64});
  ASSERT_TRUE(tag.ok()) << tag.error().message();
  EXPECT_EQ(hex(*tag), hex(oracle({asBytes(password), asBytes(salt), {}, {}}, 1, 4096, 4, 64)));
}

// Derivations may run on several threads at once (the session keys are
// derived while the knock runs); each must keep to its own state.
TEST(Argon2Engine, ConcurrentCallsAreIndependent) {
  const Bytes salt(16, 0x5a);
  const std::string passwords[3] = {"first", "second", "third"};
  Bytes tags[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      tags[i] = engine(bestTarget(), {asBytes(passwords[i]), salt, {}, {}}, {2, 4096, 4}, 64);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hex(tags[i]), hex(oracle({asBytes(passwords[i]), salt, {}, {}}, 2, 4096, 4, 64)));
  }
}

TEST(Argon2Engine, RejectsInvalidParameters) {
  const Bytes salt(16, 1), shortSalt(7, 1);
  struct Case {
    const char* what;
    const Bytes* salt;
    Params params;
    size_t tag;
  };
  const Case cases[] = {
      {"salt", &shortSalt, {1, 64, 1}, 32},
      {"tag", &salt, {1, 64, 1}, 3},
      {"passes", &salt, {0, 64, 1}, 32},
      {"no lanes", &salt, {1, 64, 0}, 32},
      {"lanes", &salt, {1, 0xffffffff, 0x1000000}, 32},
      {"memory", &salt, {1, 31, 4}, 32},
  };
  for (const Case& c : cases) {
    Bytes out(c.tag);
    const Status s = argon2id(out, {{}, *c.salt, {}, {}}, c.params);
    EXPECT_FALSE(s.ok()) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message().rfind("argon2id: ", 0), 0u) << c.what;
    }
  }
}

// H is BLAKE2b; OpenSSL's BLAKE2b-512 is the reference for full-length
// digests over lengths around the 128-byte block boundary.
TEST(Blake2b, MatchesOpenssl) {
  Bytes data(400);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t n : {0, 1, 3, 127, 128, 129, 255, 256, 257, 400}) {
    uint8_t ours[64], theirs[64];
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), n, theirs, &len, EVP_blake2b512(), nullptr), 1);
    Blake2b h(64);
    // Split the input to exercise the buffering.
    h.update(std::span(data.data(), n / 3));
    h.update(std::span(data.data() + n / 3, n - n / 3));
    h.final(ours);
    EXPECT_EQ(hex(ours), hex(std::span(theirs, len))) << n;
  }
}

}  // namespace
}  // namespace murl::crypto::argon2
