// murl itself against a reference server with forward-secret keys (and
// without the post-quantum version 3, as servers before it): the
// line it shows, the one member it adds to the bootstrap file after the first
// such login (and never again), and its refusal, with exit status 1, of a
// server that stops offering them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "faults/fault_support.h"

namespace murl::faults {
namespace {

struct Server {
  testsupport::ReferenceServer process;
  bool ok = false;
  Server(const fs::path& dir, const std::string& policy,
         const std::vector<std::string>& extra = {}) {
    fs::create_directories(dir);
    const fs::path mnemonic = dir / "mnemonic";
    { std::ofstream(mnemonic) << kStoredMnemonic; }
    fs::permissions(mnemonic, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args{"--server-idx=1000",
                                  "--users=1",
                                  "--no-knock",
                                  "--shell=/bin/sh",
                                  "--mnemonic-file=" + mnemonic.string(),
                                  "--connkey=" + policy};
    args.insert(args.end(), extra.begin(), extra.end());
    ok = process.start(dir, kLoginPassword, args, kRunPatience);
  }
};

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ConnKeyV2EndToEnd, RecordedOnceAndADowngradeIsRefused) {
  if (::access(MURL_BIN_DIR "/murl", X_OK) != 0 ||
      ::access(MURL_BIN_DIR "/murl-server", X_OK) != 0) {
    GTEST_SKIP() << "murl or murl-server has not been built";
  }
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  writeStoredBootstrap(dir.path);
  const fs::path file = dir.path / "cfg" / "client_0001000_001.json";
  const std::string original = readFile(file);

  {
    Server server(dir.path / "default", "require", {"--no-pq"});
    ASSERT_TRUE(server.ok) << server.process.log();
    // Legacy stream first, then padded: the line shows both times, and the
    // file gains its member after the first login only.
    for (const char* padding : {"0", "256"}) {
      SCOPED_TRACE(std::string("padding ") + padding);
      const ino_t before = inodeOf(file);
      Outcome run = runMurl(dir.path, server.process.shell, {"-padding", padding});
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find("✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)\r\n"
                                "✓ Forward-secret keys in use\r\n"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(run.output.find("Per-connection keys"), std::string::npos);
      EXPECT_EQ(readFile(file),
                original.substr(0, original.size() - 1) + ",\n  \"fresh_keys\": 2\n}")
          << "the member only, after everything the file held";
      if (std::string(padding) != "0") {
        EXPECT_EQ(inodeOf(file), before) << "written again";
      }
    }
    EXPECT_NE(server.process.log().find("keyed with forward-secret keys"), std::string::npos);
  }
  const std::string recorded = readFile(file);

  Server off(dir.path / "off", "off");
  ASSERT_TRUE(off.ok) << off.process.log();
  Outcome refused = runMurl(dir.path, off.process.shell, {});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("❌ Error: the server no longer offers forward-secret keys, though "
                                "it did before: refusing a possible downgrade (use "
                                "-fresh-keys=any to connect anyway)"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Sending credentials"), std::string::npos);

  Outcome any = runMurl(dir.path, off.process.shell, {"-fresh-keys=any"});
  EXPECT_EQ(any.status, 0) << any.output;
  EXPECT_EQ(readFile(file), recorded) << "the record stays";

  // First contact with -fresh-keys=require: refused as well.
  testsupport::TempDir fresh;
  writeStoredBootstrap(fresh.path);
  Outcome required = runMurl(fresh.path, off.process.shell, {"-fresh-keys", "require"});
  EXPECT_EQ(required.status, 1) << required.output;
  EXPECT_NE(required.output.find(
                "❌ Error: the server does not offer forward-secret keys (-fresh-keys=require)"),
            std::string::npos)
      << required.output;

  Outcome bad = runMurl(fresh.path, off.process.shell, {"-fresh-keys=sometimes"});
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_NE(bad.output.find("-fresh-keys"), std::string::npos) << bad.output;
  EXPECT_NE(off.process.log().find("keyed with the session keys"), std::string::npos);
}

}  // namespace
}  // namespace murl::faults
