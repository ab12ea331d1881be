// Connection slots counted per client address, so that one address cannot
// hold every slot of a service.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace murl::server {

class AddressSlots {
 public:
  // Takes a slot for the address unless it already holds `limit` of them.
  bool tryTake(const std::string& address, int64_t limit);
  // Gives back a slot taken with tryTake.
  void release(const std::string& address);
  int64_t held(const std::string& address) const;

 private:
  mutable std::mutex m_mu;
  std::map<std::string, int64_t> m_held;  // addresses without a slot are absent
};

}  // namespace murl::server
