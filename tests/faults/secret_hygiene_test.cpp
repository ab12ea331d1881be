// A whole first run with a known master secret and passphrase, knock
// included, against the reference server: no secret may show in anything
// the client printed, in the files it wrote, in its command line while it
// runs, or in the server's log. Shamir sharing is accepted, so the
// bootstrap file keeps no mnemonic and no file may hold it; a second run
// takes the mnemonic from the share files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstring>
#include <sstream>

#include "channel/connkey.h"
#include "channel/handshake.h"
#include "crypto/crypto.h"
#include "custody/bootstrap_file.h"
#include "custody/private_files.h"
#include "custody/shamir.h"
#include "derive/credentials.h"
#include "derive/mnemonic.h"
#include "derive/text.h"
#include "faults/fault_support.h"
#include "support/relay.h"

namespace murl::faults {
namespace {

constexpr const char* kSecret = "hygiene master secret 0815";
constexpr const char* kPassphrase = "hygiene-passphrase-4711";
constexpr auto kPatience = 120s;  // several 256 MiB and 64 MiB derivations

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SecretHygiene, NoSecretInOutputFilesCommandLineOrServerLog) {
  if (::access(MURL_BIN_DIR "/murl", X_OK) != 0 ||
      ::access(MURL_BIN_DIR "/murl-server", X_OK) != 0) {
    GTEST_SKIP() << "murl or murl-server has not been built";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path serverDir = dir.path / "server", clientDir = dir.path / "client";
  fs::create_directories(serverDir);
  fs::create_directories(clientDir);
  const fs::path secret = serverDir / "server-secret", phrase = serverDir / "server-passphrase";
  { std::ofstream(secret) << kSecret; }
  { std::ofstream(phrase) << kPassphrase; }
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(phrase, fs::perms::owner_read | fs::perms::owner_write);
  testsupport::ReferenceServer server;
  ASSERT_TRUE(
      server.start(serverDir, kLoginPassword,
                   {"--server-idx=1234", "--users=1", "--shell=/bin/sh",
                    "--secret-file=" + secret.string(), "--passphrase-file=" + phrase.string()},
                   kPatience))
      << server.log();

  PtyRun run(clientDir, {"-server-idx", "1234", "-config-dir", "cfg", "-server", server.knock,
                         "-ssh", server.shell, "-secret", kSecret, "-passphrase", kPassphrase});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitFor("Split master secret into shares? (yes/no): ", kPatience))
      << run.output();
  run.type("yes\r");
  ASSERT_TRUE(run.waitFor("Enter number of shares needed", 10s)) << run.output();
  run.type("\r");
  ASSERT_TRUE(run.waitFor("Enter total number of shares", 10s)) << run.output();
  run.type("\r");
  ASSERT_TRUE(run.waitFor("✓ Shell initialization signal received", kPatience)) << run.output();
  EXPECT_NE(run.output().find("✓ Post-quantum keys in use (X25519 + ML-KEM-768)"),
            std::string::npos);

  // The option values were wiped from the process's argument area.
  const std::string cmdline = readFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("-secret"), std::string::npos) << "not the client's command line";
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
  EXPECT_EQ(cmdline.find(kPassphrase), std::string::npos);

  run.type("echo HYGIENE-$((6*7))\r");
  ASSERT_TRUE(run.waitFor("HYGIENE-42", 30s)) << run.output();
  run.type("\x04");
  ASSERT_TRUE(run.waitFor("Session terminated cleanly", 30s)) << run.output();
  ASSERT_EQ(run.waitExit(30s), 0) << run.output();

  // The share path: a second run rebuilds the mnemonic from the share files.
  PtyRun again(clientDir, {"-server-idx", "1234", "-config-dir", "cfg", "-server", server.knock,
                           "-ssh", server.shell});
  ASSERT_GT(again.pid(), 0);
  ASSERT_TRUE(again.waitFor("Successfully reconstructed master mnemonic", kPatience))
      << again.output();
  ASSERT_TRUE(again.waitFor("✓ Shell initialization signal received", kPatience)) << again.output();
  // Typed only once the shell answers: a Ctrl-D that reaches the terminal
  // before the session makes it raw is taken by the line discipline.
  again.type("echo AGAIN-$((6*7))\r");
  ASSERT_TRUE(again.waitFor("AGAIN-42", 30s)) << again.output();
  again.type("\x04");
  ASSERT_TRUE(again.waitFor("Session terminated cleanly", 30s)) << again.output();
  ASSERT_EQ(again.waitExit(30s), 0) << again.output();

