// The hybrid exchange's share parsers. Each accepts exactly one length and
// one form: whatever it accepts, its encoder writes back byte for byte, and
// the client share it accepts passes the modulus check on its own.
#include <cstdlib>
#include <cstring>
#include <span>

#include "channel/pq_hybrid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto client = murl::channel::parsePqClientShare(bytes)) {
    const auto again = murl::channel::encodePqClientShare(*client);
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
    if (!murl::crypto::mlkem768::checkEncapsulationKey(client->encapsulationKey)) std::abort();
  }
  if (auto server = murl::channel::parsePqServerShare(bytes)) {
    const auto again = murl::channel::encodePqServerShare(*server);
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
