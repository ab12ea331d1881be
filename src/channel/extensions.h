// What a connection agreed beyond the base protocol. It is settled once, in
// the clear part of the handshake, and then travels as one object to every
// part of the session that a feature may change (client and server alike).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murl::channel {

// What a connection agreed beyond the base protocol; travels as one object.
struct ConnectionExtensions {
  int connKeyVersion = 0;             // 0 none, 1, 2, 3
  std::vector<std::string> features;  // agreed v2 feature names, in the server's order
  bool has(std::string_view name) const;
};

}  // namespace murl::channel
