#include "address_slots.h"

namespace murl::server {

bool AddressSlots::tryTake(const std::string& address, int64_t limit) {
  std::lock_guard lock(m_mu);
  int64_t& n = m_held[address];
  if (n >= limit) {
    if (n == 0) m_held.erase(address);
    return false;
  }
  ++n;
  return true;
}

void AddressSlots::release(const std::string& address) {
  std::lock_guard lock(m_mu);
  auto it = m_held.find(address);
  if (it == m_held.end()) return;
  if (--it->second <= 0) m_held.erase(it);
}

int64_t AddressSlots::held(const std::string& address) const {
  std::lock_guard lock(m_mu);
  auto it = m_held.find(address);
  return it == m_held.end() ? 0 : it->second;
}

}  // namespace murl::server
