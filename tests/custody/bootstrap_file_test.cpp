#include "custody/bootstrap_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <optional>
#include <string>

#include "custody/private_files.h"
#include "test_dir.h"

namespace murl::custody {
namespace {

using murl::testing::readAll;
using murl::testing::TempDir;
using murl::testing::writeAll;

std::string golden(const std::string& name) {
  return readAll(std::string(MURL_TEST_DIR) + "/custody/data/" + name);
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) {
  return b;
}

BootstrapData tpmRecord() {
  BootstrapData d;
  d.ServerIndex = 9999999;
  d.UserIndex = 42;
  d.Pepper = bytes({0x00, 0x01, 0x02, 0xff});
  d.CreatedAt = -5;
  d.TPMEnabled = true;
  TPMKey k;
  k.EncryptedBlob = bytes({0xde, 0xad, 0xbe, 0xef});
  k.WrappedKey = std::vector<uint8_t>{};  // set but empty: "" rather than null
  k.PublicBlob = bytes({0xfb, 0xff, 0xbf});
  k.KeyType = "master_mnemonic <v2> & \"x\"\\\n\t\x01 \xc3\xa9\xe2\x80\xa8";
  k.PCRHash = bytes({0x01});
  d.TPMKeys.push_back(k);
  d.TPMKeys.push_back(TPMKey{});
  return d;
}

TEST(BootstrapFile, EncodesPlainRecordByteForByte) {
  BootstrapData d;
  d.ServerIndex = 1000;
  d.UserIndex = 1;
  d.MasterMnemonic = "abandon ability able about above absent absorb abstract absurd";
  d.CreatedAt = 1765843200;
  EXPECT_EQ(std::string(EncodeBootstrap(d).view()), golden("bootstrap_plain.json"));
}

TEST(BootstrapFile, EncodesTPMRecordByteForByte) {
  // Covers: omitted empty mnemonic, pepper written, tpm members, null versus
  // empty byte arrays, omitted empty pcr_hash, and every string escape.
  EXPECT_EQ(std::string(EncodeBootstrap(tpmRecord()).view()), golden("bootstrap_tpm.json"));
}

TEST(BootstrapFile, OmitsEmptyMembers) {
  BootstrapData d;
  d.ServerIndex = 1000;
  d.UserIndex = 7;
  d.Pepper = std::vector<uint8_t>{};  // empty pepper is left out like a missing one
  EXPECT_EQ(std::string(EncodeBootstrap(d).view()),
            "{\n  \"server_index\": 1000,\n  \"user_index\": 7,\n  \"created_at\": 0\n}");
}

TEST(BootstrapFile, InvalidUtf8IsWrittenAsReplacementCharacter) {
  BootstrapData d;
  d.MasterMnemonic = std::string_view(
      "a\xff"
      "b",
      3);
  const std::string out(EncodeBootstrap(d).view());
  EXPECT_NE(out.find("\"a\\ufffdb\""), std::string::npos) << out;
}

TEST(BootstrapFile, GoldenFilesRoundTrip) {
  for (const char* name : {"bootstrap_plain.json", "bootstrap_tpm.json"}) {
    auto d = DecodeBootstrap(golden(name));
    ASSERT_TRUE(d.ok()) << name << ": " << d.error().message();
    EXPECT_EQ(std::string(EncodeBootstrap(*d).view()), golden(name)) << name;
  }
  auto d = DecodeBootstrap(golden("bootstrap_tpm.json"));
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->TPMKeys.size(), 2u);
  EXPECT_EQ(d->TPMKeys[0].KeyType, tpmRecord().TPMKeys[0].KeyType);
  EXPECT_FALSE(d->TPMKeys[0].IV.has_value());
  EXPECT_EQ(d->TPMKeys[0].WrappedKey, std::vector<uint8_t>{});
  EXPECT_EQ(d->Pepper, bytes({0x00, 0x01, 0x02, 0xff}));
}

TEST(BootstrapFile, ReadsNamesWithoutRegardToCaseAndIgnoresUnknownMembers) {
  auto d = DecodeBootstrap(R"({"SERVER_INDEX": 1234, "User_Index": 5, "Master_Mnemonic": "w1 w2",
      "extra": {"deep": [1, 2, {"x": null}]}, "TPM_Enabled": false, "Created_AT": 9,
      "TPM_KEYS": [{"KEY_TYPE": "master_mnemonic", "Encrypted_Blob": "AQID", "unknown": 1}]})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ServerIndex, 1234);
  EXPECT_EQ(d->UserIndex, 5);
  EXPECT_EQ(d->MasterMnemonic.view(), "w1 w2");
  EXPECT_EQ(d->CreatedAt, 9);
  ASSERT_EQ(d->TPMKeys.size(), 1u);
  EXPECT_EQ(d->TPMKeys[0].KeyType, "master_mnemonic");
  EXPECT_EQ(d->TPMKeys[0].EncryptedBlob, bytes({1, 2, 3}));
}

