// BLAKE2b (RFC 7693), unkeyed, with any digest length from 1 to 64 bytes,
// and the variable-length hash H' that Argon2 builds on it (RFC 9106 §3.3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace murl::crypto::argon2 {

class Blake2b {
 public:
  static constexpr size_t kMaxDigest = 64;
  static constexpr size_t kBlockSize = 128;

  // digestLength must be 1..64.
  explicit Blake2b(size_t digestLength);
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void update(std::span<const uint8_t> data);
  void updateLe32(uint32_t v);
  // Writes digestLength bytes. The object must not be used afterwards.
  void final(uint8_t* out);

 private:
  void compress(const uint8_t* block, bool last);

  uint64_t m_h[8];
  uint64_t m_t[2] = {0, 0};
  uint8_t m_buf[kBlockSize];
  size_t m_bufLen = 0;
  size_t m_digestLength;
};

// H'^T(in): out.size() is T (at least 1). The input is given in pieces that
// are hashed as if concatenated, after the 4-byte little-endian T.
void blake2bLong(std::span<uint8_t> out, std::initializer_list<std::span<const uint8_t>> in);

}  // namespace murl::crypto::argon2
