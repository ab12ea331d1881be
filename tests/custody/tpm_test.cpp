// Sealing and unsealing against a real software TPM (swtpm), cross-checked
// with tpm2-tools.
#include "custody/tpm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tss2/tss2_mu.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "custody/tpm_swtpm.h"

namespace murl::custody {
namespace {

using murl::testing::CommandResult;
using murl::testing::findProgram;
using murl::testing::Swtpm;

// Nine words, 60 bytes: the size of a typical master mnemonic.
const std::string kMnemonic = "squirrel weapon repeat stage raise absorb praise tunnel atom";

std::vector<uint8_t> toBytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> sha256Of(std::span<const uint8_t> data) {
  const auto d = crypto::sha256(data);
  return {d.begin(), d.end()};
}

// "[TPM] YYYY/MM/DD HH:MM:SS <message>" somewhere in the output.
bool hasTpmLine(const std::string& out, const std::string& message) {
  const std::regex re("(^|\\n)\\[TPM\\] \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                      std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      "\\n");
  return std::regex_search(out, re);
}

// "YYYY/MM/DD HH:MM:SS [TPM] <message>": the general logger's form.
bool hasGeneralLine(const std::string& err, const std::string& message) {
  const std::regex re("(^|\\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                      std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      "\\n");
  return std::regex_search(err, re);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

class TpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Swtpm::installed()) GTEST_SKIP() << "swtpm is not installed (Debian package swtpm)";
    if (findProgram("tpm2_getcap").empty()) {
      GTEST_SKIP() << "tpm2-tools are not installed (Debian package tpm2-tools)";
    }
    ASSERT_TRUE(m_swtpm.start()) << m_swtpm.error();
    m_env.emplace(kTpmTctiEnv, m_swtpm.tcti().c_str());
    open();
  }

  void TearDown() override {
    m_device.reset();
    m_env.reset();
    m_swtpm.stop();
  }

  void open() {
    auto d = InitTPM(clientTPMConfig());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_NE(*d, nullptr);
    m_device = std::move(*d);
  }

  // swtpm serves one connection at a time: tools run with ours closed.
  CommandResult tool(const std::vector<std::string>& argv) {
    m_device.reset();
    CommandResult r = m_swtpm.tool(argv);
    open();
    return r;
  }

  // Transient objects left in the TPM (empty when none).
  std::string transientObjects() {
    CommandResult objects = tool({"tpm2_getcap", "handles-transient"});
    EXPECT_EQ(objects.status, 0) << objects.output;
    return objects.output;
  }

  // Transient objects and sessions left in the TPM (empty when none).
  std::string leftovers() {
    CommandResult objects = tool({"tpm2_getcap", "handles-transient"});
    CommandResult loaded = tool({"tpm2_getcap", "handles-loaded-session"});
    CommandResult saved = tool({"tpm2_getcap", "handles-saved-session"});
    EXPECT_EQ(objects.status, 0) << objects.output;
    EXPECT_EQ(loaded.status, 0) << loaded.output;
    EXPECT_EQ(saved.status, 0) << saved.output;
    return objects.output + loaded.output + saved.output;
  }

  std::vector<uint8_t> pcr7() {
    auto v = ReadPCR(*m_device, 7);
    EXPECT_TRUE(v && v->has_value());
    return v && v->has_value() ? **v : std::vector<uint8_t>{};
  }

  TPMKey seal(const TPMConfig& config = clientTPMConfig()) {
    auto k = SealKey(*m_device, config, toBytes(kMnemonic), "master_mnemonic");
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : TPMKey{};
  }

  Swtpm m_swtpm;
  std::optional<ScopedEnv> m_env;
  std::unique_ptr<TpmDevice> m_device;
};

TEST_F(TpmTest, SealUnsealRoundTrip) {
  ASSERT_EQ(kMnemonic.size(), 60u);
  ::testing::internal::CaptureStdout();
  auto key = SealKey(*m_device, clientTPMConfig(), toBytes(kMnemonic), "master_mnemonic");
  const std::string sealLog = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(key) << key.error().message();

  EXPECT_EQ(key->EncryptedBlob->size(), 76u);
  EXPECT_EQ(key->IV->size(), 12u);
  EXPECT_FALSE(key->WrappedKey->empty());
  EXPECT_EQ(key->KeyType, "master_mnemonic");
  EXPECT_EQ(*key->PCRHash, sha256Of(pcr7()));
  EXPECT_TRUE(hasTpmLine(sealLog, "sealing master_mnemonic key (size: 60 bytes)")) << sealLog;
  EXPECT_TRUE(hasTpmLine(sealLog, "✅ master_mnemonic key sealed (encrypted size: 76 bytes)"))
      << sealLog;

  ::testing::internal::CaptureStdout();
  auto plain = UnsealKey(*m_device, clientTPMConfig(), *key);
  const std::string unsealLog = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kMnemonic);
  EXPECT_TRUE(hasTpmLine(unsealLog, "unsealing master_mnemonic key")) << unsealLog;
  EXPECT_TRUE(hasTpmLine(unsealLog, "✅ master_mnemonic key unsealed (size: 60 bytes)"))
      << unsealLog;