TEST(BootstrapFile, MissingMembersAndNullsLeaveFieldsEmpty) {
  auto d = DecodeBootstrap(R"({"master_mnemonic": null, "tpm_keys": null, "pepper": null})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ServerIndex, 0);
  EXPECT_TRUE(d->MasterMnemonic.empty());
  EXPECT_TRUE(d->TPMKeys.empty());
  EXPECT_FALSE(d->Pepper.has_value());
  EXPECT_FALSE(d->TPMEnabled);
}

TEST(BootstrapFile, RejectsMalformedContent) {
  const std::string full = golden("bootstrap_plain.json");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", full.substr(0, full.size() / 2)},
      {"missing brace", full.substr(0, full.size() - 1)},
      {"trailing garbage", full + "x"},
      {"not an object", "[1, 2]"},
      {"top-level null", "null"},
      {"string index", R"({"server_index": "1000"})"},
      {"fractional index", R"({"server_index": 1000.5})"},
      {"exponent index", R"({"created_at": 1e3})"},
      {"index beyond 64 bits", R"({"created_at": 9223372036854775808})"},
      {"number mnemonic", R"({"master_mnemonic": 5})"},
      {"string boolean", R"({"tpm_enabled": "true"})"},
      {"object keys", R"({"tpm_keys": {}})"},
      {"number key entry", R"({"tpm_keys": [1]})"},
      {"bad base64 pepper", R"({"pepper": "AAE"})"},
      {"bad base64 alphabet", R"({"tpm_keys": [{"iv": "AA-_"}]})"},
      {"numeric blob", R"({"tpm_keys": [{"public_blob": 12}]})"},
      {"not UTF-8", std::string("{\"master_mnemonic\": \"a\xff\xfe\"}")},
      {"overlong UTF-8", std::string("{\"master_mnemonic\": \"\xc0\xaf\"}")},
      {"deep nesting", std::string(100000, '[')},
  };
  for (const auto& c : cases) {
    auto d = DecodeBootstrap(c.text);
    EXPECT_FALSE(d.ok()) << c.what;
  }
}

TEST(BootstrapFile, StringValuesDecodeAsJsonDefinesThem) {
  const struct {
    const char* what;
    std::string literal;  // the JSON text of the mnemonic's value
    std::optional<std::string> want;
  } cases[] = {
      {"short escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"\\u escapes", R"("\u0041\u00e9\u20AC\u0000z")", std::string("A\xc3\xa9\xe2\x82\xac\0z", 8)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"UTF-8 as it is", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"brackets inside", R"("{[:,]}\"")", "{[:,]}\""},
      {"empty", R"("")", ""},
      {"lone high surrogate", R"("\ud83d")", std::nullopt},
      {"high surrogate then letter", R"("\ud83dx")", std::nullopt},
      {"lone low surrogate", R"("\ude00")", std::nullopt},
      {"unknown escape", R"("\x41")", std::nullopt},
      {"short \\u escape", R"("\u12")", std::nullopt},
      {"raw control character", "\"a\tb\"", std::nullopt},
      {"backslash at the end", "\"ab\\", std::nullopt},
      {"unterminated", "\"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = DecodeBootstrap(R"({"extra": {"a": ["x", {"b": "y"}]}, "master_mnemonic": )" +
                             c.literal + "}");
    ASSERT_EQ(d.ok(), c.want.has_value()) << (d.ok() ? "" : d.error().message());
    if (c.want) {
      EXPECT_EQ(d->MasterMnemonic.view(), *c.want);
    }
  }
  // Member names keep their escapes and their case rules.
  auto d =
      DecodeBootstrap(R"({"MASTER\u005fmnemonic": "w1", "tpm_keys": [{"key\u005Ftype": "k"}]})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->MasterMnemonic.view(), "w1");
  ASSERT_EQ(d->TPMKeys.size(), 1u);
  EXPECT_EQ(d->TPMKeys[0].KeyType, "k");
  // A string where a member name belongs is still an error.
  EXPECT_FALSE(DecodeBootstrap(R"({"master_mnemonic": "w1": "w2"})").ok());
  EXPECT_FALSE(DecodeBootstrap(R"({"a" "b"})").ok());
}

TEST(BootstrapFile, LaterDuplicateMemberWins) {
  auto d = DecodeBootstrap(R"({"user_index": 1, "USER_INDEX": 2})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->UserIndex, 2);
}

TEST(BootstrapFile, RefusesFilesOverOneMebibyte) {
  TempDir dir;
  // Valid JSON padded with white space, so only the size can refuse it.
  std::string big = "{\"server_index\": 1000}";
  big.append((1 << 20) - big.size() + 1, ' ');
  writeAll(dir / "big.json", big);
  auto d = ReadBootstrapFile(dir / "big.json");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("larger than"), std::string::npos) << d.error().message();

  big.pop_back();  // exactly 1 MiB is still accepted
  writeAll(dir / "edge.json", big);
  EXPECT_TRUE(ReadBootstrapFile(dir / "edge.json").ok());
}

// The record of a forward-secret login: one member added after all the file
// holds, which stays byte for byte; written once; read back; ignored when
// absent.
TEST(BootstrapFile, RecordsFreshKeysOnceAfterEverythingElse) {
  TempDir dir;
  const std::string plain = golden("bootstrap_plain.json");
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      // As the client writes it: the same as encoding with the member set.
      {plain, plain.substr(0, plain.size() - 2) + ",\n  \"fresh_keys\": 2\n}"},
      // Written by hand: its own layout stays.
      {"{\"server_index\": 1000, \"user_index\": 1, \"created_at\": 1}\n",
       "{\"server_index\": 1000, \"user_index\": 1, \"created_at\": 1,\n  \"fresh_keys\": 2\n}\n"},
      {"{ }", "{\n  \"fresh_keys\": 2\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string path = dir / "client.json";
    writeAll(path, c.before);
    auto before = ReadBootstrapFile(path);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->FreshKeys, 0);
    auto written = RecordFreshKeys(path, 2);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_TRUE(*written);
    EXPECT_EQ(readAll(path), c.after);
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    auto again = RecordFreshKeys(path, 2);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino) << "rewritten although already recorded";
    auto after = ReadBootstrapFile(path);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->FreshKeys, 2);
    EXPECT_EQ(after->ServerIndex, before->ServerIndex);
    EXPECT_EQ(after->CreatedAt, before->CreatedAt);
    EXPECT_EQ(after->MasterMnemonic, before->MasterMnemonic);
  }

  BootstrapData d;
  d.ServerIndex = 1000;
  d.UserIndex = 1;
  d.MasterMnemonic = "abandon ability able about above absent absorb abstract absurd";
  d.CreatedAt = 1765843200;
  d.FreshKeys = 2;
  EXPECT_EQ(std::string(EncodeBootstrap(d).view()), cases[0].after);
  EXPECT_FALSE(RecordFreshKeys(dir / "absent.json", 2).ok());
}

