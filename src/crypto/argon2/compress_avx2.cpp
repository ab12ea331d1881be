// Compression with 256-bit vectors. This file alone is built with -mavx2;
// everything in it stays file-local so no AVX2 code leaks into callers that
// run on other processors.
#include "crypto/argon2/block.h"

#if MURL_ARGON2_X86
#include <immintrin.h>

namespace murl::crypto::argon2 {
namespace {

// a + b + 2 * lo32(a) * lo32(b) in each 64-bit lane.
inline __m256i blaMka(__m256i a, __m256i b) {
  const __m256i m = _mm256_mul_epu32(a, b);
  return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(m, m));
}

inline __m256i rotr32(__m256i x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}
inline __m256i rotr24(__m256i x) {
  const __m256i k = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5,
                                     6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, k);
}
inline __m256i rotr16(__m256i x) {
  const __m256i k = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4,
                                     5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, k);
}
inline __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// The quarter-round GB on four independent word quadruples at once.
inline void gb(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blaMka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blaMka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// P on one row held as a = v0..v3, b = v4..v7, c = v8..v11, d = v12..v15:
// the column step is one vector GB; the diagonal step rotates b, c, d by
// one, two and three words so the diagonals line up, then rotates back.
inline void permuteRow(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  gb(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  gb(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// P on two instances at once, one per 128-bit half: x[k] holds the k-th
// 16-byte register (words v2k, v2k+1) of each instance. The diagonal step
// only moves words within 128-bit halves.
inline void permutePair(__m256i (&x)[8]) {
  gb(x[0], x[2], x[4], x[6]);
  gb(x[1], x[3], x[5], x[7]);
  __m256i b0 = _mm256_alignr_epi8(x[3], x[2], 8);  // v5 v6
  __m256i b1 = _mm256_alignr_epi8(x[2], x[3], 8);  // v7 v4
  __m256i d0 = _mm256_alignr_epi8(x[6], x[7], 8);  // v15 v12
  __m256i d1 = _mm256_alignr_epi8(x[7], x[6], 8);  // v13 v14
  gb(x[0], b0, x[5], d0);
  gb(x[1], b1, x[4], d1);
  x[2] = _mm256_alignr_epi8(b0, b1, 8);
  x[3] = _mm256_alignr_epi8(b1, b0, 8);
  x[6] = _mm256_alignr_epi8(d1, d0, 8);
  x[7] = _mm256_alignr_epi8(d0, d1, 8);
}

}  // namespace

void compressAvx2(const Block& prev, const Block& ref, Block& out, bool withXor, Block* scratch) {
  constexpr int kVecs = kBlockWords / 4;
  const auto* p = reinterpret_cast<const __m256i*>(prev.v);
  const auto* q = reinterpret_cast<const __m256i*>(ref.v);
  auto* o = reinterpret_cast<__m256i*>(out.v);
  auto* r = reinterpret_cast<__m256i*>(scratch[0].v);
  auto* keep = reinterpret_cast<__m256i*>(scratch[1].v);
  if (withXor) {
    for (int k = 0; k < kVecs; ++k) {
      const __m256i x = _mm256_xor_si256(_mm256_load_si256(p + k), _mm256_load_si256(q + k));
      _mm256_store_si256(r + k, x);
      _mm256_store_si256(keep + k, _mm256_xor_si256(x, _mm256_load_si256(o + k)));
    }
  } else {
    for (int k = 0; k < kVecs; ++k) {
      const __m256i x = _mm256_xor_si256(_mm256_load_si256(p + k), _mm256_load_si256(q + k));
      _mm256_store_si256(r + k, x);
      _mm256_store_si256(keep + k, x);
    }
  }
  // Rows: row i is words 16i..16i+15, i.e. vectors 4i..4i+3.
  for (int row = 0; row < 8; row += 2) {
    __m256i a0 = r[4 * row], b0 = r[4 * row + 1], c0 = r[4 * row + 2], d0 = r[4 * row + 3];
    __m256i a1 = r[4 * row + 4], b1 = r[4 * row + 5], c1 = r[4 * row + 6], d1 = r[4 * row + 7];
    permuteRow(a0, b0, c0, d0);
    permuteRow(a1, b1, c1, d1);
    r[4 * row] = a0, r[4 * row + 1] = b0, r[4 * row + 2] = c0, r[4 * row + 3] = d0;
    r[4 * row + 4] = a1, r[4 * row + 5] = b1, r[4 * row + 6] = c1, r[4 * row + 7] = d1;
  }
  // Columns j and j+1 together: their k-th registers are words
  // 16k+2j..16k+2j+3, one vector.
  for (int j = 0; j < 8; j += 2) {
    __m256i x[8];
    for (int k = 0; k < 8; ++k) x[k] = r[4 * k + j / 2];
    permutePair(x);
    for (int k = 0; k < 8; ++k) {
      const int at = 4 * k + j / 2;
      _mm256_store_si256(o + at, _mm256_xor_si256(x[k], keep[at]));
    }
  }
}

}  // namespace murl::crypto::argon2

#endif  // MURL_ARGON2_X86
