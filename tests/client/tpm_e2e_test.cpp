// The built client against a software TPM: a first run with -force-tpm seals
// the master mnemonic, a later run unseals it, and a damaged sealed entry
// leads back to the first-run setup. Every run ends after the bootstrap at
// the shell-server address, which has no port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "custody/tpm_swtpm.h"

namespace {

using murl::testing::CommandResult;
using murl::testing::findProgram;
using murl::testing::readFile;
using murl::testing::Swtpm;
using murl::testing::writeFile;

const std::string kMurl = std::string(MURL_BIN_DIR) + "/murl";

class TpmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Swtpm::installed()) GTEST_SKIP() << "swtpm is not installed (Debian package swtpm)";
    if (findProgram("tpm2_getcap").empty()) {
      GTEST_SKIP() << "tpm2-tools are not installed (Debian package tpm2-tools)";
    }
    ASSERT_EQ(::access(kMurl.c_str(), X_OK), 0) << kMurl << " is not built";
    ASSERT_TRUE(m_swtpm.start()) << m_swtpm.error();
    m_configDir = m_swtpm.dir() + "/config";
  }

  // One client run; the secret and passphrase are this test's throwaway data.
  CommandResult murl(bool withSecret, const std::string& input = {}) {
    std::vector<std::string> argv = {kMurl,        "-server-idx", "1000",      "-user-idx",
                                     "1",          "-config-dir", m_configDir, "-no-knock",
                                     "-force-tpm", "-ssh",        "127.0.0.1"};
    if (withSecret) {
      argv.insert(argv.end(), {"-secret", "tpm-e2e-throwaway", "-passphrase", "e2e-pass"});
    }
    return murl::testing::runCommand(
        argv,
        {"MURL_TPM_TCTI=" + m_swtpm.tcti(), "MURL_LOGIN_PASSWORD=murl-demo!", "TSS2_LOG=all+none"},
        input);
  }

  std::string bootstrapPath() const { return m_configDir + "/client_0001000_001.json"; }

  std::string transientHandles() {
    CommandResult r = m_swtpm.tool({"tpm2_getcap", "handles-transient"});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // The one sealed entry of a bootstrap file that holds no plain mnemonic.
  nlohmann::json sealedEntry() {
    const auto file = nlohmann::json::parse(readFile(bootstrapPath()), nullptr, false);
    EXPECT_TRUE(file.is_object());
    if (!file.is_object()) return {};
    EXPECT_FALSE(file.contains("master_mnemonic"));
    EXPECT_EQ(file.value("tpm_enabled", false), true);
    EXPECT_EQ(file["tpm_keys"].size(), 1u);
    return file["tpm_keys"][0];
  }

  Swtpm m_swtpm;
  std::string m_configDir;
};

std::vector<uint8_t> b64(const nlohmann::json& v) {
  auto d = murl::crypto::base64Decode(v.get<std::string>());
  EXPECT_TRUE(d);
  return d ? *d : std::vector<uint8_t>{};
}

std::string derivedUsername(const std::string& out) {
  std::smatch m;
  std::regex_search(out, m, std::regex("📝 Derived username from index 001: (\\S+)\\n"));
  return m.size() > 1 ? m[1].str() : "";
}

const char* const kEndOfRun = "❌ Error: error parsing SSH address '127.0.0.1': ";

