// TPM 2.0 sealing of a secret under a storage root key, over tpm2-tss.
//
// The TPM never holds the secret itself: a fresh 32-byte key from the TPM's
// random generator is sealed into a keyed-hash data object under the owner
// hierarchy's storage root key, and the secret is encrypted with that key in
// AES-256-GCM. Everything needed to undo this goes into a TPMKey record.
// Every TPM object and session is transient and flushed before the operation
// that made it returns: nothing stays loaded and nothing is made persistent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custody/bootstrap_data.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::custody {

// Environment variable holding a TCTI configuration string (for example
// "swtpm:host=127.0.0.1,port=2321") for a software TPM or a resource-manager
// daemon. When set, it replaces the device node.
inline constexpr const char* kTpmTctiEnv = "MURL_TPM_TCTI";

// Settings passed to InitTPM, SealKey and UnsealKey.
struct TPMConfig {
  bool Enabled = false;
  std::string DevicePath;  // empty: detect
  // Password of every session that authorizes the storage root key (as
  // parent) and the sealed object; also the sealed object's userAuth.
  SecretString AuthValue;
  std::vector<int64_t> PCRs;  // PCR numbers the seal is bound to
};

// The settings every part of the client uses: enabled, "/dev/tpmrm0", no
// authorization value, PCR 7.
TPMConfig clientTPMConfig();

// An open TPM (device node, or the TCTI named by MURL_TPM_TCTI). One ESYS
// context; not for concurrent use.
class TpmDevice {
 public:
  ~TpmDevice();
  TpmDevice(const TpmDevice&) = delete;
  TpmDevice& operator=(const TpmDevice&) = delete;
  struct Impl;
  Impl* impl() const { return m_impl.get(); }
  explicit TpmDevice(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> m_impl;
};

// The first of "/dev/tpmrm0" and "/dev/tpm0" that exists (the file is not
// opened), or empty. When MURL_TPM_TCTI is set, its value is returned.
std::string DetectHardwareTPM();

// Opens the TPM. nullptr without error when the config is disabled or no
// device path is known. A non-empty DevicePath is opened as given; with
// MURL_TPM_TCTI set, that TCTI is opened instead of any device node.
Result<std::unique_ptr<TpmDevice>> InitTPM(const TPMConfig& config);

// TPM2_GetRandom until count bytes are collected (the TPM may give back
// fewer than asked in one command).
Result<SecretBytes> GetRandom(TpmDevice& device, size_t count);

// TPM2_PCR_Read of one PCR of the SHA-256 bank; nullopt when the TPM lists no
// digest (for example a number outside 0..23).
Result<std::optional<std::vector<uint8_t>>> ReadPCR(TpmDevice& device, int64_t pcr);

// A transient TPM object or session, flushed when the guard goes away.
class TransientHandle {
 public:
  TransientHandle() = default;
  TransientHandle(TpmDevice& device, uint32_t handle) : m_device(&device), m_handle(handle) {}
  ~TransientHandle() { reset(); }
  TransientHandle(TransientHandle&& o) noexcept;
  TransientHandle& operator=(TransientHandle&& o) noexcept;
  TransientHandle(const TransientHandle&) = delete;
  TransientHandle& operator=(const TransientHandle&) = delete;

  uint32_t get() const { return m_handle; }  // ESYS_TR
  explicit operator bool() const { return m_device != nullptr; }
  // TPM2_FlushContext now.
  void reset();

 private:
  TpmDevice* m_device = nullptr;
  uint32_t m_handle = 0;
};

struct StorageRootKey {
  TransientHandle handle;
  std::vector<uint8_t> name;
};

// TPM2_CreatePrimary in the owner hierarchy with the RSA 2048 storage key
// template. The key is the same on every call while the owner seed is kept.
Result<StorageRootKey> createSRK(TpmDevice& device);

using PolicyDigest = std::array<uint8_t, 32>;

// A trial-session PolicyPCR digest over the current values of the PCRs, or
// 32 zero bytes (the null policy) when the list is empty or the TPM refuses.
// Never fails.
PolicyDigest createPCRPolicy(TpmDevice& device, std::span<const int64_t> pcrs);

struct GcmSealed {
  std::vector<uint8_t> ciphertext;  // with the 16-byte tag
  std::vector<uint8_t> iv;          // 12 bytes
};
Result<GcmSealed> encryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
Result<SecretBytes> decryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> iv);

// The 32-byte symmetric key: GetRandom of 32.
Result<SecretBytes> generateSymmetricKey(TpmDevice& device);

// Seals data; the record is the one kept in the bootstrap file (every byte
// array set, PCRHash included).
Result<TPMKey> SealKey(TpmDevice& device, const TPMConfig& config, std::span<const uint8_t> data,
                       std::string_view keyType);

// Gives back what SealKey sealed into key. A record with missing or damaged
// fields fails with an error; nothing is left loaded in the TPM.
Result<SecretBytes> UnsealKey(TpmDevice& device, const TPMConfig& config, const TPMKey& key);

}  // namespace murl::custody
