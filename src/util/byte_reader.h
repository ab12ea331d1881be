// Bounded reader over outside bytes. Every read checks the remaining length
// first; a short buffer yields false / nullopt, never a read past the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace murl {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}

  size_t remaining() const { return m_data.size() - m_pos; }
  bool empty() const { return remaining() == 0; }

  std::optional<uint8_t> u8();
  std::optional<uint16_t> u16be();
  std::optional<uint32_t> u32be();
  std::optional<uint64_t> u64be();
  // The next n bytes, or nullopt when fewer remain.
  std::optional<std::span<const uint8_t>> bytes(size_t n);
  std::span<const uint8_t> rest();

 private:
  std::span<const uint8_t> m_data;
  size_t m_pos = 0;
};

// Big-endian stores into a buffer the caller sized.
void storeU16be(uint8_t* p, uint16_t v);
void storeU32be(uint8_t* p, uint32_t v);
void storeU64be(uint8_t* p, uint64_t v);
uint16_t loadU16be(const uint8_t* p);
uint32_t loadU32be(const uint8_t* p);
uint64_t loadU64be(const uint8_t* p);

}  // namespace murl