TEST(BootstrapFile, ReadFailuresAreErrors) {
  TempDir dir;
  EXPECT_FALSE(ReadBootstrapFile(dir / "absent.json").ok());
  EXPECT_FALSE(ReadBootstrapFile(dir.path()).ok());  // a directory
}

TEST(PrivateFiles, CleansPathsLexically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},       {"a//b/./c/", "a/b/c"}, {"a/../..", ".."},
      {"/../a", "/a"}, {"./x/../y", "y"},      {"//", "/"},
      {"a/b/..", "a"}, {"../../a", "../../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(joinPath("", "client_0001000_001.json"), "client_0001000_001.json");
  EXPECT_EQ(joinPath("cfg//dir/", "f"), "cfg/dir/f");
}

TEST(PrivateFiles, CreatesPrivateDirectoriesWithParents) {
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(makePrivateDirs(deep).ok());
  ASSERT_TRUE(makePrivateDirs(deep).ok());  // existing is fine
  for (const std::string& p : {dir / "a", dir / "a/b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  writeAll(dir / "file", "x");
  EXPECT_FALSE(makePrivateDirs(dir / "file").ok());
  EXPECT_FALSE(makePrivateDirs(dir / "file/sub").ok());
}

TEST(PrivateFiles, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "f.json";
  writeAll(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0644);
  const std::string fresh = "new";
  ASSERT_TRUE(writePrivateFileAtomic(path, asBytes(fresh)).ok());
  EXPECT_EQ(readAll(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(PrivateFiles, FailedWriteKeepsTheOldFileWhole) {
  // A file-size limit makes the write fail part-way, as a full disk would.
  TempDir dir;
  const std::string path = dir / "f.json";
  writeAll(path, "precious");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100000, 'x');
  const auto st = writePrivateFileAtomic(path, asBytes(big));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(readAll(path), "precious");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // the temporary file was removed
}

TEST(PrivateFiles, ExclusiveWriteCreatesPrivatelyAndNeverReplaces) {
  TempDir dir;
  const std::string path = dir / "new.json";
  const mode_t mask = ::umask(0);  // a permissive mask must not widen the file
  const Status written = writePrivateFileExclusive(path, asBytes(std::string_view("content")));
  ::umask(mask);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(readAll(path), "content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file, and a symbolic link whose target does not exist: both
  // count as taken, and nothing is written through them.
  const std::string link = dir / "link.json";
  ASSERT_EQ(::symlink((dir / "target.json").c_str(), link.c_str()), 0);
  for (const std::string& taken : {path, link}) {
    SCOPED_TRACE(taken);
    const Status again = writePrivateFileExclusive(taken, asBytes(std::string_view("other")));
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("create " + taken + ": file exists"), std::string::npos)
        << again.error().message();
  }
  EXPECT_EQ(readAll(path), "content");
  EXPECT_FALSE(std::filesystem::exists(dir / "target.json"));
}

TEST(PrivateFiles, FailedExclusiveWriteLeavesNoFile) {
  TempDir dir;
  const std::string path = dir / "f.json";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100000, 'x');
  const auto st = writePrivateFileExclusive(path, asBytes(big));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace murl::custody