  // Two seals of the same data share nothing that could link them.
  auto again = SealKey(*m_device, clientTPMConfig(), toBytes(kMnemonic), "master_mnemonic");
  ASSERT_TRUE(again);
  EXPECT_NE(*again->IV, *key->IV);
  EXPECT_NE(*again->EncryptedBlob, *key->EncryptedBlob);

  EXPECT_EQ(leftovers(), "");
}

// TPM 2.0 Part 3, TPM2_PolicyPCR: policyDigest' = H(policyDigest || TPM_CC_PolicyPCR ||
// pcrs || H(selected PCR values)), starting from 32 zero bytes.
std::vector<uint8_t> expectedPcr7Policy(std::span<const uint8_t> pcr7Value) {
  std::vector<uint8_t> in(32, 0);
  const uint8_t tail[] = {0x00, 0x00, 0x01, 0x7f,               // TPM_CC_PolicyPCR
                          0x00, 0x00, 0x00, 0x01,               // one selection
                          0x00, 0x0b, 0x03, 0x80, 0x00, 0x00};  // SHA-256, PCR 7
  in.insert(in.end(), std::begin(tail), std::end(tail));
  const auto valuesDigest = sha256Of(pcr7Value);
  in.insert(in.end(), valuesDigest.begin(), valuesDigest.end());
  return sha256Of(in);
}

TEST_F(TpmTest, PolicyFollowsThePcrList) {
  const std::vector<uint8_t> zeros(32, 0);
  const std::vector<uint8_t> pcr7Policy = expectedPcr7Policy(pcr7());
  struct Case {
    std::vector<int64_t> pcrs;
    std::vector<uint8_t> policy;
    std::vector<uint8_t> pcrHash;
    const char* policyLine;
  };
  const Case cases[] = {
      {{}, zeros, sha256Of({}), "[TPM] Using null policy (no PCR binding)"},
      {{7}, pcr7Policy, sha256Of(pcr7()), "[TPM] PCR policy created successfully"},
      // 30 is outside the bank's 24 PCRs: it selects nothing and reads nothing.
      {{7, 30}, pcr7Policy, sha256Of(pcr7()), "[TPM] PCR policy created successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pcrs));
    TPMConfig config = clientTPMConfig();
    config.PCRs = c.pcrs;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto key = SealKey(*m_device, config, toBytes(kMnemonic), "master_mnemonic");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key) << key.error().message();

    EXPECT_TRUE(hasGeneralLine(err, c.policyLine)) << err;
    const std::string shown = crypto::hexLower(std::span(c.policy).first(8));
    EXPECT_TRUE(hasTpmLine(out, "policy digest: " + shown)) << out;
    EXPECT_EQ(*key->PCRHash, c.pcrHash);

    // The sealed object carries the full digest as its authPolicy.
    TPMT_PUBLIC pub{};
    size_t offset = 0;
    ASSERT_EQ(Tss2_MU_TPMT_PUBLIC_Unmarshal(key->PublicBlob->data(), key->PublicBlob->size(),
                                            &offset, &pub),
              TSS2_RC_SUCCESS);
    EXPECT_EQ(offset, key->PublicBlob->size());
    EXPECT_EQ(pub.type, TPM2_ALG_KEYEDHASH);
    EXPECT_EQ(pub.objectAttributes, 0x00000052u);
    EXPECT_EQ(
        std::vector<uint8_t>(pub.authPolicy.buffer, pub.authPolicy.buffer + pub.authPolicy.size),
        c.policy);

    auto plain = UnsealKey(*m_device, config, *key);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), kMnemonic);
  }
  EXPECT_EQ(leftovers(), "");
}

TEST_F(TpmTest, ChangedPcrRefusesBeforeTouchingTheTpm) {
  const TPMKey key = seal();
  ASSERT_FALSE(HasFailure());
  CommandResult ext = tool({"tpm2_pcrextend", "7:sha256=" + std::string(64, 'a')});
  ASSERT_EQ(ext.status, 0) << ext.output;
  // With an owner password the storage root key cannot be created, so an
  // error other than the PCR one would show that the unseal got that far.
  CommandResult auth = tool({"tpm2_changeauth", "-c", "owner", "throwaway-owner-pass"});
  ASSERT_EQ(auth.status, 0) << auth.output;

  ::testing::internal::CaptureStdout();
  auto plain = UnsealKey(*m_device, clientTPMConfig(), key);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "PCR state differs from the state at sealing");
  EXPECT_EQ(leftovers(), "");
}

