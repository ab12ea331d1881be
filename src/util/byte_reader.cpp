#include "util/byte_reader.h"

namespace murl {

std::optional<uint8_t> ByteReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return m_data[m_pos++];
}

std::optional<uint16_t> ByteReader::u16be() {
  if (remaining() < 2) return std::nullopt;
  const uint16_t v = loadU16be(m_data.data() + m_pos);
  m_pos += 2;
  return v;
}

std::optional<uint32_t> ByteReader::u32be() {
  if (remaining() < 4) return std::nullopt;
  const uint32_t v = loadU32be(m_data.data() + m_pos);
  m_pos += 4;
  return v;
}

std::optional<uint64_t> ByteReader::u64be() {
  if (remaining() < 8) return std::nullopt;
  const uint64_t v = loadU64be(m_data.data() + m_pos);
  m_pos += 8;
  return v;
}

std::optional<std::span<const uint8_t>> ByteReader::bytes(size_t n) {
  if (remaining() < n) return std::nullopt;
  auto s = m_data.subspan(m_pos, n);
  m_pos += n;
  return s;
}

std::span<const uint8_t> ByteReader::rest() {
  auto s = m_data.subspan(m_pos);
  m_pos = m_data.size();
  return s;
}

void storeU16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void storeU32be(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void storeU64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint16_t loadU16be(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t loadU32be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t loadU64be(const uint8_t* p) {
  return (uint64_t{loadU32be(p)} << 32) | loadU32be(p + 4);
}

}  // namespace murl
