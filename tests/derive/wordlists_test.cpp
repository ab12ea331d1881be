#include "derive/wordlists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/crypto.h"
#include "derive/text.h"
#include "util/text.h"

namespace murl::derive {
namespace {

std::string digestOf(std::string_view text) {
  return crypto::hexLower(crypto::sha3_512(asBytes(text)));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds a manifest over the given texts, with the right digests and counts
// unless overridden.
std::string manifestFor(std::string_view first, std::string_view last, std::string_view fp) {
  auto entry = [](const char* file, std::string_view text, size_t count) {
    return std::string("{\"file\": \"") + file +
           "\", \"algorithm\": \"SHA3-512\", \"checksum\": \"" + digestOf(text) +
           "\", \"count\": " + std::to_string(count) + "}";
  };
  return "{\"firstname\": " + entry("f", first, text::splitFields(first).size()) +
         ", \"lastname\": " + entry("l", last, text::splitFields(last).size()) +
         ", \"fingerprint\": " + entry("p", fp, text::splitFields(fp).size()) + "}";
}

TEST(BuiltinWordlists, LoadedBeforeMainAndComplete) {
  ASSERT_EQ(FirstNames().size(), 9000u);
  ASSERT_EQ(LastNames().size(), 9000u);
  ASSERT_EQ(FingerprintWords().size(), 2048u);
  EXPECT_EQ(FingerprintWords().front(), "abandon");
  EXPECT_EQ(FingerprintWords().back(), "zoo");
  EXPECT_TRUE(VerifyWordlists().ok());
  // The built-in fingerprint list has no line feed after its last word.
  EXPECT_EQ(builtinWordlistSources().fingerprint.size(), 13115u);
  EXPECT_EQ(builtinWordlistSources().fingerprint.back(), 'o');
}

TEST(BuiltinWordlists, NameListsHaveTheirForm) {
  for (const auto* list : {&FirstNames(), &LastNames()}) {
    const size_t maxLen = list == &FirstNames() ? 7 : 9;
    const size_t minLen = list == &FirstNames() ? 5 : 6;
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string& w = (*list)[i];
      ASSERT_TRUE(w.size() >= minLen && w.size() <= maxLen) << w;
      ASSERT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
      for (size_t k = 1; k < w.size(); ++k) ASSERT_TRUE(w[k] >= 'a' && w[k] <= 'z') << w;
      if (i > 0) {
        ASSERT_LT((*list)[i - 1], w);
      }
    }
  }
}

TEST(BuiltinWordlists, ManifestKeepsCountsAndNamesFilesInThisTree) {
  const Checksums c = BuiltinWordlists().checksums();
  EXPECT_EQ(c.Firstname.Count, 9000);
  EXPECT_EQ(c.Lastname.Count, 9000);
  EXPECT_EQ(c.Fingerprint.Count, 2048);
  EXPECT_EQ(c.Fingerprint.Algorithm, "SHA3-512");
  for (const auto* e : {&c.Firstname, &c.Lastname, &c.Fingerprint}) {
    EXPECT_TRUE(std::filesystem::exists(std::string(MURL_SOURCE_DIR) + "/" + e->File)) << e->File;
  }
}

TEST(LoadAndVerify, ReturnsWordsInOrder) {
  const std::string text =
      "alpha\nbeta\r\n\n  gamma\tdelta\xc2\xa0"
      "epsilon\n";
  auto words = loadAndVerify("test", text, {"", "SHA3-512", digestOf(text), 5});
  ASSERT_TRUE(words.ok()) << words.error().message();
  EXPECT_EQ(*words, (std::vector<std::string>{"alpha", "beta", "gamma", "delta", "epsilon"}));
}

TEST(LoadAndVerify, Failures) {
  const std::string good = "one\ntwo\nthree\n";
  const std::string digest = digestOf(good);
  const std::string dup = "one\ntwo\nthree\ntwo\none\n";
  struct Case {
    const char* what;
    std::string text;
    ListChecksum entry;
    std::string message;
  } cases[] = {
      {"upper-case digest",
       good,
       {"", "", upper(digest), 3},
       "fingerprint wordlist checksum mismatch:\n  expected: " + upper(digest) +
           "\n  got:      " + digest + "\n  ⚠️  FILE MAY BE TAMPERED!"},
      {"line feed added",
       good + "\n",
       {"", "", digest, 3},
       "fingerprint wordlist checksum mismatch:\n  expected: " + digest +
           "\n  got:      " + digestOf(good + "\n") + "\n  ⚠️  FILE MAY BE TAMPERED!"},
      {"count differs",
       good,
       {"", "", digest, 4},
       "fingerprint wordlist count mismatch: expected 4, got 3"},
      {"first repeated word named",
       dup,
       {"", "", digestOf(dup), 5},
       "fingerprint wordlist contains duplicate: two"},
  };
  for (const auto& c : cases) {
    auto r = loadAndVerify("fingerprint", c.text, c.entry);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(WordlistStore, AllThreeOrNone) {
  const std::string first = "Anna\nBella\n", last = "Brown\nSmith\n", fp = "able\nzoo";
  const std::string manifest = manifestFor(first, last, fp);
  {
    WordlistStore store({manifest, first, last, fp});
    ASSERT_TRUE(store.loadAndVerifyAll().ok());
    EXPECT_EQ(store.fingerprintWords(), (std::vector<std::string>{"able", "zoo"}));
    EXPECT_EQ(store.checksums().Lastname.File, "l");
  }
  {
    // Lists after the failing one are never looked at: the error names the
    // first list although the second is broken as well.
    const std::string badFirst = first + "X", badLast = last + "Y";
    WordlistStore store({manifest, badFirst, badLast, fp});
    auto s = store.loadAndVerifyAll();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("firstname wordlist checksum mismatch:", 0), 0u);
    EXPECT_TRUE(store.firstNames().empty());
  }
  {
    // The last list failing leaves all three empty.
    const std::string badFp = fp + "\n";
    WordlistStore store({manifest, first, last, badFp});
    ASSERT_FALSE(store.loadAndVerifyAll().ok());
    EXPECT_TRUE(store.firstNames().empty());
    EXPECT_TRUE(store.lastNames().empty());
    EXPECT_TRUE(store.fingerprintWords().empty());
  }
}

TEST(WordlistStore, ManifestErrors) {
  const std::string first = "Anna\n", last = "Brown\n", fp = "able";
  for (const char* bad :
       {"", "{", "[1, 2]", "{\"firstname\": 5}", "{\"firstname\": {\"count\": \"many\"}}",
        "{\"firstname\": {\"checksum\": 12}}"}) {
    WordlistStore store({bad, first, last, fp});
    auto s = store.loadAndVerifyAll();
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message().rfind("failed to parse checksums: ", 0), 0u)
        << s.error().message();
  }
}

TEST(WordlistStore, StartupWarningAndEmptyLists) {
  const std::string first = "Anna\n", last = "Brown\n", fp = "able\nzoo";
  const std::string manifest = manifestFor(first, last, fp);
  const std::string badFp = fp + "\n";
  WordlistStore store({manifest, first, last, badFp});
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  store.startupLoad(out);
  std::rewind(out);
  std::string text;
  for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
  std::fclose(out);
  EXPECT_EQ(
      text.rfind("⚠️  Warning: Wordlist verification failed at init: fingerprint wordlist "
                 "checksum mismatch:\n",
                 0),
      0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(store.fingerprintWords().empty());
  // Verifying again on demand reports the failure and still fills nothing.
  EXPECT_FALSE(store.VerifyWordlists().ok());
  EXPECT_TRUE(store.firstNames().empty());
}

TEST(NormalizeNFKD, InvalidBytesPassThrough) {
  auto r = normalizeNFKD(
      "\xc3\xa9\xff"
      "a\xed\xa0\x80");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->view(),
            "e\xcc\x81\xff"
            "a\xed\xa0\x80");
}

}  // namespace
}  // namespace murl::derive
