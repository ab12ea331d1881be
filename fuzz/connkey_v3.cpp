// The version-3 connection-key texts: the offer token, the client's line and
// the server's line. Whatever a parser accepts must be written back byte for
// byte by its encoder (one form per value), with a share of its group's size.
#include <cstdlib>
#include <string_view>

#include "channel/connkey.h"
#include "channel/pq_hybrid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace murl::channel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> bytes(data, size);
  if (auto offer = parseConnKeyV3OfferToken(text)) {
    if (connKeyV3OfferToken(*offer) != text) std::abort();
    if (offer->features.size() > kMaxFeatures) std::abort();
  }
  if (auto offer = findConnKeyV3Offer(text)) {
    if (text.find(connKeyV3OfferToken(*offer)) == std::string_view::npos) std::abort();
  }
  if (auto answer = parseConnKeyV3Line(bytes)) {
    if (answer->share.size() != pqClientShareSize(answer->group)) std::abort();
    std::string line = connKeyV3Line(*answer);
    // The only other accepted form ends in CR LF.
    if (line != text && line.insert(line.size() - 1, "\r") != text) std::abort();
    // The server's parse of the share never crashes, whatever it holds.
    (void)pqServerRespond(answer->group, answer->share, {});
  }
  for (const PqGroup group : {PqGroup::Hybrid, PqGroup::MlkemOnly}) {
    if (auto share = parseConnKeyV3ServerLine(bytes, group)) {
      if (share->size() != pqServerShareSize(group)) std::abort();
      if (connKeyV3ServerLine(*share) != text) std::abort();
    }
  }
  return 0;
}
