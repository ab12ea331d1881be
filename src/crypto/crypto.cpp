#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/argon2/argon2_engine.h"

namespace murl::crypto {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

std::string opensslError(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Digests cannot fail with valid arguments; a failure here is a broken
// library, not bad input, so it aborts.
void must(int ok) {
  if (ok != 1) std::abort();
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md,
                              std::initializer_list<std::span<const uint8_t>> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  must(EVP_DigestInit_ex(ctx.get(), md, nullptr));
  for (auto p : parts) must(EVP_DigestUpdate(ctx.get(), p.data(), p.size()));
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  must(EVP_DigestFinal_ex(ctx.get(), out.data(), &len));
  return out;
}

}  // namespace

void initLibrary() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  return sha256({data});
}
Sha256Digest sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  return digest<32>(EVP_sha256(), parts);
}
Sha3Digest sha3_512(std::span<const uint8_t> data) {
  return sha3_512({data});
}
Sha3Digest sha3_512(std::initializer_list<std::span<const uint8_t>> parts) {
  return digest<64>(EVP_sha3_512(), parts);
}

Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha256Digest out{};
  size_t len = out.size();
  static const uint8_t kEmpty = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kEmpty : key.data(),
                key.size(), data.data(), data.size(), out.data(), out.size(), &len) == nullptr) {
    std::abort();
  }
  return out;
}

Result<SecretBytes> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Error(opensslError("hkdf unavailable"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return Error(opensslError("hkdf context"));
  static uint8_t kZeroSalt[32] = {};
  char digestName[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.empty() ? kZeroSalt : ikm.data()), ikm.size());
  // No salt is the same as HashLen zero bytes (RFC 5869 section 2.2).
  params[n++] =
      salt.empty()
          ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, kZeroSalt, sizeof kZeroSalt)
          : OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                              const_cast<uint8_t*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.empty() ? kZeroSalt : info.data()),
      info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Error(opensslError("hkdf: derive failed"));
  }
  return out;
}

Result<SecretBytes> argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& p) {
  SecretBytes out(p.tagLength);
  const Status s =
      argon2::argon2id(out, {password, salt, {}, {}}, {p.passes, p.memoryKiB, p.lanes});
  if (!s) return s.error();
  return out;
}

Result<X25519KeyPair> x25519FromPrivate(std::span<const uint8_t> privateKey) {
  if (privateKey.size() != kX25519KeySize) return Error("x25519: private key must be 32 bytes");
  PKey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return Error(opensslError("x25519: bad private key"));
  X25519KeyPair pair;
  size_t length = pair.publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &length) != 1 ||
      length != pair.publicKey.size()) {
    return Error(opensslError("x25519: no public key"));
  }
  pair.privateKey.assign(privateKey.begin(), privateKey.end());
  return pair;
}

Result<X25519KeyPair> x25519Generate() {
  SecretBytes privateKey(kX25519KeySize);
  if (Status s = randomBytes(privateKey); !s) return s.error().wrap("x25519");
  return x25519FromPrivate(privateKey);
}

Result<SecretBytes> x25519(std::span<const uint8_t> privateKey, const X25519Public& peerPublic) {
  if (privateKey.size() != kX25519KeySize) return Error("x25519: private key must be 32 bytes");
  PKey own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  PKey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!own || !peer) return Error(opensslError("x25519: bad key"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Error(opensslError("x25519: context"));
  // OpenSSL refuses an all-zero result itself; the check below keeps that
  // rule independent of the library version.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    ERR_clear_error();
    return Error("x25519: invalid peer key");
  }
  SecretBytes shared(kX25519KeySize);
  size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size()) {
    ERR_clear_error();
    return Error("x25519: invalid peer key");
  }
  uint8_t any = 0;
  for (const uint8_t b : shared) any |= b;
  if (any == 0) return Error("x25519: invalid peer key");
  return shared;
}

Status randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error(opensslError("random source failed"));
  }
  return {};
}

void releaseThreadState() {
  OPENSSL_thread_stop();
}