TEST_F(TpmTest, DamagedRecordFailsCleanly) {
  const TPMKey good = seal();
  ASSERT_FALSE(HasFailure());
  auto with = [&](auto change) {
    TPMKey k = good;
    change(k);
    return k;
  };
  auto flip = [](std::vector<uint8_t>& v, size_t i) { v[i] ^= 0x01; };

  struct Case {
    const char* name;
    TPMKey key;
    const char* error;  // expected message, or its prefix when it ends in ": "
  };
  const Case cases[] = {
      {"empty IV", with([](TPMKey& k) { k.IV->clear(); }),
       "failed to decrypt key data: invalid IV size"},
      {"11-byte IV", with([](TPMKey& k) { k.IV->pop_back(); }),
       "failed to decrypt key data: invalid IV size"},
      {"13-byte IV", with([](TPMKey& k) { k.IV->push_back(0); }),
       "failed to decrypt key data: invalid IV size"},
      {"ciphertext byte", with([&](TPMKey& k) { flip(*k.EncryptedBlob, 0); }),
       "failed to decrypt key data: cipher: message authentication failed"},
      {"tag byte", with([&](TPMKey& k) { flip(*k.EncryptedBlob, 75); }),
       "failed to decrypt key data: cipher: message authentication failed"},
      {"IV byte", with([&](TPMKey& k) { flip(*k.IV, 3); }),
       "failed to decrypt key data: cipher: message authentication failed"},
      {"empty public blob", with([](TPMKey& k) { k.PublicBlob->clear(); }),
       "failed to unmarshal public blob: "},
      {"truncated public blob", with([](TPMKey& k) { k.PublicBlob->resize(10); }),
       "failed to unmarshal public blob: "},
      {"unknown object type",
       with([](TPMKey& k) { (*k.PublicBlob)[0] = 0xff, (*k.PublicBlob)[1] = 0xff; }),
       "failed to unmarshal public blob: "},
      {"trailing byte", with([](TPMKey& k) { k.PublicBlob->push_back(0); }),
       "failed to unmarshal public blob: "},
      {"null public blob", with([](TPMKey& k) { k.PublicBlob.reset(); }),
       "failed to unmarshal public blob: "},
      // A well-formed public area that is not the sealed object's.
      {"authPolicy byte", with([&](TPMKey& k) { flip(*k.PublicBlob, 12); }),
       "failed to load sealed key: "},
      {"wrapped key byte", with([&](TPMKey& k) { flip(*k.WrappedKey, 20); }),
       "failed to load sealed key: "},
      {"empty wrapped key", with([](TPMKey& k) { k.WrappedKey->clear(); }),
       "failed to load sealed key: "},
      {"oversized wrapped key", with([](TPMKey& k) { k.WrappedKey->resize(5000); }),
       "failed to load sealed key: "},
      {"short PCR hash", with([](TPMKey& k) { k.PCRHash->pop_back(); }),
       "PCR state differs from the state at sealing"},
      {"nothing set", TPMKey{}, "failed to unmarshal public blob: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto plain = UnsealKey(*m_device, clientTPMConfig(), c.key);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(plain);
    const std::string expected = c.error;
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(startsWith(plain.error().message(), expected)) << plain.error().message();
      EXPECT_GT(plain.error().message().size(), expected.size());
    } else {
      EXPECT_EQ(plain.error().message(), expected);
    }
    // The storage root key and the loaded object are gone on every way out
    // (an unseal starts no session of its own).
    EXPECT_EQ(transientObjects(), "");
  }

  // The intact record still opens after all that.
  auto plain = UnsealKey(*m_device, clientTPMConfig(), good);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kMnemonic);
  EXPECT_EQ(leftovers(), "");
}

TEST_F(TpmTest, OwnerPasswordStopsSealAndUnseal) {
  const TPMKey key = seal();
  ASSERT_FALSE(HasFailure());
  CommandResult auth = tool({"tpm2_changeauth", "-c", "owner", "throwaway-owner-pass"});
  ASSERT_EQ(auth.status, 0) << auth.output;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto sealed = SealKey(*m_device, clientTPMConfig(), toBytes(kMnemonic), "master_mnemonic");
  auto plain = UnsealKey(*m_device, clientTPMConfig(), key);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sealed);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(startsWith(sealed.error().message(), "failed to create SRK: TPM2_CreatePrimary: "))
      << sealed.error().message();
  EXPECT_TRUE(startsWith(plain.error().message(), "failed to create SRK: TPM2_CreatePrimary: "))
      << plain.error().message();
  EXPECT_EQ(leftovers(), "");
}

