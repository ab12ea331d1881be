// ML-KEM-768 (FIPS 203). Section and algorithm numbers below are FIPS 203's.
//
// Arithmetic: coefficients are int16_t modulo q = 3329, reduced with
// Montgomery (R = 2^16) and Barrett reductions, never with / or %. The NTT
// domain keeps the factor R^-1 of each Montgomery product: multiplyNtts
// leaves R^-1, the inverse NTT multiplies by R, and key generation
// multiplies by R once (toMontgomery), so every value written out is the
// plain residue. Bounds are noted where a sum could approach 2^15.
//
// Constant time: secrets are s, e, y, e1, e2, the message m and everything
// derived from them (including the re-encryption in decapsulation). They
// only ever flow through additions, multiplications, shifts and masks; the
// masks made from one secret bit go through valueBarrier, so the compiler
// cannot see that a mask is all-zero or all-one and turn the select back
// into a branch.
#include "crypto/mlkem.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/crypto.h"
#include "crypto/mlkem_internal.h"

// Under valgrind's memcheck the constant-time test marks the secrets
// undefined; a value that is public by construction (rho, which the
// encapsulation key carries in the clear) is declared defined again before
// the matrix sampler branches on it. Outside valgrind this is a no-op.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MURL_DECLASSIFY(p, n) (void)VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define MURL_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace murl::crypto::mlkem768 {

using detail::kN;
using detail::kQ;
using detail::Poly;

namespace {

constexpr size_t kK = 3;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr size_t kPolyBytes = 384;                  // ByteEncode_12 of one polynomial
constexpr size_t kVectorBytes = kK * kPolyBytes;    // 1152
constexpr size_t kCompressedU = kK * kN * kDu / 8;  // 960
constexpr size_t kCompressedV = kN * kDv / 8;       // 128
constexpr size_t kPrfBytes = 64 * 2;                // PRF_eta output for eta = 2
static_assert(kEncapsulationKeySize == kVectorBytes + 32);
static_assert(kCiphertextSize == kCompressedU + kCompressedV);
static_assert(kDecapsulationKeySize == kVectorBytes + kEncapsulationKeySize + 32 + 32);

using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// ---- Modular arithmetic ----------------------------------------------------

constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16
static_assert(static_cast<int16_t>(kQ * kQInv) == 1);

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr int16_t montgomeryReduce(int32_t a) {
  const auto t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

constexpr int16_t fqmul(int16_t a, int16_t b) {
  return montgomeryReduce(static_cast<int32_t>(a) * b);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr int16_t barrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// A representative in (-q, q) moved to [0, q): adds q when negative (the
// sign bit as a mask).
constexpr uint16_t toUnsigned(int16_t a) {
  return static_cast<uint16_t>(a + ((a >> 15) & kQ));
}

constexpr int64_t powMod(int64_t base, int64_t exp) {
  int64_t r = 1;
  for (; exp > 0; --exp) r = r * base % kQ;
  return r;
}
constexpr int16_t centered(int64_t a) {
  a %= kQ;
  if (a < 0) a += kQ;
  return static_cast<int16_t>(a > kQ / 2 ? a - kQ : a);
}
constexpr unsigned bitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// zeta = 17, the primitive 256th root of unity (section 4.3), times R.
constexpr int64_t kR = (int64_t{1} << 16) % kQ;
// kZetas[i] = 17^BitRev7(i) * R, the factors of the NTT (Algorithms 9, 10).
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = centered(powMod(17, bitRev7(i)) * kR);
  return z;
}();
// kGammas[i] = 17^(2 BitRev7(i) + 1) * R, of the base-case products (Algorithm 11).
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = centered(powMod(17, 2 * bitRev7(i) + 1) * kR);
  return g;
}();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);
// The inverse NTT's scaling by 128^-1, with R^2 so that fqmul leaves a factor R.
constexpr int16_t kInvNttScale = centered(powMod(2, 32 - 7));  // 2^32 / 128 mod q
constexpr int16_t kRSquared = centered(powMod(2, 32));         // R^2 mod q

