#include "custody/tpm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/crypto.h"
#include "util/clock.h"

namespace murl::custody {

struct TpmDevice::Impl {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;

  ~Impl() {
    if (esys != nullptr) Esys_Finalize(&esys);
    if (tcti != nullptr) Tss2_TctiLdr_Finalize(&tcti);
  }
};

TpmDevice::TpmDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TpmDevice::~TpmDevice() = default;

namespace {

constexpr const char* kDeviceCandidates[] = {"/dev/tpmrm0", "/dev/tpm0"};
constexpr size_t kSymmetricKeySize = 32;
constexpr size_t kGcmIvSize = 12;

ESYS_CONTEXT* esysOf(TpmDevice& device) {
  return device.impl()->esys;
}

// Frees what ESYS allocated for an output parameter.
struct EsysFree {
  void operator()(void* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

// Wipes a TPM structure that held secret bytes, on every way out.
template <class T>
struct WipeOnExit {
  T& value;
  ~WipeOnExit() { secureWipe(&value, sizeof value); }
};

Error tssError(const char* command, TSS2_RC rc) {
  return errorf("%s: %s (0x%x)", command, Tss2_RC_Decode(rc), static_cast<unsigned>(rc));
}

// Seal and unseal progress: "[TPM] " + local date and time + message, on
// standard output, written at once.
void tpmLog(const std::string& message) {
  std::fprintf(stdout, "[TPM] %s %s\n", localTimestamp().c_str(), message.c_str());
  std::fflush(stdout);
}

// The process's general logger: date and time first, on standard error.
void generalLog(const std::string& message) {
  std::fprintf(stderr, "%s %s\n", localTimestamp().c_str(), message.c_str());
  std::fflush(stderr);
}

// One SHA-256 bank selection; PCR p sets bit p mod 8 of byte p div 8. A
// number outside 0..23 selects nothing.
TPML_PCR_SELECTION pcrSelection(std::span<const int64_t> pcrs) {
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  for (const int64_t p : pcrs) {
    if (p < 0 || p > 23) continue;
    sel.pcrSelections[0].pcrSelect[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
  return sel;
}

Result<TPM2B_AUTH> authFrom(const SecretString& value) {
  TPM2B_AUTH auth{};
  if (value.size() > sizeof auth.buffer) {
    return errorf("authorization value longer than %zu bytes", sizeof auth.buffer);
  }
  auth.size = static_cast<UINT16>(value.size());
  std::memcpy(auth.buffer, value.data(), value.size());
  return auth;
}

// Points the password session of the next command at handle's auth value.
Status setAuth(TpmDevice& device, ESYS_TR handle, const SecretString& value) {
  auto auth = authFrom(value);
  if (!auth) return auth.error();
  WipeOnExit<TPM2B_AUTH> wipe{*auth};
  const TSS2_RC rc = Esys_TR_SetAuth(esysOf(device), handle, &*auth);
  if (rc != TSS2_RC_SUCCESS) return tssError("Esys_TR_SetAuth", rc);
  return {};
}

// SHA-256 over the values of the PCRs, in list order; a PCR that cannot be
// read is logged and left out.
std::vector<uint8_t> pcrDigest(TpmDevice& device, std::span<const int64_t> pcrs) {
  std::vector<uint8_t> values;
  for (const int64_t p : pcrs) {
    auto v = ReadPCR(device, p);
    if (!v) {
      tpmLog(format("warning: cannot read PCR %lld: %s", static_cast<long long>(p),
                    v.error().message().c_str()));
      continue;
    }
    if (v->has_value()) values.insert(values.end(), (*v)->begin(), (*v)->end());
  }
  const auto d = crypto::sha256(values);
  return {d.begin(), d.end()};
}

std::span<const uint8_t> bytesOf(const ByteArray& a) {
  if (!a) return {};
  return {a->data(), a->size()};
}

}  // namespace

TPMConfig clientTPMConfig() {
  TPMConfig c;
  c.Enabled = true;
  c.DevicePath = "/dev/tpmrm0";
  c.PCRs = {7};
  return c;
}

std::string DetectHardwareTPM() {
  if (const char* tcti = std::getenv(kTpmTctiEnv); tcti != nullptr && *tcti != '\0') {
    return tcti;
  }
  for (const char* path : kDeviceCandidates) {
    struct stat st {};
    if (::stat(path, &st) == 0) return path;
  }
  return {};
}

Result<std::unique_ptr<TpmDevice>> InitTPM(const TPMConfig& config) {
  if (!config.Enabled) return std::unique_ptr<TpmDevice>();
  // tpm2-tss logs its own failures to stderr by default; ours are returned as
  // errors instead. An explicit TSS2_LOG from the user still wins.
  ::setenv("TSS2_LOG", "all+none", 0);

  std::string conf;
  std::string what;
  if (const char* tcti = std::getenv(kTpmTctiEnv); tcti != nullptr && *tcti != '\0') {
    conf = tcti;
    what = format("TCTI \"%s\"", tcti);
  } else {
    std::string path = config.DevicePath.empty() ? DetectHardwareTPM() : config.DevicePath;
    if (path.empty()) return std::unique_ptr<TpmDevice>();
    // The device TCTI loses errno; a direct open gives the user the real
    // reason (no such file, permission denied).
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errorf("open %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    conf = "device:" + path;
    what = path;
  }

  auto impl = std::make_unique<TpmDevice::Impl>();
  TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &impl->tcti);
  if (rc != TSS2_RC_SUCCESS) {
    impl->tcti = nullptr;
    return errorf("open %s: %s", what.c_str(), Tss2_RC_Decode(rc));
  }
  rc = Esys_Initialize(&impl->esys, impl->tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    impl->esys = nullptr;
    return errorf("open %s: %s", what.c_str(), Tss2_RC_Decode(rc));
  }
  return std::make_unique<TpmDevice>(std::move(impl));
}

Result<SecretBytes> GetRandom(TpmDevice& device, size_t count) {
  SecretBytes out;
  out.reserve(count);
  while (out.size() < count) {
    const size_t want = std::min<size_t>(count - out.size(), sizeof(TPMU_HA));
    TPM2B_DIGEST* raw = nullptr;
    const TSS2_RC rc = Esys_GetRandom(esysOf(device), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                      static_cast<UINT16>(want), &raw);
    EsysPtr<TPM2B_DIGEST> random(raw);
    if (rc != TSS2_RC_SUCCESS) return tssError("TPM2_GetRandom", rc);
    // A TPM may give back fewer bytes than asked, never none.
    if (random->size == 0 || random->size > want) {
      return errorf("TPM2_GetRandom: %u bytes returned for %zu requested",
                    static_cast<unsigned>(random->size), want);
    }
    out.insert(out.end(), random->buffer, random->buffer + random->size);
    secureWipe(random->buffer, sizeof random->buffer);
  }
  return out;
}

Result<std::optional<std::vector<uint8_t>>> ReadPCR(TpmDevice& device, int64_t pcr) {
  const int64_t one[] = {pcr};
  const TPML_PCR_SELECTION sel = pcrSelection(one);
  UINT32 counter = 0;
  TPML_PCR_SELECTION* selOutRaw = nullptr;
  TPML_DIGEST* valuesRaw = nullptr;
  const TSS2_RC rc = Esys_PCR_Read(esysOf(device), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &sel,
                                   &counter, &selOutRaw, &valuesRaw);
  EsysPtr<TPML_PCR_SELECTION> selOut(selOutRaw);
  EsysPtr<TPML_DIGEST> values(valuesRaw);
  if (rc != TSS2_RC_SUCCESS) return tssError("TPM2_PCR_Read", rc);
  if (values->count == 0) return std::optional<std::vector<uint8_t>>();
  const TPM2B_DIGEST& d = values->digests[0];
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(d.buffer, d.buffer + d.size));
}

TransientHandle::TransientHandle(TransientHandle&& o) noexcept
    : m_device(std::exchange(o.m_device, nullptr)), m_handle(std::exchange(o.m_handle, 0)) {}

TransientHandle& TransientHandle::operator=(TransientHandle&& o) noexcept {
  if (this != &o) {
    reset();
    m_device = std::exchange(o.m_device, nullptr);
    m_handle = std::exchange(o.m_handle, 0);
  }
  return *this;
}

void TransientHandle::reset() {
  if (m_device == nullptr) return;
  // Nothing useful can be done when the flush itself fails; the handle is
  // gone from our side either way.
  (void)Esys_FlushContext(esysOf(*m_device), m_handle);
  m_device = nullptr;
  m_handle = 0;
}

Result<StorageRootKey> createSRK(TpmDevice& device) {
  // TCG reference RSA 2048 storage key template.
  TPM2B_PUBLIC inPublic{};
  TPMT_PUBLIC& pub = inPublic.publicArea;
  pub.type = TPM2_ALG_RSA;
  pub.nameAlg = TPM2_ALG_SHA256;
  pub.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                         TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                         TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  static_assert((TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                 TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                 TPMA_OBJECT_DECRYPT) == 0x00030472);
  pub.authPolicy.size = 0;
  pub.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  pub.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  pub.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  pub.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  pub.parameters.rsaDetail.keyBits = 2048;
  pub.parameters.rsaDetail.exponent = 0;
  pub.unique.rsa.size = 256;  // 256 zero bytes

  const TPM2B_SENSITIVE_CREATE inSensitive{};
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION creationPCR{};

  const SecretString emptyAuth;
  if (auto st = setAuth(device, ESYS_TR_RH_OWNER, emptyAuth); !st) return st.error();

  ESYS_TR handle = ESYS_TR_NONE;
  TPM2B_PUBLIC* outPublic = nullptr;
  TPM2B_CREATION_DATA* creationData = nullptr;
  TPM2B_DIGEST* creationHash = nullptr;
  TPMT_TK_CREATION* creationTicket = nullptr;
  const TSS2_RC rc =
      Esys_CreatePrimary(esysOf(device), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                         ESYS_TR_NONE, &inSensitive, &inPublic, &outsideInfo, &creationPCR, &handle,
                         &outPublic, &creationData, &creationHash, &creationTicket);
  EsysPtr<TPM2B_PUBLIC> p1(outPublic);
  EsysPtr<TPM2B_CREATION_DATA> p2(creationData);
  EsysPtr<TPM2B_DIGEST> p3(creationHash);
  EsysPtr<TPMT_TK_CREATION> p4(creationTicket);
  if (rc != TSS2_RC_SUCCESS) return tssError("TPM2_CreatePrimary", rc);

  StorageRootKey srk{TransientHandle(device, handle), {}};
  TPM2B_NAME* nameRaw = nullptr;
  const TSS2_RC nrc = Esys_TR_GetName(esysOf(device), handle, &nameRaw);
  EsysPtr<TPM2B_NAME> name(nameRaw);
  if (nrc != TSS2_RC_SUCCESS) return tssError("Esys_TR_GetName", nrc);
  srk.name.assign(name->name, name->name + name->size);
  return srk;
}

PolicyDigest createPCRPolicy(TpmDevice& device, std::span<const int64_t> pcrs) {
  const PolicyDigest nullPolicy{};
  const char* const kNullPolicy = "[TPM] Using null policy (no PCR binding)";
  if (pcrs.empty()) {
    generalLog(kNullPolicy);
    return nullPolicy;
  }

  // TPM 2.0 asks for a caller nonce of 16 bytes up to the digest size of the
  // session hash; take the full 32 for SHA-256.
  TPM2B_NONCE nonce{};
  nonce.size = 32;
  const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_NULL, .keyBits = {}, .mode = {}};
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc = TSS2_RC_SUCCESS;
  if (!crypto::randomBytes({nonce.buffer, nonce.size}) ||
      (rc = Esys_StartAuthSession(esysOf(device), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  ESYS_TR_NONE, ESYS_TR_NONE, &nonce, TPM2_SE_TRIAL, &symmetric,
                                  TPM2_ALG_SHA256, &session)) != TSS2_RC_SUCCESS) {
    generalLog(kNullPolicy);
    return nullPolicy;
  }
  TransientHandle guard(device, session);

  const TPM2B_DIGEST pcrDigestIn{};  // empty: the TPM takes the current values
  const TPML_PCR_SELECTION sel = pcrSelection(pcrs);
  rc = Esys_PolicyPCR(esysOf(device), session, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                      &pcrDigestIn, &sel);
  Error failure;
  bool ok = rc == TSS2_RC_SUCCESS;
  if (!ok) failure = tssError("TPM2_PolicyPCR", rc);

  PolicyDigest digest = nullPolicy;
  if (ok) {
    TPM2B_DIGEST* raw = nullptr;
    rc = Esys_PolicyGetDigest(esysOf(device), session, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              &raw);
    EsysPtr<TPM2B_DIGEST> got(raw);
    if (rc != TSS2_RC_SUCCESS) {
      ok = false;
      failure = tssError("TPM2_PolicyGetDigest", rc);
    } else if (got->size != digest.size()) {
      ok = false;
      failure = errorf("TPM2_PolicyGetDigest: %u-byte digest", static_cast<unsigned>(got->size));
    } else {
      std::memcpy(digest.data(), got->buffer, digest.size());
    }
  }

  if (ok) {
    generalLog("[TPM] PCR policy created successfully");
    return digest;
  }
  generalLog(format("[TPM] PCR policy failed: %s, falling back to null policy",
                    failure.message().c_str()));
  generalLog(kNullPolicy);
  return nullPolicy;
}

Result<GcmSealed> encryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  GcmSealed out;
  out.iv.resize(kGcmIvSize);
  if (auto st = crypto::randomBytes(out.iv); !st) return st.error();
  auto ct = crypto::aes256GcmSeal(key, out.iv, plaintext);
  if (!ct) return ct.error();
  out.ciphertext = std::move(*ct);
  return out;
}

Result<SecretBytes> decryptAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> iv) {
  if (iv.size() != kGcmIvSize) return Error("invalid IV size");
  return crypto::aes256GcmOpen(key, iv, ciphertext);
}

Result<SecretBytes> generateSymmetricKey(TpmDevice& device) {
  return GetRandom(device, kSymmetricKeySize);
}

Result<TPMKey> SealKey(TpmDevice& device, const TPMConfig& config, std::span<const uint8_t> data,
                       std::string_view keyType) {
  const std::string type(keyType);
  tpmLog(format("sealing %s key (size: %zu bytes)", type.c_str(), data.size()));

  auto symKey = generateSymmetricKey(device);
  if (!symKey) return symKey.error().wrap("failed to generate symmetric key");

  const PolicyDigest policy = createPCRPolicy(device, config.PCRs);
  tpmLog(format("policy digest: %s",
                crypto::hexLower(std::span<const uint8_t>(policy.data(), 8)).c_str()));

  auto srk = createSRK(device);
  if (!srk) return srk.error().wrap("failed to create SRK");

  const std::vector<uint8_t> pcrHash = pcrDigest(device, config.PCRs);

  TPM2B_SENSITIVE_CREATE inSensitive{};
  WipeOnExit<TPM2B_SENSITIVE_CREATE> wipeSensitive{inSensitive};
  {
    auto userAuth = authFrom(config.AuthValue);
    if (!userAuth) return userAuth.error().wrap("failed to create sealed symmetric key");
    inSensitive.sensitive.userAuth = *userAuth;
    secureWipe(&*userAuth, sizeof(TPM2B_AUTH));
  }
  static_assert(kSymmetricKeySize <= sizeof inSensitive.sensitive.data.buffer);
  inSensitive.sensitive.data.size = static_cast<UINT16>(symKey->size());
  std::memcpy(inSensitive.sensitive.data.buffer, symKey->data(), symKey->size());

  TPM2B_PUBLIC inPublic{};
  TPMT_PUBLIC& pub = inPublic.publicArea;
  pub.type = TPM2_ALG_KEYEDHASH;
  pub.nameAlg = TPM2_ALG_SHA256;
  pub.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
  static_assert((TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH) ==
                0x00000052);
  pub.authPolicy.size = static_cast<UINT16>(policy.size());
  std::memcpy(pub.authPolicy.buffer, policy.data(), policy.size());
  pub.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  pub.unique.keyedHash.size = 0;

  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION creationPCR{};
  if (auto st = setAuth(device, srk->handle.get(), config.AuthValue); !st) {
    return st.error().wrap("failed to create sealed symmetric key");
  }
  TPM2B_PRIVATE* outPrivateRaw = nullptr;
  TPM2B_PUBLIC* outPublicRaw = nullptr;
  TPM2B_CREATION_DATA* creationData = nullptr;
  TPM2B_DIGEST* creationHash = nullptr;
  TPMT_TK_CREATION* creationTicket = nullptr;
  const TSS2_RC rc =
      Esys_Create(esysOf(device), srk->handle.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                  &inSensitive, &inPublic, &outsideInfo, &creationPCR, &outPrivateRaw,
                  &outPublicRaw, &creationData, &creationHash, &creationTicket);
  EsysPtr<TPM2B_PRIVATE> outPrivate(outPrivateRaw);
  EsysPtr<TPM2B_PUBLIC> outPublic(outPublicRaw);
  EsysPtr<TPM2B_CREATION_DATA> p3(creationData);
  EsysPtr<TPM2B_DIGEST> p4(creationHash);
  EsysPtr<TPMT_TK_CREATION> p5(creationTicket);
  if (rc != TSS2_RC_SUCCESS) {
    return tssError("TPM2_Create", rc).wrap("failed to create sealed symmetric key");
  }

  std::vector<uint8_t> publicBlob(sizeof(TPMT_PUBLIC));
  size_t offset = 0;
  const TSS2_RC mrc = Tss2_MU_TPMT_PUBLIC_Marshal(&outPublic->publicArea, publicBlob.data(),
                                                  publicBlob.size(), &offset);
  if (mrc != TSS2_RC_SUCCESS) {
    return tssError("Tss2_MU_TPMT_PUBLIC_Marshal", mrc)
        .wrap("failed to create sealed symmetric key");
  }
  publicBlob.resize(offset);

  auto sealed = encryptAESGCM(*symKey, data);
  if (!sealed) return sealed.error().wrap("failed to encrypt key data");

  tpmLog(format("✅ %s key sealed (encrypted size: %zu bytes)", type.c_str(),
                sealed->ciphertext.size()));

  TPMKey key;
  key.EncryptedBlob = std::move(sealed->ciphertext);
  key.IV = std::move(sealed->iv);
  key.WrappedKey = std::vector<uint8_t>(outPrivate->buffer, outPrivate->buffer + outPrivate->size);
  key.PublicBlob = std::move(publicBlob);
  key.KeyType = type;
  key.PCRHash = pcrHash;
  return key;
}

Result<SecretBytes> UnsealKey(TpmDevice& device, const TPMConfig& config, const TPMKey& key) {
  tpmLog(format("unsealing %s key", key.KeyType.c_str()));

  // Checked before any TPM object exists: a changed boot state stops here.
  if (key.PCRHash && !key.PCRHash->empty()) {
    const std::vector<uint8_t> now = pcrDigest(device, config.PCRs);
    if (now != *key.PCRHash) return Error("PCR state differs from the state at sealing");
  }

  auto srk = createSRK(device);
  if (!srk) return srk.error().wrap("failed to create SRK");

  TPM2B_PUBLIC inPublic{};
  {
    const auto blob = bytesOf(key.PublicBlob);
    size_t offset = 0;
    const TSS2_RC rc =
        Tss2_MU_TPMT_PUBLIC_Unmarshal(blob.data(), blob.size(), &offset, &inPublic.publicArea);
    if (rc != TSS2_RC_SUCCESS) {
      return tssError("Tss2_MU_TPMT_PUBLIC_Unmarshal", rc).wrap("failed to unmarshal public blob");
    }
    if (offset != blob.size()) {
      return errorf("%zu bytes after the TPMT_PUBLIC", blob.size() - offset)
          .wrap("failed to unmarshal public blob");
    }
  }

  TPM2B_PRIVATE inPrivate{};
  const auto wrapped = bytesOf(key.WrappedKey);
  if (wrapped.size() > sizeof inPrivate.buffer) {
    return errorf("wrapped key of %zu bytes exceeds %zu", wrapped.size(), sizeof inPrivate.buffer)
        .wrap("failed to load sealed key");
  }
  inPrivate.size = static_cast<UINT16>(wrapped.size());
  if (!wrapped.empty()) std::memcpy(inPrivate.buffer, wrapped.data(), wrapped.size());

  if (auto st = setAuth(device, srk->handle.get(), config.AuthValue); !st) {
    return st.error().wrap("failed to load sealed key");
  }
  ESYS_TR objectHandle = ESYS_TR_NONE;
  TSS2_RC rc = Esys_Load(esysOf(device), srk->handle.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                         ESYS_TR_NONE, &inPrivate, &inPublic, &objectHandle);
  if (rc != TSS2_RC_SUCCESS) return tssError("TPM2_Load", rc).wrap("failed to load sealed key");
  // Declared after the SRK, so flushed before it on every way out.
  TransientHandle object(device, objectHandle);

  if (auto st = setAuth(device, object.get(), config.AuthValue); !st) {
    return st.error().wrap("failed to unseal symmetric key");
  }
  TPM2B_SENSITIVE_DATA* outRaw = nullptr;
  rc = Esys_Unseal(esysOf(device), object.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                   &outRaw);
  EsysPtr<TPM2B_SENSITIVE_DATA> outData(outRaw);
  if (rc != TSS2_RC_SUCCESS) {
    return tssError("TPM2_Unseal", rc).wrap("failed to unseal symmetric key");
  }
  SecretBytes symKey(outData->buffer, outData->buffer + outData->size);
  secureWipe(outData->buffer, sizeof outData->buffer);

  auto plain = decryptAESGCM(symKey, bytesOf(key.EncryptedBlob), bytesOf(key.IV));
  if (!plain) return plain.error().wrap("failed to decrypt key data");

  tpmLog(format("✅ %s key unsealed (size: %zu bytes)", key.KeyType.c_str(), plain->size()));
  object.reset();
  srk->handle.reset();
  return plain;
}

}  // namespace murl::custody
