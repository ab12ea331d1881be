#include "custody/shamir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>

#include "crypto/crypto.h"
#include "test_dir.h"

namespace murl::custody {
namespace {

using murl::testing::readAll;
using murl::testing::TempDir;
using murl::testing::writeAll;

const std::string kMnemonic = "abandon ability able about above absent absorb abstract absurd";

SecretBytes toSecret(std::string_view s) {
  return SecretBytes(s.begin(), s.end());
}

std::string str(const SecretBytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(ShamirScheme, EveryThresholdAndCountRebuildsFromAnyKSharesInAnyOrder) {
  std::mt19937 rng(7);  // picks subsets and orders; the shares themselves are random
  const auto secret = toSecret(kMnemonic);
  for (int n = 2; n <= 19; ++n) {
    for (int k = 2; k <= std::min(n, 9); ++k) {
      auto shares = shamir::Split(secret, n, k);
      ASSERT_TRUE(shares.ok()) << k << "/" << n << ": " << shares.error().message();
      ASSERT_EQ(shares->size(), size_t(n));
      std::set<uint8_t> xs;
      for (const auto& s : *shares) {
        ASSERT_EQ(s.size(), secret.size() + 1);
        EXPECT_NE(s.back(), 0);
        xs.insert(s.back());
      }
      EXPECT_EQ(xs.size(), size_t(n)) << "x-coordinates must be distinct";

      for (int trial = 0; trial < 3; ++trial) {
        auto pick = *shares;
        std::shuffle(pick.begin(), pick.end(), rng);
        // Exactly k, and also more than k (all of them), rebuild the secret.
        for (size_t take : {size_t(k), size_t(n)}) {
          std::vector<SecretBytes> subset(pick.begin(), pick.begin() + std::ptrdiff_t(take));
          auto got = shamir::Combine(subset);
          ASSERT_TRUE(got.ok()) << got.error().message();
          EXPECT_EQ(*got, secret) << k << "/" << n << " from " << take;
        }
      }
    }
  }
}

TEST(ShamirScheme, MaximumShareCountAndSingleByteSecret) {
  auto shares = shamir::Split(toSecret("x"), 255, 9);
  ASSERT_TRUE(shares.ok());
  std::vector<SecretBytes> last(shares->end() - 9, shares->end());
  EXPECT_EQ(str(*shamir::Combine(last)), "x");
}

TEST(ShamirScheme, FewerSharesThanThresholdGiveOtherBytes) {
  // No checksum: too few shares yield wrong bytes, not an error.
  auto shares = shamir::Split(toSecret(kMnemonic), 9, 5);
  ASSERT_TRUE(shares.ok());
  std::vector<SecretBytes> four(shares->begin(), shares->begin() + 4);
  auto got = shamir::Combine(four);
  ASSERT_TRUE(got.ok());
  EXPECT_NE(str(*got), kMnemonic);
}

TEST(ShamirScheme, SplitErrorsInOrder) {
  const auto s = toSecret("secret");
  const struct {
    int parts, threshold;
    std::string_view secret;
    const char* want;
  } cases[] = {
      {3, 4, "", "parts cannot be less than threshold"},
      {256, 1, "", "parts cannot exceed 255"},
      {5, 1, "", "threshold must be at least 2"},
      {5, 2, "", "cannot split an empty secret"},
  };
  for (const auto& c : cases) {
    auto r = shamir::Split(asBytes(c.secret), c.parts, c.threshold);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ShamirScheme, CombineErrorsInOrder) {
  auto shares = shamir::Split(toSecret("secret"), 3, 2);
  ASSERT_TRUE(shares.ok());
  auto& s = *shares;
  SecretBytes shortShare(s[1].begin(), s[1].end() - 1);
  const struct {
    std::vector<SecretBytes> parts;
    const char* want;
  } cases[] = {
      {{s[0]}, "less than two parts cannot be used to reconstruct the secret"},
      {{SecretBytes{1}, SecretBytes{1, 2}, SecretBytes{1}}, "parts must be at least two bytes"},
      {{s[0], shortShare}, "all parts must be the same length"},
      {{s[0], s[1], s[0]}, "duplicate part detected"},
  };
  for (const auto& c : cases) {
    auto r = shamir::Combine(c.parts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// --- share files ---------------------------------------------------------

class ShareFiles : public ::testing::Test {
 protected:
  std::string share(int k) const {
    return dir / (".bootstrap_0001000/.bootstrap_0001000.json.share" + std::to_string(k));
  }
  Manager manager() const { return Manager::NewManager(dir.path(), 1000); }
  TempDir dir;
};

TEST_F(ShareFiles, ManagerSettings) {
  auto m = Manager::NewManager("cfg", 42);
  EXPECT_EQ(m.threshold(), 5);
  EXPECT_EQ(m.totalShares(), 9);
  EXPECT_EQ(m.ShareDir(), "cfg/.bootstrap_0000042");
  EXPECT_EQ(Manager::NewManager("", 12345678).ShareDir(), ".bootstrap_12345678");

  const struct {
    int64_t t, n;
    int64_t wantT, wantN;
  } cases[] = {
      {0, 9, 5, 9},   {10, 9, 5, 9},    {1, 9, 1, 9}, {9, 9, 9, 9},   {3, 2, 3, 9},
      {3, 256, 3, 9}, {3, 255, 3, 255}, {3, 4, 3, 4}, {-1, -1, 5, 9},
  };
  for (const auto& c : cases) {
    auto mm = Manager::NewManager("d", 1000);
    mm.WithThreshold(c.t).WithTotalShares(c.n);
    EXPECT_EQ(mm.threshold(), c.wantT) << c.t << "/" << c.n;
    EXPECT_EQ(mm.totalShares(), c.wantN) << c.t << "/" << c.n;
  }
}

TEST_F(ShareFiles, DefaultSplitWritesNinePrivateFilesAndRebuilds) {
  auto paths = manager().SplitString(kMnemonic);
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  ASSERT_EQ(paths->size(), 9u);
  struct stat st {};
  ASSERT_EQ(::stat(manager().ShareDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (int k = 1; k <= 9; ++k) {
    EXPECT_EQ((*paths)[size_t(k - 1)], share(k));
    ASSERT_EQ(::stat(share(k).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = readAll(share(k));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto raw = crypto::base64Decode(text);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), kMnemonic.size() + 1);
  }
  EXPECT_TRUE(manager().Exists());
  auto back = manager().CombineString();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->view(), kMnemonic);
}

TEST_F(ShareFiles, SplitRefusesADirectoryThatAlreadyHoldsShares) {
  ASSERT_TRUE(manager().WithThreshold(3).WithTotalShares(4).SplitString(kMnemonic).ok());
  const std::string before = readAll(share(1));
  // A second user of the same server, or a re-split: nothing is overwritten.
  auto again = manager().SplitString("another users mnemonic");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find(manager().ShareDir()), std::string::npos)
      << again.error().message();
  EXPECT_EQ(readAll(share(1)), before);
  EXPECT_FALSE(std::filesystem::exists(share(5)));

  // Any matching name counts, even one that is no share at all.
  TempDir other;
  std::filesystem::create_directory(other / ".bootstrap_0001000");
  writeAll(other / ".bootstrap_0001000/.bootstrap_0001000.json.share.old", "x");
  EXPECT_FALSE(Manager::NewManager(other.path(), 1000).SplitString(kMnemonic).ok());
}

TEST_F(ShareFiles, SplitErrorsLeaveTheDirectory) {
  auto r = manager().WithThreshold(1).SplitString(kMnemonic);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to split secret: threshold must be at least 2");
  EXPECT_TRUE(std::filesystem::is_directory(manager().ShareDir()));
  EXPECT_TRUE(std::filesystem::is_empty(manager().ShareDir()));

  writeAll(dir / "blocker", "");
  auto bad = Manager::NewManager(dir / "blocker", 1000).SplitString(kMnemonic);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind(
                "failed to create share directory " + dir / "blocker/" + ".bootstrap_0001000: ", 0),
            0u)
      << bad.error().message();
}

TEST_F(ShareFiles, ExistsAndCombineCountMatchingNames) {
  EXPECT_FALSE(manager().Exists());
  auto none = manager().Combine();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "share directory not found: " + manager().ShareDir());

  ASSERT_TRUE(manager().WithThreshold(3).WithTotalShares(4).SplitString(kMnemonic).ok());
  EXPECT_FALSE(manager().Exists());  // 4 files, default threshold 5
  EXPECT_TRUE(manager().WithThreshold(4).Exists());
  auto few = manager().Combine();
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().message(), "insufficient shares: need at least 5, found 4");
  // Other server indices' files and non-matching names do not count.
  writeAll(manager().ShareDir() + "/.bootstrap_0001001.json.share5", readAll(share(1)));
  writeAll(manager().ShareDir() + "/bootstrap_0001000.json.share5", readAll(share(1)));
  EXPECT_FALSE(manager().Exists());
}

TEST_F(ShareFiles, SkipsUndecodableFilesAndAcceptsTrailingNewline) {
  ASSERT_TRUE(manager().SplitString(kMnemonic).ok());
  writeAll(share(2), readAll(share(2)) + "\r\n");
  std::filesystem::remove(share(1));
  std::filesystem::remove(share(3));
  std::filesystem::remove(share(4));
  std::filesystem::remove(share(5));
  auto ok = manager().CombineString();  // shares 2 (with CRLF), 6, 7, 8, 9
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->view(), kMnemonic);

  writeAll(share(6), "this is not base64!");
  std::filesystem::create_directory(share(1));  // a directory matches but is unreadable
  auto r = manager().Combine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "insufficient valid shares: need 5, have 4");
}

TEST_F(ShareFiles, CopiedShareUnderAnotherNumberIsADuplicate) {
  ASSERT_TRUE(manager().SplitString(kMnemonic).ok());
  std::filesystem::copy_file(share(1), share(10));
  auto r = manager().Combine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to reconstruct secret: duplicate part detected");
}

TEST_F(ShareFiles, DamagedOrForeignShareGivesWrongBytesOrLengthError) {
  ASSERT_TRUE(manager().SplitString(kMnemonic).ok());
  // A flipped y-byte of the right length: no checksum, so the bytes differ.
  auto raw = *crypto::base64Decode(readAll(share(3)));
  raw[0] ^= 0x5a;
  writeAll(share(3), crypto::base64Encode(raw));
  auto wrong = manager().CombineString();
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(wrong->view(), kMnemonic);

  // A share of another split with another length, under a matching name.
  TempDir other;
  ASSERT_TRUE(Manager::NewManager(other.path(), 1000).SplitString("short secret").ok());
  std::filesystem::copy_file(other / ".bootstrap_0001000/.bootstrap_0001000.json.share1",
                             dir / ".bootstrap_0001000/.bootstrap_0001000.json.share1.old");
  auto r = manager().Combine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to reconstruct secret: all parts must be the same length");
}

TEST_F(ShareFiles, IndependentLagrangeImplementationRebuildsTheShareFiles) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  auto paths = manager().WithThreshold(4).WithTotalShares(7).SplitString(kMnemonic);
  ASSERT_TRUE(paths.ok());
  std::string cmd = "/usr/bin/python3 " + std::string(MURL_TEST_DIR) + "/custody/gf256_combine.py";
  for (size_t i : {6u, 1u, 4u, 2u}) cmd += " '" + (*paths)[i] + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, crypto::hexLower(asBytes(kMnemonic)) + "\n");
}

}  // namespace
}  // namespace murl::custody