Result<SecretString> nfkd(std::string_view text) {
  if (text.empty()) return SecretString();
  // utf8proc_map would do this in one call, but it shrinks its work buffer
  // with realloc, leaving the freed tail (code points of the text) unwiped.
  // Decomposing into a buffer of our own keeps every byte under the wipe.
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto inLen = static_cast<utf8proc_ssize_t>(text.size());
  const utf8proc_ssize_t count = utf8proc_decompose(in, inLen, nullptr, 0, options);
  if (count < 0) return Error(std::string("nfkd: ") + utf8proc_errmsg(count));
  // One spare element: the re-encoding writes a terminating zero byte.
  std::vector<utf8proc_int32_t, WipingAllocator<utf8proc_int32_t>> work(static_cast<size_t>(count) +
                                                                        1);
  const utf8proc_ssize_t decomposed = utf8proc_decompose(in, inLen, work.data(), count, options);
  if (decomposed < 0) return Error(std::string("nfkd: ") + utf8proc_errmsg(decomposed));
  const utf8proc_ssize_t n = utf8proc_reencode(work.data(), decomposed, options);
  if (n < 0) return Error(std::string("nfkd: ") + utf8proc_errmsg(n));
  return SecretString(reinterpret_cast<const char*>(work.data()), static_cast<size_t>(n));
}

std::string hexLower(std::span<const uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  auto decoded = base64DecodeSecret(text);
  if (!decoded) return decoded.error();
  return Bytes(decoded->begin(), decoded->end());
}

Result<SecretBytes> base64DecodeSecret(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Both buffers wipe themselves: the text may encode a secret.
  SecretString clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  const Error bad("illegal base64 data");
  if (clean.size() % 4 != 0) return bad;
  SecretBytes out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = clean[i + static_cast<size_t>(j)];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return bad;
    }
    const uint32_t w =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    // Strict decoding: the unused bits before padding must be zero.
    if ((pad == 1 && (w & 0xff) != 0) || (pad == 2 && (w & 0xffff) != 0)) return bad;
  }
  return out;
}

struct ChaCha20Poly1305::Impl {
  CipherCtx enc;
  CipherCtx dec;
};

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

Result<std::unique_ptr<ChaCha20Poly1305>> ChaCha20Poly1305::create(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) return Error("chacha20poly1305: bad key length");
  auto impl = std::make_unique<Impl>();
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  if (!impl->enc || !impl->dec ||
      EVP_EncryptInit_ex2(impl->enc.get(), EVP_chacha20_poly1305(), key.data(), nullptr, nullptr) !=
          1 ||
      EVP_DecryptInit_ex2(impl->dec.get(), EVP_chacha20_poly1305(), key.data(), nullptr, nullptr) !=
          1) {
    return Error(opensslError("chacha20poly1305: init failed"));
  }
  return std::unique_ptr<ChaCha20Poly1305>(new ChaCha20Poly1305(std::move(impl)));
}

Status ChaCha20Poly1305::seal(std::span<const uint8_t, kNonceSize> nonce,
                              std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                              uint8_t* out) {
  EVP_CIPHER_CTX* c = m_impl->enc.get();
  int len = 0;
  if (plaintext.size() > INT_MAX ||
      EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return Error(opensslError("chacha20poly1305: seal failed"));
  }
  return {};
}

Status ChaCha20Poly1305::open(std::span<const uint8_t, kNonceSize> nonce,
                              std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                              uint8_t* out) {
  const Error authFailed("chacha20poly1305: message authentication failed");
  if (sealed.size() < kTagSize || sealed.size() > INT_MAX) return authFailed;
  const size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* c = m_impl->dec.get();
  int len = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(c, out + len, &len) != 1) {
    ERR_clear_error();
    secureWipe(out, n);  // never hand out unauthenticated plaintext
    return authFailed;
  }
  return {};
}

Result<Bytes> aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                            std::span<const uint8_t> plaintext) {
  if (key.size() != 32) return Error("crypto/aes: invalid key size");
  if (iv.size() != 12) return Error("invalid IV size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + 16);
  int len = 0;
  int total = 0;
  if (!ctx || plaintext.size() > INT_MAX ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      (total = len, EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) !=
          1) {
    return Error(opensslError("aes-gcm: seal failed"));
  }
  return out;
}

Result<SecretBytes> aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> sealed) {
  if (key.size() != 32) return Error("crypto/aes: invalid key size");
  if (iv.size() != 12) return Error("invalid IV size");
  const Error authFailed("cipher: message authentication failed");
  if (sealed.size() < 16 || sealed.size() > INT_MAX) return authFailed;
  const size_t n = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes out(n + 1);  // +1: never a zero-length buffer for OpenSSL
  int len = 0;
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    ERR_clear_error();
    return authFailed;
  }
  out.resize(n);
  return out;
}

}  // namespace murl::crypto