// ---- Polynomials ------------------------------------------------------------

// Algorithm 9. Input |a| < q; output |a| < 8q (one q per layer).
void ntt(Poly& r) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
}

// Algorithm 10, times R (see the top of the file). Input |a| <= q/2 (reduced).
void inverseNtt(Poly& r) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        r[j] = barrettReduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, kInvNttScale);
}

void reduce(Poly& p) {
  for (auto& c : p) c = barrettReduce(c);
}

void add(Poly& r, const Poly& a) {
  for (size_t i = 0; i < kN; ++i) r[i] = static_cast<int16_t>(r[i] + a[i]);
}

// r += a o b in the NTT domain (Algorithms 11, 12), times R^-1. Inputs
// |a|, |b| < q; each call adds less than 2q per coefficient, so three
// accumulated products stay below 6q < 2^15.
void multiplyNttsAccumulate(Poly& r, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN / 2; ++i) {
    const int16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    const int16_t c0 = static_cast<int16_t>(fqmul(fqmul(a1, b1), kGammas[i]) + fqmul(a0, b0));
    const int16_t c1 = static_cast<int16_t>(fqmul(a0, b1) + fqmul(a1, b0));
    r[2 * i] = static_cast<int16_t>(r[2 * i] + c0);
    r[2 * i + 1] = static_cast<int16_t>(r[2 * i + 1] + c1);
  }
}

// The inner product of two vectors in the NTT domain, reduced.
Poly innerProduct(const PolyVec& a, const PolyVec& b) {
  Poly r{};
  for (size_t j = 0; j < kK; ++j) multiplyNttsAccumulate(r, a[j], b[j]);
  reduce(r);
  return r;
}

// ---- Encodings (section 4.2.1) ----------------------------------------------

// floor(n / q) = (n * kReciprocal) >> 36 for every n < 2^23 (the error of
// the rounded reciprocal stays below 1/q over that range), checked for every
// input below.
constexpr uint64_t kReciprocal = ((uint64_t{1} << 36) + kQ - 1) / kQ;

constexpr uint16_t compressValue(uint16_t x, unsigned d) {
  // round(2^d x / q) = floor((2^d x + (q - 1) / 2) / q): q is odd, so the
  // exact half never occurs.
  const uint64_t n = (static_cast<uint64_t>(x) << d) + (kQ - 1) / 2;
  return static_cast<uint16_t>(((n * kReciprocal) >> 36) & ((1u << d) - 1));
}

// Compile-time proof against the definition, by exact rational rounding
// (2^(d+1) x + q) / 2q, for every input and every d the scheme uses.
constexpr bool compressIsExact(unsigned d) {
  for (uint32_t x = 0; x < static_cast<uint32_t>(kQ); ++x) {
    const uint32_t exact = (((x << (d + 1)) + kQ) / (2 * kQ)) & ((1u << d) - 1);
    if (compressValue(static_cast<uint16_t>(x), d) != exact) return false;
  }
  return true;
}
static_assert(compressIsExact(1) && compressIsExact(4) && compressIsExact(5) &&
              compressIsExact(10) && compressIsExact(11));

