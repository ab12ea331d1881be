// murl itself against the reference server with post-quantum connection
// keys (version 3): each -pqc value in the legacy stream form and two padded
// ones, the bootstrap file's record of the first such login, and the refusal,
// with exit status 1, of a server that stops offering them.
#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace murl::faults {
namespace {

struct Server {
  testsupport::ReferenceServer process;
  bool ok = false;
  Server(const fs::path& dir, const std::vector<std::string>& extra) {
    fs::create_directories(dir);
    const fs::path mnemonic = dir / "mnemonic";
    { std::ofstream(mnemonic) << kStoredMnemonic; }
    fs::permissions(mnemonic, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> args{"--server-idx=1000", "--users=1", "--no-knock", "--shell=/bin/sh",
                                  "--mnemonic-file=" + mnemonic.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ok = process.start(dir, kLoginPassword, args, kRunPatience);
  }
};

bool murlBuilt() {
  return ::access(MURL_BIN_DIR "/murl", X_OK) == 0 &&
         ::access(MURL_BIN_DIR "/murl-server", X_OK) == 0;
}

constexpr std::string_view kHybridLine =
    "✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)\r\n"
    "✓ Post-quantum keys in use (X25519 + ML-KEM-768)\r\n";
constexpr std::string_view kPqOnlyLine =
    "✓ Encrypted session established (mode: MURL/2.0-PQ-ONLY)\r\n"
    "✓ Post-quantum keys in use (ML-KEM-768)\r\n";

TEST(ConnKeyV3EndToEnd, EachPqcValueInEachPaddingForm) {
  if (!murlBuilt()) GTEST_SKIP() << "murl or murl-server has not been built";
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  writeStoredBootstrap(dir.path);
  const fs::path file = dir.path / "cfg" / "client_0001000_001.json";
  const std::string original = readFile(file);
  Server server(dir.path / "server", {});
  ASSERT_TRUE(server.ok) << server.process.log();

  int sessions = 0;
  for (const char* pqc : {"auto", "hybrid", "pq-only"}) {
    for (const char* padding : {"0", "64", "4096"}) {
      SCOPED_TRACE(std::string(pqc) + ", padding " + padding);
      Outcome run = runMurl(dir.path, server.process.shell, {"-pqc", pqc, "-padding", padding});
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find(std::string(pqc) == "pq-only" ? kPqOnlyLine : kHybridLine),
                std::string::npos)
          << run.output;
      EXPECT_EQ(run.output.find("Forward-secret keys in use"), std::string::npos);
      EXPECT_EQ(readFile(file),
                original.substr(0, original.size() - 1) + ",\n  \"fresh_keys\": 3\n}")
          << "the member only, after everything the file held";
      ++sessions;
    }
  }
  const std::string log = server.process.log();
  size_t keyed = 0;
  for (size_t at = log.find("keyed with post-quantum keys"); at != std::string::npos;
       at = log.find("keyed with post-quantum keys", at + 1)) {
    ++keyed;
  }
  EXPECT_EQ(keyed, static_cast<size_t>(sessions)) << log;
}

TEST(ConnKeyV3EndToEnd, PinnedAndADowngradeIsRefused) {
  if (!murlBuilt()) GTEST_SKIP() << "murl or murl-server has not been built";
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  writeStoredBootstrap(dir.path);
  const fs::path file = dir.path / "cfg" / "client_0001000_001.json";
  const std::string original = readFile(file);
  {
    Server server(dir.path / "pq", {});
    ASSERT_TRUE(server.ok) << server.process.log();
    Outcome first = runMurl(dir.path, server.process.shell, {});
    ASSERT_EQ(first.status, 0) << first.output;
  }
  const std::string recorded = readFile(file);
  ASSERT_EQ(recorded, original.substr(0, original.size() - 1) + ",\n  \"fresh_keys\": 3\n}");

  // The same server without version 3: still forward-secret keys, but a
  // recorded version-3 login makes the missing offer a downgrade.
  Server classic(dir.path / "classic", {"--no-pq"});
  ASSERT_TRUE(classic.ok) << classic.process.log();
  Outcome refused = runMurl(dir.path, classic.process.shell, {});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("❌ Error: the server no longer offers post-quantum keys, though "
                                "it did before: refusing a possible downgrade (use "
                                "-fresh-keys=any to connect anyway)"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Sending credentials"), std::string::npos);

  Outcome any = runMurl(dir.path, classic.process.shell, {"-fresh-keys=any"});
  EXPECT_EQ(any.status, 0) << any.output;
  EXPECT_NE(any.output.find("✓ Forward-secret keys in use"), std::string::npos) << any.output;
  EXPECT_EQ(readFile(file), recorded) << "the record stays";

  // -pqc hybrid and pq-only refuse such a server on first contact too.
  testsupport::TempDir fresh;
  writeStoredBootstrap(fresh.path);
  for (const char* pqc : {"hybrid", "pq-only"}) {
    Outcome required = runMurl(fresh.path, classic.process.shell, {"-pqc", pqc});
    EXPECT_EQ(required.status, 1) << required.output;
    EXPECT_NE(required.output.find("❌ Error: the server does not offer post-quantum keys (-pqc " +
                                   std::string(pqc) + ")"),
              std::string::npos)
        << required.output;
  }
  // A client that does not ask (the default, first contact) takes version 2.
  Outcome base = runMurl(fresh.path, classic.process.shell, {});
  EXPECT_EQ(base.status, 0) << base.output;
  EXPECT_NE(base.output.find("✓ Forward-secret keys in use"), std::string::npos) << base.output;
}

}  // namespace
}  // namespace murl::faults
