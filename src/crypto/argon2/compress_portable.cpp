#include "crypto/argon2/block.h"

namespace murl::crypto::argon2 {
namespace {

inline uint64_t rotr(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

// RFC 9106 §3.6: BLAKE2b's G with each addition a + b replaced by the
// multiply-hardened a + b + 2 * lo32(a) * lo32(b).
inline uint64_t blaMka(uint64_t a, uint64_t b) {
  return a + b + 2 * (a & 0xffffffffULL) * (b & 0xffffffffULL);
}

inline void gb(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = blaMka(a, b);
  d = rotr(d ^ a, 32);
  c = blaMka(c, d);
  b = rotr(b ^ c, 24);
  a = blaMka(a, b);
  d = rotr(d ^ a, 16);
  c = blaMka(c, d);
  b = rotr(b ^ c, 63);
}

// The permutation P on sixteen words given by their indices in w.
inline void permute(uint64_t* w, const size_t (&i)[16]) {
  gb(w[i[0]], w[i[4]], w[i[8]], w[i[12]]);
  gb(w[i[1]], w[i[5]], w[i[9]], w[i[13]]);
  gb(w[i[2]], w[i[6]], w[i[10]], w[i[14]]);
  gb(w[i[3]], w[i[7]], w[i[11]], w[i[15]]);
  gb(w[i[0]], w[i[5]], w[i[10]], w[i[15]]);
  gb(w[i[1]], w[i[6]], w[i[11]], w[i[12]]);
  gb(w[i[2]], w[i[7]], w[i[8]], w[i[13]]);
  gb(w[i[3]], w[i[4]], w[i[9]], w[i[14]]);
}

}  // namespace

void compressPortable(const Block& prev, const Block& ref, Block& out, bool withXor,
                      Block* scratch) {
  uint64_t* r = scratch[0].v;
  uint64_t* keep = scratch[1].v;
  for (size_t k = 0; k < kBlockWords; ++k) {
    r[k] = prev.v[k] ^ ref.v[k];
    keep[k] = withXor ? r[k] ^ out.v[k] : r[k];
  }
  // The block as an 8x8 matrix of 16-byte registers: P on each row, then
  // on each column.
  for (size_t row = 0; row < 8; ++row) {
    size_t idx[16];
    for (size_t k = 0; k < 16; ++k) idx[k] = 16 * row + k;
    permute(r, idx);
  }
  for (size_t col = 0; col < 8; ++col) {
    size_t idx[16];
    for (size_t k = 0; k < 8; ++k) {
      idx[2 * k] = 2 * col + 16 * k;
      idx[2 * k + 1] = 2 * col + 16 * k + 1;
    }
    permute(r, idx);
  }
  for (size_t k = 0; k < kBlockWords; ++k) out.v[k] = r[k] ^ keep[k];
}

}  // namespace murl::crypto::argon2