TEST_F(TpmClientTest, FirstRunSealsAndNextRunUnseals) {
  const CommandResult first = murl(true);
  ASSERT_EQ(first.status, 1) << first.output;
  for (const char* line :
       {"✅ Hardware TPM 2.0 detected\n", "✅ TPM initialized successfully\n",
        "\n🔐 Force TPM mode - sealing master mnemonic to TPM...\n",
        "\n🔐 Sealing master mnemonic to TPM...\n", "✅ Master mnemonic sealed to TPM\n",
        "   TPM key stored in bootstrap file\n", kEndOfRun}) {
    EXPECT_NE(first.output.find(line), std::string::npos) << line << "\n" << first.output;
  }
  std::smatch size;
  ASSERT_TRUE(std::regex_search(
      first.output, size,
      std::regex("\\[TPM\\] [0-9/]{10} [0-9:]{8} sealing master_mnemonic key \\(size: (\\d+) "
                 "bytes\\)\\n")))
      << first.output;
  const size_t mnemonicSize = std::stoul(size[1].str());

  struct stat st {};
  ASSERT_EQ(::stat(bootstrapPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const nlohmann::json entry = sealedEntry();
  EXPECT_EQ(entry.value("key_type", ""), "master_mnemonic");
  EXPECT_EQ(b64(entry["encrypted_blob"]).size(), mnemonicSize + 16);
  EXPECT_EQ(b64(entry["iv"]).size(), 12u);
  EXPECT_EQ(b64(entry["pcr_hash"]).size(), 32u);
  const std::string username = derivedUsername(first.output);
  EXPECT_FALSE(username.empty()) << first.output;
  const std::string fileAfterFirst = readFile(bootstrapPath());

  // No secret this time: only the TPM can give the mnemonic back (standard
  // input is no terminal, so a first-run setup would fail its secret read).
  const CommandResult second = murl(false);
  ASSERT_EQ(second.status, 1) << second.output;
  for (const char* line :
       {"🔐 Unsealing master mnemonic from TPM...\n", "✅ Master mnemonic unsealed from TPM\n",
        "✅ Loaded existing bootstrap for index 0001000 user 001\n", kEndOfRun}) {
    EXPECT_NE(second.output.find(line), std::string::npos) << line << "\n" << second.output;
  }
  EXPECT_EQ(second.output.find("First time setup"), std::string::npos) << second.output;
  EXPECT_EQ(derivedUsername(second.output), username);
  EXPECT_EQ(readFile(bootstrapPath()), fileAfterFirst);

  EXPECT_EQ(transientHandles(), "");
}

TEST_F(TpmClientTest, DamagedSealedEntryLeadsToFirstRun) {
  struct Case {
    const char* name;
    const char* entry;
  };
  const Case cases[] = {
      {"public blob that is no TPMT_PUBLIC",
       R"({"encrypted_blob": "AAAA", "iv": "AAAAAAAAAAAAAAAA", "wrapped_key": "AAAA",
           "public_blob": "//8AAA==", "key_type": "master_mnemonic"})"},
      {"key type only", R"({"key_type": "master_mnemonic"})"},
  };
  std::filesystem::create_directories(m_configDir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(bootstrapPath(), std::string(R"({"server_index": 1000, "user_index": 1,)") +
                                   R"("created_at": 1, "tpm_enabled": true, "tpm_keys": [)" +
                                   c.entry + "]}");
    const CommandResult run = murl(true);
    ASSERT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("🔐 Unsealing master mnemonic from TPM...\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\n🔐 First time setup for server 0001000 user 001\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(kEndOfRun), std::string::npos) << run.output;
    // The new file holds a fresh, working seal.
    const nlohmann::json entry = sealedEntry();
    EXPECT_EQ(b64(entry["iv"]).size(), 12u);
    EXPECT_EQ(transientHandles(), "");
  }
}

// A TPM whose owner hierarchy has a password the client does not know
// refuses the seal: the first run offers Shamir sharing instead. Yes splits
// the mnemonic into share files and keeps it out of the bootstrap file; no
// keeps it there, in clear, and says so.
TEST_F(TpmClientTest, RefusedSealOffersSharingEitherWay) {
  struct Case {
    const char* answers;
    bool shared;
  };
  const Case cases[] = {{"yes\n\n\n", true}, {"no\n", false}};
  const CommandResult auth = m_swtpm.tool({"tpm2_changeauth", "-c", "owner", "throwaway-owner"});
  ASSERT_EQ(auth.status, 0) << auth.output;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    std::filesystem::remove_all(m_configDir);
    const CommandResult run = murl(true, c.answers);
    ASSERT_EQ(run.status, 1) << run.output;
    for (const char* line :
         {"⚠️  TPM seal failed: ", "failed to create SRK: ",
          "TPM seal failed. Use Shamir secret sharing instead? (yes/no): ", kEndOfRun}) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("✅ Master mnemonic sealed to TPM"), std::string::npos) << run.output;
    const auto file = nlohmann::json::parse(readFile(bootstrapPath()), nullptr, false);
    ASSERT_TRUE(file.is_object()) << run.output;
    EXPECT_FALSE(file.value("tpm_enabled", false));
    EXPECT_EQ(file.contains("master_mnemonic"), !c.shared) << file.dump();
    const bool warned = run.output.find("⚠️  The master mnemonic is stored in clear in " +
                                        bootstrapPath() + " (mode 0600)") != std::string::npos;
    EXPECT_EQ(warned, !c.shared) << run.output;
    const bool split =
        run.output.find("🔐 Master secret split into 9 Shamir shares:") != std::string::npos;
    EXPECT_EQ(split, c.shared) << run.output;
    size_t shares = 0;
    const std::filesystem::path shareDir = m_configDir + "/.bootstrap_0001000";
    if (std::filesystem::exists(shareDir)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(shareDir)) {
        shares += e.is_regular_file() ? 1 : 0;
      }
    }
    EXPECT_EQ(shares, c.shared ? 9u : 0u);
    EXPECT_EQ(transientHandles(), "");
  }
}

}  // namespace
