// Parts of ML-KEM-768 (crypto/mlkem.h) that its tests reach directly: the
// matrix sampler with its byte stream, and the rounding of coefficients.
// Nothing outside src/crypto and its tests includes this header.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace murl::crypto::mlkem768::detail {

inline constexpr int16_t kQ = 3329;
inline constexpr size_t kN = 256;
using Poly = std::array<int16_t, kN>;

// A byte stream read front to back, as the matrix sampler consumes its
// extendable-output function. Tests feed the sampler crafted streams.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next out.size() bytes of the stream.
  virtual void read(std::span<uint8_t> out) = 0;
};

// SHAKE-128(rho || a || b), read as a stream of any length. libcrypto 3.0
// squeezes a SHAKE context only once, so the stream squeezes three rate
// blocks first (enough for all but about one seed in 2^38 of the sampler's)
// and, when a reader goes past them, absorbs the same input again and
// squeezes a longer output, of which it serves the part not yet read.
class Shake128Stream final : public ByteStream {
 public:
  static constexpr size_t kRate = 168;
  static constexpr size_t kFirstSqueeze = 3 * kRate;

  Shake128Stream();
  ~Shake128Stream() override;
  Shake128Stream(const Shake128Stream&) = delete;
  Shake128Stream& operator=(const Shake128Stream&) = delete;

  // Starts the stream of a new input.
  void reset(std::span<const uint8_t, 32> rho, uint8_t a, uint8_t b);
  void read(std::span<uint8_t> out) override;

 private:
  void squeeze(size_t length);

  EVP_MD_CTX* m_ctx;
  std::array<uint8_t, 34> m_input{};
  std::vector<uint8_t> m_output;
  size_t m_position = 0;
};

// SampleNTT (FIPS 203 Algorithm 7): the 256 coefficients of one matrix entry
// by rejection from the stream, 168 bytes at a time; candidates of q and
// above are skipped. Returns the number of bytes read. The stream is the
// expansion of the public seed rho, so the rejections may branch.
size_t sampleNtt(ByteStream& stream, Poly& out);

// Compress_d and Decompress_d of FIPS 203 section 4.2.1 (x in [0, q),
// y in [0, 2^d)), by multiplication and shift: no division on secrets.
uint16_t compress(uint16_t x, unsigned d);
uint16_t decompress(uint16_t y, unsigned d);

}  // namespace murl::crypto::mlkem768::detail