  // What a peer or a thief would look for, computed here independently.
  auto mnemonic = derive::DeriveBaseIdentityMnemonic(kSecret, kPassphrase);
  ASSERT_TRUE(mnemonic.ok());
  const auto words = derive::splitWords(mnemonic->view());
  auto knockWords = derive::deriveKnockWords(words, 1234, 1);
  auto pepper = derive::derivePepper(words, 1234);
  auto keys = derive::deriveSessionKeys(words, 1234, 1);
  ASSERT_TRUE(knockWords.ok() && pepper.ok() && keys.ok());
  std::string knockJoined;
  for (const auto& w : *knockWords) {
    if (!knockJoined.empty()) knockJoined += ' ';
    knockJoined += w.view();
  }

  std::vector<std::pair<std::string, std::string>> secrets = {
      {"master secret", kSecret},
      {"passphrase", kPassphrase},
      {"login password", kLoginPassword},
      {"mnemonic", std::string(mnemonic->view())},
      {"first mnemonic words", std::string(words[0].view()) + " " + std::string(words[1].view()) +
                                   " " + std::string(words[2].view())},
      {"knock words", knockJoined},
      {"pepper", crypto::hexLower(*pepper)},
      {"client-to-server key", crypto::hexLower(keys->clientToServer)},
      {"server-to-client key", crypto::hexLower(keys->serverToClient)},
  };
  for (const char* hexName : {"pepper", "client-to-server key", "server-to-client key"}) {
    for (const auto& [name, value] : std::vector(secrets)) {
      if (name == hexName) secrets.emplace_back(name + " (upper-case hex)", upper(value));
    }
  }

  std::vector<std::pair<std::string, std::string>> places = {
      {"terminal output", run.output()},
      {"terminal output of the run from the shares", again.output()},
      {"server log", server.log()},
  };
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(clientDir)) {
    if (!entry.is_regular_file()) continue;
    places.emplace_back(entry.path().string(), readFile(entry.path()));
    ++files;
  }
  ASSERT_GE(files, 2u) << "expected the bootstrap file and the share files";
  EXPECT_TRUE(fs::exists(clientDir / "cfg" / "client_0001234_001.json"));

  for (const auto& [where, text] : places) {
    for (const auto& [what, value] : secrets) {
      EXPECT_EQ(text.find(value), std::string::npos) << what << " found in " << where;
    }
  }
}

// The secrets of a forward-secret key exchange: the client's ephemeral
// private key (version 2: a fixed one here, so the test knows it), the X25519
// result or the combined post-quantum secret, and the connection keys never
// show in the client's output, the server's log, or on the wire in either
// direction, raw or as hex.
class SecretHygieneExchange : public ::testing::TestWithParam<int> {};