// Unseals with tpm2-tools, a stack nobody here wrote: they create the
// storage root key from the same template, load the blobs and unseal. Returns
// the symmetric key, empty on failure. Leaves our connection closed.
std::string unsealWithTools(const Swtpm& swtpm, const TPMKey& key) {
  // tpm2-tools read TPM2B forms: a 2-byte big-endian size, then the bytes.
  auto tpm2b = [](const std::vector<uint8_t>& v) {
    std::string s;
    s.push_back(static_cast<char>(v.size() >> 8));
    s.push_back(static_cast<char>(v.size() & 0xff));
    s.append(v.begin(), v.end());
    return s;
  };
  const std::string dir = swtpm.dir();
  murl::testing::writeFile(dir + "/seal.pub", tpm2b(*key.PublicBlob));
  murl::testing::writeFile(dir + "/seal.priv", tpm2b(*key.WrappedKey));
  auto run = [&](const std::vector<std::string>& argv, const std::string& input = {}) {
    CommandResult r = swtpm.tool(argv, input);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    return r.status == 0;
  };
  // The template's unique field is 256 zero bytes; tpm2_createprimary takes
  // it raw from standard input with "-u -" (its default is an empty unique,
  // which gives a different key).
  const bool ok =
      run({"tpm2_createprimary", "-C", "o", "-g", "sha256", "-G", "rsa2048:aes128cfb", "-a",
           "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt", "-u",
           "-", "-c", dir + "/srk.ctx"},
          std::string(256, '\0')) &&
      run({"tpm2_flushcontext", "-t"}) &&
      run({"tpm2_load", "-C", dir + "/srk.ctx", "-u", dir + "/seal.pub", "-r", dir + "/seal.priv",
           "-c", dir + "/seal.ctx"}) &&
      run({"tpm2_flushcontext", "-t"}) &&
      run({"tpm2_unseal", "-c", dir + "/seal.ctx", "-o", dir + "/key.bin"}) &&
      run({"tpm2_flushcontext", "-t"});
  return ok ? murl::testing::readFile(dir + "/key.bin") : std::string();
}

TEST_F(TpmTest, TpmToolsUnsealWhatWeSealed) {
  for (const char* p : {"tpm2_createprimary", "tpm2_load", "tpm2_unseal", "tpm2_flushcontext"}) {
    if (findProgram(p).empty()) GTEST_SKIP() << p << " is not installed (tpm2-tools)";
  }
  const TPMKey key = seal();
  ASSERT_FALSE(HasFailure());
  m_device.reset();
  const std::string symKey = unsealWithTools(m_swtpm, key);
  ASSERT_EQ(symKey.size(), 32u);
  auto plain = crypto::aes256GcmOpen(asBytes(symKey), *key.IV, *key.EncryptedBlob);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kMnemonic);
}

TEST_F(TpmTest, RandomAndPcrReads) {
  // More than one TPM2_GetRandom can give back at once.
  auto r = GetRandom(*m_device, 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 100u);
  EXPECT_NE(SecretBytes(100, 0), *r);
  auto k = generateSymmetricKey(*m_device);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);

  auto v = ReadPCR(*m_device, 7);
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ((*v)->size(), 32u);
  for (const int64_t outside : {-1, 24, 64}) {
    auto none = ReadPCR(*m_device, outside);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value()) << outside;
  }
}

// Without a TPM in reach: detection and opening.
TEST(TpmOpen, DetectionAndDisabledConfig) {
  {
    ScopedEnv env(kTpmTctiEnv, "swtpm:host=127.0.0.1,port=1");
    EXPECT_EQ(DetectHardwareTPM(), "swtpm:host=127.0.0.1,port=1");
    TPMConfig off = clientTPMConfig();
    off.Enabled = false;
    auto none = InitTPM(off);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
  }
  ScopedEnv env(kTpmTctiEnv, nullptr);
  struct stat st {};
  if (::stat("/dev/tpmrm0", &st) == 0 || ::stat("/dev/tpm0", &st) == 0) {
    GTEST_SKIP() << "this machine has a TPM device node";
  }
  EXPECT_EQ(DetectHardwareTPM(), "");
  TPMConfig detect = clientTPMConfig();
  detect.DevicePath.clear();
  auto none = InitTPM(detect);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, nullptr);
  // A named device is opened as named; its open error comes back.
  auto missing = InitTPM(clientTPMConfig());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /dev/tpmrm0: No such file or directory");
}

TEST(TpmOpen, UnreachableTctiIsAnError) {
  const auto port = murl::testing::freePortPair();
  ASSERT_TRUE(port);
  const std::string conf = "swtpm:host=127.0.0.1,port=" + std::to_string(*port);
  ScopedEnv env(kTpmTctiEnv, conf.c_str());
  auto d = InitTPM(clientTPMConfig());
  ASSERT_FALSE(d);
  EXPECT_TRUE(startsWith(d.error().message(), "open TCTI \"" + conf + "\": "))
      << d.error().message();
}

}  // namespace
}  // namespace murl::custody