// round(q y / 2^d) = (q y + 2^(d-1)) >> d
constexpr uint16_t decompressValue(uint16_t y, unsigned d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// ByteEncode_d of 256 values below 2^d, least significant bit first. The
// loop shape depends on d alone.
template <unsigned D>
void encodeBits(const std::array<uint16_t, kN>& in, uint8_t* out) {
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= static_cast<uint32_t>(in[i]) << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <unsigned D>
void decodeBits(const uint8_t* in, std::array<uint16_t, kN>& out) {
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN * D / 8; ++i) {
    acc |= static_cast<uint32_t>(in[i]) << bits;
    bits += 8;
    while (bits >= D) {
      out[o++] = static_cast<uint16_t>(acc & ((1u << D) - 1));
      acc >>= D;
      bits -= D;
    }
  }
}

// ByteEncode_12 of a reduced polynomial (|c| < q), as residues in [0, q).
void encodePoly(const Poly& p, uint8_t* out) {
  std::array<uint16_t, kN> v{};
  for (size_t i = 0; i < kN; ++i) v[i] = toUnsigned(p[i]);
  encodeBits<12>(v, out);
  secureWipe(v.data(), sizeof v);
}

// ByteDecode_12: 12-bit values taken mod q (one conditional subtraction,
// as a mask: the decapsulation key's polynomial is secret).
void decodePoly(const uint8_t* in, Poly& p) {
  std::array<uint16_t, kN> v{};
  decodeBits<12>(in, v);
  for (size_t i = 0; i < kN; ++i) {
    const auto t = static_cast<int16_t>(static_cast<int16_t>(v[i]) - kQ);
    p[i] = static_cast<int16_t>(t + ((t >> 15) & kQ));
  }
  secureWipe(v.data(), sizeof v);
}

// Hides a value from the optimiser, so that a mask derived from a secret bit
// stays arithmetic instead of becoming a branch.
inline uint32_t valueBarrier(uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// Decompress_1(ByteDecode_1(m)): each bit selects 0 or (q + 1) / 2.
void messageToPoly(const uint8_t* m, Poly& p) {
  for (size_t i = 0; i < 32; ++i) {
    for (unsigned j = 0; j < 8; ++j) {
      const uint32_t mask = valueBarrier(0u - ((static_cast<uint32_t>(m[i]) >> j) & 1u));
      p[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

// ByteEncode_1(Compress_1(p)) of a reduced polynomial.
void polyToMessage(const Poly& p, uint8_t* m) {
  for (size_t i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    for (unsigned j = 0; j < 8; ++j) {
      byte |= static_cast<uint32_t>(compressValue(toUnsigned(p[8 * i + j]), 1)) << j;
    }
    m[i] = static_cast<uint8_t>(byte);
  }
}

template <unsigned D>
void compressPoly(const Poly& p, uint8_t* out) {
  std::array<uint16_t, kN> v{};
  for (size_t i = 0; i < kN; ++i) v[i] = compressValue(toUnsigned(p[i]), D);
  encodeBits<D>(v, out);
  secureWipe(v.data(), sizeof v);
}

template <unsigned D>
void decompressPoly(const uint8_t* in, Poly& p) {
  std::array<uint16_t, kN> v{};
  decodeBits<D>(in, v);
  for (size_t i = 0; i < kN; ++i) p[i] = static_cast<int16_t>(decompressValue(v[i], D));
}

// ---- Hash functions (section 4.1) -------------------------------------------

// Digests cannot fail with valid arguments; a failure is a broken library,
// not bad input, so it aborts (as the rest of the crypto layer does).
void must(int ok) {
  if (ok != 1) std::abort();
}

struct Digests {
  EVP_MD* sha3_256;
  EVP_MD* sha3_512;
  EVP_MD* shake128;
  EVP_MD* shake256;
};

// Fetched once: an implicit fetch on every initialisation costs a lookup
// under a lock each time. Kept for the life of the process.
const Digests& digests() {
  static const Digests d = [] {
    Digests f{
        EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
        EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
    if (!f.sha3_256 || !f.sha3_512 || !f.shake128 || !f.shake256) std::abort();
    return f;
  }();
  return d;
}

// One digest context for all the hashing of an operation.
class Hasher {
 public:
  Hasher() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr) std::abort();
  }
  ~Hasher() { EVP_MD_CTX_free(m_ctx); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void run(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
           size_t outLen, bool xof) {
    must(EVP_DigestInit_ex2(m_ctx, md, nullptr));
    for (auto p : parts) must(EVP_DigestUpdate(m_ctx, p.data(), p.size()));
    if (xof) {
      must(EVP_DigestFinalXOF(m_ctx, out, outLen));
    } else {
      unsigned int len = 0;
      must(EVP_DigestFinal_ex(m_ctx, out, &len));
    }
  }

  // H: SHA3-256.
  void h(std::span<const uint8_t> in, uint8_t out[32]) {
    run(digests().sha3_256, {in}, out, 32, false);
  }
  // G: SHA3-512 of a 32-byte input and an optional suffix.
  void g(std::initializer_list<std::span<const uint8_t>> in, uint8_t out[64]) {
    run(digests().sha3_512, in, out, 64, false);
  }
  // J: SHAKE-256 to 32 bytes.
  void j(std::span<const uint8_t> z, std::span<const uint8_t> c, uint8_t out[32]) {
    run(digests().shake256, {z, c}, out, 32, true);
  }
  // PRF_2(s, b): SHAKE-256 of s || b to 128 bytes.
  void prf(std::span<const uint8_t> s, uint8_t b, uint8_t out[kPrfBytes]) {
    run(digests().shake256, {s, std::span<const uint8_t>(&b, 1)}, out, kPrfBytes, true);
  }

 private:
  EVP_MD_CTX* m_ctx;
};

// SamplePolyCBD_2 (Algorithm 8): each coefficient the difference of two
// sums of two bits.
void sampleCbd2(const uint8_t buf[kPrfBytes], Poly& p) {
  for (size_t i = 0; i < kN / 8; ++i) {
    const uint32_t t = static_cast<uint32_t>(buf[4 * i]) |
                       (static_cast<uint32_t>(buf[4 * i + 1]) << 8) |
                       (static_cast<uint32_t>(buf[4 * i + 2]) << 16) |
                       (static_cast<uint32_t>(buf[4 * i + 3]) << 24);
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (unsigned j = 0; j < 8; ++j) {
      const auto a = static_cast<int16_t>((d >> (4 * j)) & 3u);
      const auto b = static_cast<int16_t>((d >> (4 * j + 2)) & 3u);
      p[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

// A vector of CBD_2 samples from PRF(seed, n), PRF(seed, n + 1), ...
void sampleNoise(Hasher& hasher, std::span<const uint8_t> seed, uint8_t n, PolyVec& out) {
  uint8_t buf[kPrfBytes];
  for (size_t i = 0; i < kK; ++i) {
    hasher.prf(seed, static_cast<uint8_t>(n + i), buf);
    sampleCbd2(buf, out[i]);
  }
  secureWipe(buf, sizeof buf);
}

// The matrix A-hat of rho (Algorithm 13 step 3), or its transpose:
// entry (i, j) is SampleNTT(rho || j || i).
void generateMatrix(std::span<const uint8_t, 32> rho, bool transposed, Matrix& a) {
  detail::Shake128Stream stream;
  for (uint8_t i = 0; i < kK; ++i) {
    for (uint8_t j = 0; j < kK; ++j) {
      if (transposed) {
        stream.reset(rho, i, j);
      } else {
        stream.reset(rho, j, i);
      }
      detail::sampleNtt(stream, a[i][j]);
    }
  }
}

// Wipes a secret working value on every way out of a function.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secureWipe(&v, sizeof v); }
};

// ---- K-PKE (section 5) -------------------------------------------------------

// K-PKE.Encrypt (Algorithm 14) with ek = t-hat || rho, message m and
// randomness r (32 bytes each). The matrix is sampled from the public rho;
// everything else depends on m and r and stays branch-free.
void pkeEncrypt(Hasher& hasher, const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
  PolyVec tHat;
  for (size_t i = 0; i < kK; ++i) decodePoly(ek + i * kPolyBytes, tHat[i]);
  Matrix aT;
  generateMatrix(std::span<const uint8_t, 32>(ek + kVectorBytes, 32), true, aT);

  Wiped<PolyVec> y, e1, u;
  Wiped<Poly> e2, mu, v;
  const std::span<const uint8_t> seed(r, 32);
  sampleNoise(hasher, seed, 0, y.v);
  sampleNoise(hasher, seed, static_cast<uint8_t>(kK), e1.v);
  {
    Wiped<std::array<uint8_t, kPrfBytes>> buf;
    hasher.prf(seed, static_cast<uint8_t>(2 * kK), buf.v.data());
    sampleCbd2(buf.v.data(), e2.v);
  }
  for (auto& p : y.v) {
    ntt(p);
    reduce(p);
  }
  for (size_t i = 0; i < kK; ++i) {
    u.v[i] = innerProduct(aT[i], y.v);
    inverseNtt(u.v[i]);
    add(u.v[i], e1.v[i]);
    reduce(u.v[i]);
    compressPoly<kDu>(u.v[i], c + i * (kN * kDu / 8));
  }
  v.v = innerProduct(tHat, y.v);
  inverseNtt(v.v);
  messageToPoly(m, mu.v);
  add(v.v, e2.v);
  add(v.v, mu.v);
  reduce(v.v);
  compressPoly<kDv>(v.v, c + kCompressedU);
}

// K-PKE.Decrypt (Algorithm 15): the message of ciphertext c under the
// encoded secret vector s-hat.
void pkeDecrypt(const uint8_t* dkPke, const uint8_t* c, uint8_t* m) {
  Wiped<PolyVec> sHat;
  Wiped<Poly> w;
  PolyVec u;
  Poly v;
  for (size_t i = 0; i < kK; ++i) {
    decodePoly(dkPke + i * kPolyBytes, sHat.v[i]);
    decompressPoly<kDu>(c + i * (kN * kDu / 8), u[i]);
    ntt(u[i]);
    reduce(u[i]);
  }
  decompressPoly<kDv>(c + kCompressedU, v);
  w.v = innerProduct(sHat.v, u);
  inverseNtt(w.v);
  // w = v - s^T u
  for (size_t i = 0; i < kN; ++i) w.v[i] = static_cast<int16_t>(v[i] - w.v[i]);
  reduce(w.v);
  polyToMessage(w.v, m);
}

Status checkLength(std::span<const uint8_t> data, size_t expected, const char* what) {
  if (data.size() != expected) {
    return errorf("ml-kem-768: %s must be %zu bytes, not %zu", what, expected, data.size());
  }
  return {};
}

}  // namespace

// ---- The sampler and the rounding (mlkem_internal.h) ------------------------

namespace detail {

Shake128Stream::Shake128Stream() : m_ctx(EVP_MD_CTX_new()) {
  if (m_ctx == nullptr) std::abort();
  m_output.reserve(kFirstSqueeze);
}

Shake128Stream::~Shake128Stream() {
  EVP_MD_CTX_free(m_ctx);
}

void Shake128Stream::reset(std::span<const uint8_t, 32> rho, uint8_t a, uint8_t b) {
  std::memcpy(m_input.data(), rho.data(), 32);
  m_input[32] = a;
  m_input[33] = b;
  squeeze(kFirstSqueeze);
  m_position = 0;
}

void Shake128Stream::squeeze(size_t length) {
  m_output.resize(length);
  must(EVP_DigestInit_ex2(m_ctx, digests().shake128, nullptr));
  must(EVP_DigestUpdate(m_ctx, m_input.data(), m_input.size()));
  must(EVP_DigestFinalXOF(m_ctx, m_output.data(), m_output.size()));
}

void Shake128Stream::read(std::span<uint8_t> out) {
  if (out.size() > m_output.size() - m_position) {
    // Past what was squeezed: squeeze again from the start, at least twice
    // as long, and keep serving from the same position (the earlier output
    // is a prefix of the longer one).
    size_t length = 2 * m_output.size();
    while (length < m_position + out.size()) length *= 2;
    squeeze(length);
  }
  std::memcpy(out.data(), m_output.data() + m_position, out.size());
  m_position += out.size();
}

size_t sampleNtt(ByteStream& stream, Poly& out) {
  std::array<uint8_t, Shake128Stream::kRate> block{};
  size_t read = 0;
  size_t j = 0;
  while (j < kN) {
    stream.read(block);
    read += block.size();
    for (size_t i = 0; i + 3 <= block.size() && j < kN; i += 3) {
      const auto d1 = static_cast<uint16_t>(block[i] | ((block[i + 1] & 0x0f) << 8));
      const auto d2 = static_cast<uint16_t>((block[i + 1] >> 4) | (block[i + 2] << 4));
      if (d1 < kQ) out[j++] = static_cast<int16_t>(d1);
      if (d2 < kQ && j < kN) out[j++] = static_cast<int16_t>(d2);
    }
  }
  return read;
}

uint16_t compress(uint16_t x, unsigned d) {
  return compressValue(x, d);
}

uint16_t decompress(uint16_t y, unsigned d) {
  return decompressValue(y, d);
}

}  // namespace detail

// ---- ML-KEM (section 6) --------------------------------------------------------

Result<KeyPair> fromSeed(std::span<const uint8_t> d, std::span<const uint8_t> z) {
  if (Status s = checkLength(d, kSeedSize, "seed d"); !s) return s.error();
  if (Status s = checkLength(z, kSeedSize, "seed z"); !s) return s.error();
  Hasher hasher;
  KeyPair pair;
  pair.decapsulationKey.resize(kDecapsulationKeySize);
  uint8_t* dk = pair.decapsulationKey.data();
  uint8_t* ek = pair.encapsulationKey.data();

  // K-PKE.KeyGen (Algorithm 13): (rho, sigma) = G(d || k). The byte k
  // separates the parameter sets (the final text; drafts hashed d alone).
  Wiped<std::array<uint8_t, 64>> rhoSigma;
  const uint8_t k = kK;
  hasher.g({d, std::span<const uint8_t>(&k, 1)}, rhoSigma.v.data());
  const std::span<const uint8_t, 32> rho(rhoSigma.v.data(), 32);
  const std::span<const uint8_t> sigma(rhoSigma.v.data() + 32, 32);
  MURL_DECLASSIFY(rhoSigma.v.data(), 32);  // rho is the public end of ek

  Matrix a;
  generateMatrix(rho, false, a);
  Wiped<PolyVec> s, e, t;
  sampleNoise(hasher, sigma, 0, s.v);
  sampleNoise(hasher, sigma, static_cast<uint8_t>(kK), e.v);
  for (size_t i = 0; i < kK; ++i) {
    ntt(s.v[i]);
    reduce(s.v[i]);
    ntt(e.v[i]);
    reduce(e.v[i]);
  }
  for (size_t i = 0; i < kK; ++i) {
    t.v[i] = innerProduct(a[i], s.v);
    // innerProduct left R^-1; multiplying by R^2 in Montgomery form gives R^0.
    for (auto& c : t.v[i]) c = fqmul(c, kRSquared);
    add(t.v[i], e.v[i]);
    reduce(t.v[i]);
    encodePoly(t.v[i], ek + i * kPolyBytes);
    encodePoly(s.v[i], dk + i * kPolyBytes);
  }
  std::memcpy(ek + kVectorBytes, rho.data(), 32);

  // ML-KEM.KeyGen_internal (Algorithm 16): dk = dk_PKE || ek || H(ek) || z.
  std::memcpy(dk + kVectorBytes, ek, kEncapsulationKeySize);
  hasher.h(pair.encapsulationKey, dk + kVectorBytes + kEncapsulationKeySize);
  std::memcpy(dk + kVectorBytes + kEncapsulationKeySize + 32, z.data(), 32);
  return pair;
}

Result<KeyPair> generate() {
  Wiped<std::array<uint8_t, 64>> seeds;
  if (Status s = randomBytes(seeds.v); !s) return s.error().wrap("ml-kem-768");
  return fromSeed(std::span(seeds.v).first(32), std::span(seeds.v).last(32));
}

Status checkEncapsulationKey(std::span<const uint8_t> ek) {
  if (Status s = checkLength(ek, kEncapsulationKeySize, "encapsulation key"); !s) return s;
  // Section 7.2: ByteEncode_12(ByteDecode_12(ek)) == ek, that is, no
  // 12-bit value of q or more. The key is public; the loop may branch.
  for (size_t i = 0; i < kVectorBytes; i += 3) {
    const unsigned v0 = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
    const unsigned v1 = (ek[i + 1] >> 4) | (static_cast<unsigned>(ek[i + 2]) << 4);
    if (v0 >= static_cast<unsigned>(kQ) || v1 >= static_cast<unsigned>(kQ)) {
      return errorf("ml-kem-768: encapsulation key coefficient %zu is not below q",
                    i / 3 * 2 + (v0 >= static_cast<unsigned>(kQ) ? 0 : 1));
    }
  }
  return {};
}

Result<Encapsulation> encapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t> m) {
  if (Status s = checkEncapsulationKey(ek); !s) return s.error();
  if (Status s = checkLength(m, kSeedSize, "message"); !s) return s.error();
  Hasher hasher;
  // Algorithm 17: (K, r) = G(m || H(ek)).
  uint8_t hashEk[32];
  hasher.h(ek, hashEk);
  Wiped<std::array<uint8_t, 64>> kr;
  hasher.g({m, hashEk}, kr.v.data());
  Encapsulation out;
  pkeEncrypt(hasher, ek.data(), m.data(), kr.v.data() + 32, out.ciphertext.data());
  out.sharedSecret.assign(kr.v.begin(), kr.v.begin() + 32);
  return out;
}

Result<Encapsulation> encapsulate(std::span<const uint8_t> ek) {
  Wiped<std::array<uint8_t, kSeedSize>> m;
  if (Status s = randomBytes(m.v); !s) return s.error().wrap("ml-kem-768");
  return encapsulateWith(ek, m.v);
}

Result<SecretBytes> decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (Status s = checkLength(dk, kDecapsulationKeySize, "decapsulation key"); !s) {
    return s.error();
  }
  if (Status s = checkLength(c, kCiphertextSize, "ciphertext"); !s) return s.error();
  const uint8_t* dkPke = dk.data();
  const uint8_t* ek = dk.data() + kVectorBytes;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;

  Hasher hasher;
  // Section 7.3: the key's copy of H(ek) must match its ek.
  uint8_t hashEk[32];
  hasher.h({ek, kEncapsulationKeySize}, hashEk);
  if (!constantTimeEqual(hashEk, {h, 32})) {
    return Error("ml-kem-768: decapsulation key is inconsistent (hash check failed)");
  }

  // Algorithm 18.
  Wiped<std::array<uint8_t, 32>> mPrime;
  pkeDecrypt(dkPke, c.data(), mPrime.v.data());
  Wiped<std::array<uint8_t, 64>> kr;
  hasher.g({mPrime.v, {h, 32}}, kr.v.data());
  Wiped<std::array<uint8_t, 32>> kBar;
  hasher.j({z, 32}, c, kBar.v.data());
  Wiped<Ciphertext> cPrime;
  pkeEncrypt(hasher, ek, mPrime.v.data(), kr.v.data() + 32, cPrime.v.data());

  // c == c' over every byte (a difference anywhere, after a zero byte
  // too, counts), folded into a mask without a branch.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint32_t>(c[i] ^ cPrime.v[i]);
  const uint32_t equal = valueBarrier((diff - 1) >> 31);  // 1 when diff == 0
  const auto keep = static_cast<uint8_t>(0u - equal);
  SecretBytes shared(kSharedSecretSize);
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    shared[i] = static_cast<uint8_t>((kr.v[i] & keep) | (kBar.v[i] & static_cast<uint8_t>(~keep)));
  }
  return shared;
}

}  // namespace murl::crypto::mlkem768
