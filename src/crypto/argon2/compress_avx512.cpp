// Compression with 512-bit vectors. This file alone is built with
// -mavx512f -mavx512bw; everything in it stays file-local so no AVX-512 code
// leaks into callers that run on other processors. The whole block fits in
// sixteen of the thirty-two registers, so it never goes through memory.
// GCC 12's AVX-512 headers start several intrinsics from a deliberately
// undefined register (_mm512_undefined_epi32), which -Wuninitialized flags
// once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // clang has no such warning group and would reject the pragma
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/argon2/block.h"

#if MURL_ARGON2_X86
#include <immintrin.h>

namespace murl::crypto::argon2 {
namespace {

inline __m512i blaMka(__m512i a, __m512i b) {
  const __m512i m = _mm512_mul_epu32(a, b);
  return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(m, m));
}

inline void gb(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// P on two rows, one per 256-bit half: a = v0..v3, b = v4..v7, c = v8..v11,
// d = v12..v15 of each row. The diagonal step rotates within 256-bit halves.
inline void permuteRows(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  gb(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  gb(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P on four columns, one per 128-bit quarter: x[k] holds the k-th 16-byte
// register of each column. The diagonal step moves words within quarters.
inline void permuteColumns(__m512i& x0, __m512i& x1, __m512i& x2, __m512i& x3, __m512i& x4,
                           __m512i& x5, __m512i& x6, __m512i& x7) {
  gb(x0, x2, x4, x6);
  gb(x1, x3, x5, x7);
  __m512i b0 = _mm512_alignr_epi8(x3, x2, 8);  // v5 v6
  __m512i b1 = _mm512_alignr_epi8(x2, x3, 8);  // v7 v4
  __m512i d0 = _mm512_alignr_epi8(x6, x7, 8);  // v15 v12
  __m512i d1 = _mm512_alignr_epi8(x7, x6, 8);  // v13 v14
  gb(x0, b0, x5, d0);
  gb(x1, b1, x4, d1);
  x2 = _mm512_alignr_epi8(b0, b1, 8);
  x3 = _mm512_alignr_epi8(b1, b0, 8);
  x6 = _mm512_alignr_epi8(d1, d0, 8);
  x7 = _mm512_alignr_epi8(d0, d1, 8);
}

// Rows i and i+1: z[2i] and z[2i+1] hold row i (eight words each).
inline void rowPair(__m512i (&z)[16], int i) {
  __m512i a = _mm512_shuffle_i64x2(z[2 * i], z[2 * i + 2], 0x44);
  __m512i b = _mm512_shuffle_i64x2(z[2 * i], z[2 * i + 2], 0xEE);
  __m512i c = _mm512_shuffle_i64x2(z[2 * i + 1], z[2 * i + 3], 0x44);
  __m512i d = _mm512_shuffle_i64x2(z[2 * i + 1], z[2 * i + 3], 0xEE);
  permuteRows(a, b, c, d);
  z[2 * i] = _mm512_shuffle_i64x2(a, b, 0x44);
  z[2 * i + 2] = _mm512_shuffle_i64x2(a, b, 0xEE);
  z[2 * i + 1] = _mm512_shuffle_i64x2(c, d, 0x44);
  z[2 * i + 3] = _mm512_shuffle_i64x2(c, d, 0xEE);
}

}  // namespace

void compressAvx512(const Block& prev, const Block& ref, Block& out, bool withXor, Block*) {
  const auto* p = reinterpret_cast<const __m512i*>(prev.v);
  const auto* q = reinterpret_cast<const __m512i*>(ref.v);
  auto* o = reinterpret_cast<__m512i*>(out.v);
  __m512i z[16];
  for (int m = 0; m < 16; ++m) {
    z[m] = _mm512_xor_si512(_mm512_load_si512(p + m), _mm512_load_si512(q + m));
  }
  rowPair(z, 0);
  rowPair(z, 2);
  rowPair(z, 4);
  rowPair(z, 6);
  // Register z[2k + h] holds the k-th 16-byte register of columns 4h..4h+3.
  permuteColumns(z[0], z[2], z[4], z[6], z[8], z[10], z[12], z[14]);
  permuteColumns(z[1], z[3], z[5], z[7], z[9], z[11], z[13], z[15]);
  // prev and ref are still in the L1 cache: re-reading them is cheaper than
  // keeping sixteen more registers live.
  if (withXor) {
    for (int m = 0; m < 16; ++m) {
      const __m512i x = _mm512_xor_si512(_mm512_load_si512(p + m), _mm512_load_si512(q + m));
      _mm512_store_si512(o + m, _mm512_ternarylogic_epi64(z[m], x, _mm512_load_si512(o + m), 0x96));
    }
  } else {
    for (int m = 0; m < 16; ++m) {
      const __m512i x = _mm512_xor_si512(_mm512_load_si512(p + m), _mm512_load_si512(q + m));
      _mm512_store_si512(o + m, _mm512_xor_si512(z[m], x));
    }
  }
}

}  // namespace murl::crypto::argon2

#endif  // MURL_ARGON2_X86