TEST_P(SecretHygieneExchange, NoSecretOfTheKeyExchangeLeaves) {
  if (::access(MURL_BIN_DIR "/murl-server", X_OK) != 0) {
    GTEST_SKIP() << "murl-server has not been built";
  }
  const int version = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path mnemonicFile = dir.path / "mnemonic";
  { std::ofstream(mnemonicFile) << kStoredMnemonic; }
  fs::permissions(mnemonicFile, fs::perms::owner_read | fs::perms::owner_write);
  testsupport::ReferenceServer server;
  ASSERT_TRUE(server.start(dir.path, kLoginPassword,
                           {"--server-idx=1000", "--users=1", "--no-knock", "--shell=/bin/sh",
                            "--mnemonic-file=" + mnemonicFile.string()},
                           kPatience))
      << server.log();
  auto words = derive::splitWords(kStoredMnemonic);
  auto username = derive::deriveUsername(words, kUserIndex);
  ASSERT_TRUE(username.ok());

  SecretBytes ephemeral(32);
  for (size_t i = 0; i < ephemeral.size(); ++i) ephemeral[i] = static_cast<uint8_t>(0xC0 ^ i);
  SecretBytes shared, c2s, s2c;
  std::unique_ptr<EncryptedSession> session;
  channel::testing::Captured out;
  testsupport::Relay relay(server.shell);
  auto conn = Conn::dial(relay.address(), 5s);
  ASSERT_TRUE(conn.ok());
  channel::LineReader reader(**conn);
  channel::HandshakeConfig cfg;
  cfg.username = *username;
  cfg.password = asBytes(kLoginPassword);
  cfg.protocolMode = "MURL/2.0-PQ-HYBRID";
  cfg.ephemeralKeyPair = [&] { return crypto::x25519FromPrivate(ephemeral); };
  cfg.maxConnKeyVersion = version;
  auto result = channel::performHandshake(
      **conn, reader, cfg,
      channel::KeyedSessionFactory(
          [&](const channel::ConnKeyAgreement* agreement) -> Result<EncryptedSession*> {
            if (agreement == nullptr || agreement->version != version) {
              return Error("not the version asked for");
            }
            shared = agreement->shared;
            auto keys = channel::deriveConnectionKeys(storedKeys().clientToServer,
                                                      storedKeys().serverToClient, *agreement);
            if (!keys) return keys.error();
            c2s = keys->clientToServer;
            s2c = keys->serverToClient;
            auto s = EncryptedSession::create(c2s, s2c, channel::Role::Client);
            if (!s) return s.error();
            session = std::move(*s);
            return session.get();
          }),
      out.file());
  ASSERT_TRUE(result.ok()) << result.error().message() << "\n" << server.log();
  ASSERT_TRUE(session->WriteStream(**conn, asBytes("exit\n")).ok());
  std::vector<uint8_t> buf(4096);
  (*conn)->setReadDeadline(std::chrono::steady_clock::now() + 30s);
  while (session->ReadStream(**conn, buf)) {
  }
  (*conn)->close();
  ASSERT_TRUE(eventually([&] { return relay.clientDone(); }, 30s));

  const auto raw = [](const SecretBytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& [name, value] : std::vector<std::pair<std::string, const SecretBytes*>>{
           {"ephemeral private key", &ephemeral},
           {"shared secret of the exchange", &shared},
           {"connection client-to-server key", &c2s},
           {"connection server-to-client key", &s2c},
           {"session client-to-server key", &storedKeys().clientToServer},
           {"session server-to-client key", &storedKeys().serverToClient}}) {
    ASSERT_EQ(value->size(), 32u) << name;
    secrets.emplace_back(name, raw(*value));
    secrets.emplace_back(name + " (hex)", crypto::hexLower(*value));
    secrets.emplace_back(name + " (upper-case hex)", upper(crypto::hexLower(*value)));
  }
  const std::vector<std::pair<std::string, std::string>> places = {
      {"client output", out.text()},
      {"server log", server.log()},
      {"client-to-server bytes", relay.clientBytes()},
      {"server-to-client bytes", relay.serverBytes()},
  };
  for (const auto& [where, text] : places) {
    for (const auto& [what, value] : secrets) {
      EXPECT_EQ(text.find(value), std::string::npos) << what << " found in " << where;
    }
  }
  EXPECT_NE(
      out.text().find(version == 3 ? "✓ Post-quantum keys in use" : "✓ Forward-secret keys in use"),
      std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Versions, SecretHygieneExchange, ::testing::Values(2, 3),
                         [](const auto& p) { return "V" + std::to_string(p.param); });

// --- copies left in freed memory ----------------------------------------------
//
// The code paths that read a secret from disk or normalise it, run in this
// process; afterwards no 16-byte window of the secret may be found in the
// heap or in any other anonymous memory, where freed buffers end up with
// their content intact (the allocator overwrites only the first bytes of a
// freed block). Every buffer the test itself fills with a secret wipes
// itself; the needles live in read-only data and the scan buffer on the
// stack, neither of which is scanned.

constexpr size_t kWindow = 16;

// Where `needle` (some window of it) still shows in writable anonymous
// memory: "" when nowhere. Read through /proc/self/mem, which reports a
// range that went away meanwhile as an error instead of faulting.
std::string findCopy(std::string_view needle) {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, path;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, path);
      if (perms.compare(0, 2, "rw") != 0 || (!path.empty() && path != "[heap]")) continue;
      const size_t dash = range.find('-');
      const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
      const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
      if (hi - lo <= (size_t{1} << 30)) ranges.emplace_back(lo, hi);
    }
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return "cannot open /proc/self/mem";
  std::array<char, 1 << 16> chunk;
  std::string found;
  for (const auto& [lo, hi] : ranges) {
    // Chunks overlap by a window, so a copy across a boundary is seen.
    for (uintptr_t at = lo; at < hi && found.empty(); at += chunk.size() - kWindow) {
      const size_t want = std::min<size_t>(chunk.size(), hi - at);
      const ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      for (size_t w = 0; w + kWindow <= needle.size() && found.empty(); ++w) {
        if (::memmem(chunk.data(), static_cast<size_t>(n), needle.data() + w, kWindow)) {
          found = format("bytes %zu to %zu near address 0x%lx", w, w + kWindow,
                         static_cast<unsigned long>(at));
        }
      }
    }
  }
  secureWipe(chunk.data(), chunk.size());
  ::close(mem);
  return found;
}

class FreedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed blocks in quarantine and map terabytes of
    // shadow memory: the scan would be slow and find their bookkeeping.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  }
};

TEST_F(FreedMemory, BootstrapFileLeavesNoCopyOfTheMnemonic) {
  // Each case its own text, so one leak cannot show up in another case.
  const struct {
    const char* what;
    const char* secret;
    const char* before;
    const char* after;
  } cases[] = {
      {"a valid file", "valid-file elbow garage kettle lumber mosquito nephew orbit pulse", "",
       "\", \"created_at\": 1}"},
      {"a member after the mnemonic", "trailing-member acoustic bamboo cradle dinosaur eagle",
       "\"server_index\": 1000, ", "\", \"extra_member_name\": [1, 2, 3]}"},
      {"a file cut off after the mnemonic", "cut-off-file velvet walnut yellow zebra anchor",
       "\"server_index\": 1000, ", "\", \"created_at\": [1, "},
      {"a syntax error after the mnemonic", "syntax-error ribbon saddle tornado umbrella", "",
       "\" \"created_at\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SecretString text("{");
      text += c.before;
      text += "\"master_mnemonic\": \"";
      text += c.secret;
      text += c.after;
      auto decoded = custody::DecodeBootstrap(text.view());
      if (decoded) {
        EXPECT_EQ(decoded->MasterMnemonic.view(), c.secret);
      }
    }
    EXPECT_EQ(findCopy(c.secret), "");
  }
}

TEST_F(FreedMemory, ShareRebuildLeavesNoCopyOfSharesOrMnemonic) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  constexpr const char* kShared = "share-path canyon dolphin falcon glacier harbor island jungle";
  const auto manager = custody::Manager::NewManager(dir.path.string(), 1000);
  ASSERT_TRUE(manager.SplitString(kShared).ok());
  // The share texts as needles, copied to the stack, which is not scanned.
  std::array<std::array<char, 256>, 9> shares{};
  std::array<size_t, 9> sizes{};
  const auto files = manager.ShareFiles();
  ASSERT_EQ(files.size(), shares.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto text = custody::readFileBounded(files[i], 4096);
    ASSERT_TRUE(text.ok());
    ASSERT_LE(text->size(), shares[i].size());
    sizes[i] = text->size();
    std::memcpy(shares[i].data(), text->data(), sizes[i]);
  }
  {
    auto rebuilt = manager.CombineString();
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
    EXPECT_EQ(rebuilt->view(), kShared);
  }
  EXPECT_EQ(findCopy(kShared), "") << "the mnemonic";
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(findCopy({shares[i].data(), sizes[i]}), "") << "share " << i + 1;
  }
  for (auto& share : shares) secureWipe(share.data(), share.size());
}

TEST_F(FreedMemory, NormalisationLeavesNoCopyOfItsInput) {
  // Long enough that the normaliser's work buffer (four bytes a character)
  // is far larger than the result it keeps.
  constexpr const char* kTyped =
      "normalised Qz7kXw93 master secret typed at the prompt, Jv2mLp48 Rt6nBc15 "
      "and so on until it is long enough: Hd9sFg27";
  {
    auto normal = derive::normalizeNFKD(kTyped);
    ASSERT_TRUE(normal.ok());
    EXPECT_EQ(normal->view(), kTyped);
  }
  EXPECT_EQ(findCopy(kTyped), "") << "as UTF-8";
  // The same text as UTF-32 little-endian, the form the normaliser works in.
  std::array<char, 1024> wide{};
  const size_t n = std::strlen(kTyped) * 4;
  ASSERT_LE(n, wide.size());
  for (size_t i = 0; kTyped[i] != '\0'; ++i) wide[4 * i] = kTyped[i];
  EXPECT_EQ(findCopy({wide.data(), n}), "") << "as UTF-32";
}

// Secret buffers are locked against swapping where the limit allows it.
TEST(SecretHygiene, SecretBuffersAreLockedInMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes intercept mlock and lock nothing.
  GTEST_SKIP() << "mlock is a no-op under the sanitizers";
#endif
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)) {
    GTEST_SKIP() << "RLIMIT_MEMLOCK too low to lock anything";
  }
  auto lockedKiB = [] {
    const std::string status = readFile("/proc/self/status");
    const size_t at = status.find("VmLck:");
    return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
  };
  const long before = lockedKiB();
  ASSERT_GE(before, 0);
  {
    SecretBytes big(256 * 1024, 0x5a);
    EXPECT_GE(lockedKiB(), before + 256);
  }
  EXPECT_LT(lockedKiB(), before + 256);
}

}  // namespace
}  // namespace murl::faults
