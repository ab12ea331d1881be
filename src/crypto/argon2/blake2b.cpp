#include "crypto/argon2/blake2b.h"

#include <algorithm>
#include <cstring>

#include "util/secret.h"

namespace murl::crypto::argon2 {
namespace {

// RFC 7693 §2.6: the SHA-512 initialisation vector.
constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// RFC 7693 §2.7: message word schedule.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline uint64_t rotr(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Blake2b::Blake2b(size_t digestLength) : m_digestLength(digestLength) {
  std::copy(std::begin(kIv), std::end(kIv), m_h);
  // Parameter block word 0: digest length, key length 0, fanout 1, depth 1.
  m_h[0] ^= 0x01010000ULL ^ static_cast<uint64_t>(digestLength);
}

Blake2b::~Blake2b() {
  secureWipe(m_h, sizeof m_h);
  secureWipe(m_buf, sizeof m_buf);
}

void Blake2b::compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  uint64_t v[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = m_h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= m_t[0];
  v[13] ^= m_t[1];
  if (last) v[14] = ~v[14];
  auto g = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) m_h[i] ^= v[i] ^ v[i + 8];
  secureWipe(m, sizeof m);
  secureWipe(v, sizeof v);
}

void Blake2b::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The last block must go through compress(last=true), so a full buffer
    // is only compressed once more input is known to follow.
    if (m_bufLen == kBlockSize) {
      m_t[0] += kBlockSize;
      if (m_t[0] < kBlockSize) ++m_t[1];
      compress(m_buf, false);
      m_bufLen = 0;
    }
    const size_t take = std::min(n, kBlockSize - m_bufLen);
    std::memcpy(m_buf + m_bufLen, p, take);
    m_bufLen += take;
    p += take;
    n -= take;
  }
}

void Blake2b::updateLe32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  update(b);
}

void Blake2b::final(uint8_t* out) {
  m_t[0] += m_bufLen;
  if (m_t[0] < m_bufLen) ++m_t[1];
  std::memset(m_buf + m_bufLen, 0, kBlockSize - m_bufLen);
  compress(m_buf, true);
  uint8_t full[kMaxDigest];
  for (int i = 0; i < 8; ++i) store64(full + 8 * i, m_h[i]);
  std::memcpy(out, full, m_digestLength);
  secureWipe(full, sizeof full);
}

void blake2bLong(std::span<uint8_t> out, std::initializer_list<std::span<const uint8_t>> in) {
  const size_t t = out.size();
  if (t <= Blake2b::kMaxDigest) {
    Blake2b h(t);
    h.updateLe32(static_cast<uint32_t>(t));
    for (auto piece : in) h.update(piece);
    h.final(out.data());
    return;
  }
  // RFC 9106 §3.3: r = ceil(T/32) - 2 full 64-byte hashes, each contributing
  // its first 32 bytes, then a last hash of the remaining T - 32r bytes.
  const size_t r = (t + 31) / 32 - 2;
  uint8_t v[Blake2b::kMaxDigest];
  {
    Blake2b h(Blake2b::kMaxDigest);
    h.updateLe32(static_cast<uint32_t>(t));
    for (auto piece : in) h.update(piece);
    h.final(v);
  }
  std::memcpy(out.data(), v, 32);
  size_t pos = 32;
  for (size_t i = 1; i < r; ++i) {
    Blake2b h(Blake2b::kMaxDigest);
    h.update(v);
    h.final(v);
    std::memcpy(out.data() + pos, v, 32);
    pos += 32;
  }
  Blake2b h(t - pos);
  h.update(v);
  h.final(out.data() + pos);
  secureWipe(v, sizeof v);
}

}  // namespace murl::crypto::argon2
