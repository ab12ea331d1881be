// setupTPM against a software TPM: the record changes only when the seal
// succeeded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/client.h"
#include "custody/tpm.h"
#include "custody/tpm_swtpm.h"

namespace murl::client {
namespace {

using murl::testing::findProgram;
using murl::testing::Swtpm;

const char* const kMnemonic = "squirrel weapon repeat stage raise absorb praise tunnel atom";

custody::BootstrapData firstRunRecord() {
  custody::BootstrapData d;
  d.ServerIndex = 1000;
  d.UserIndex = 1;
  d.MasterMnemonic = kMnemonic;
  d.CreatedAt = 1;
  // An entry of another kind already present: the new one goes after it.
  custody::TPMKey other;
  other.KeyType = "other";
  d.TPMKeys.push_back(other);
  return d;
}

void expectUntouched(const custody::BootstrapData& d) {
  EXPECT_EQ(d.MasterMnemonic, kMnemonic);
  EXPECT_FALSE(d.TPMEnabled);
  ASSERT_EQ(d.TPMKeys.size(), 1u);
  EXPECT_EQ(d.TPMKeys[0].KeyType, "other");
}

TEST(SetupTPM, WithoutTpmReportsNotAvailable) {
  MURLClient client(ClientConfig{}, 1000, 1);
  client.mnemonic = kMnemonic;
  custody::BootstrapData d = firstRunRecord();
  auto st = client.setupTPM(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "TPM not available");
  expectUntouched(d);
}

class SetupTPMOnSwtpm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Swtpm::installed()) GTEST_SKIP() << "swtpm is not installed (Debian package swtpm)";
    if (findProgram("tpm2_changeauth").empty()) {
      GTEST_SKIP() << "tpm2-tools are not installed (Debian package tpm2-tools)";
    }
    ASSERT_TRUE(m_swtpm.start()) << m_swtpm.error();
    ::setenv(custody::kTpmTctiEnv, m_swtpm.tcti().c_str(), 1);
    auto device = custody::InitTPM(custody::clientTPMConfig());
    ::unsetenv(custody::kTpmTctiEnv);
    ASSERT_TRUE(device) << device.error().message();
    ASSERT_NE(*device, nullptr);
    m_client.tpmAvailable = true;
    m_client.tpmDevice = std::move(*device);
    m_client.mnemonic = kMnemonic;
  }

  Swtpm m_swtpm;
  MURLClient m_client{ClientConfig{}, 1000, 1};
};

TEST_F(SetupTPMOnSwtpm, SealsTheMnemonicIntoTheRecord) {
  custody::BootstrapData d = firstRunRecord();
  ::testing::internal::CaptureStdout();
  auto st = m_client.setupTPM(d);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.rfind("\n🔐 Sealing master mnemonic to TPM...\n", 0), 0u) << out;
  EXPECT_NE(out.find("✅ Master mnemonic sealed to TPM\n   TPM key stored in bootstrap file\n"),
            std::string::npos)
      << out;

  EXPECT_TRUE(d.TPMEnabled);
  EXPECT_TRUE(d.MasterMnemonic.empty());
  ASSERT_EQ(d.TPMKeys.size(), 2u);
  const custody::TPMKey& key = d.TPMKeys.back();
  EXPECT_EQ(key.KeyType, "master_mnemonic");
  for (const auto* field :
       {&key.EncryptedBlob, &key.IV, &key.WrappedKey, &key.PublicBlob, &key.PCRHash}) {
    ASSERT_TRUE(field->has_value());
    EXPECT_FALSE((*field)->empty());
  }
  // What the loader does on the next run.
  ::testing::internal::CaptureStdout();
  auto plain = custody::UnsealKey(*m_client.tpmDevice, custody::clientTPMConfig(), key);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kMnemonic);
}

TEST_F(SetupTPMOnSwtpm, FailedSealLeavesTheRecordAlone) {
  m_client.tpmDevice.reset();  // swtpm serves one connection at a time
  auto auth = m_swtpm.tool({"tpm2_changeauth", "-c", "owner", "throwaway-owner-pass"});
  ASSERT_EQ(auth.status, 0) << auth.output;
  ::setenv(custody::kTpmTctiEnv, m_swtpm.tcti().c_str(), 1);
  auto device = custody::InitTPM(custody::clientTPMConfig());
  ::unsetenv(custody::kTpmTctiEnv);
  ASSERT_TRUE(device && *device);
  m_client.tpmDevice = std::move(*device);

  custody::BootstrapData d = firstRunRecord();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto st = m_client.setupTPM(d);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("TPM seal failed: failed to create SRK: ", 0), 0u)
      << st.error().message();
  expectUntouched(d);
}

}  // namespace
}  // namespace murl::client
