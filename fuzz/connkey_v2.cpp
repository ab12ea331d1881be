// The version-2 connection-key texts: the offer token in the server's mode
// line and the client's answer line. Whatever a parser accepts must be
// written back byte for byte by its encoder (one form per value), and the
// feature lists it yields keep their limits.
#include <cstdlib>
#include <string_view>

#include "channel/connkey.h"

namespace {

void checkFeatures(const std::vector<std::string>& names) {
  if (names.size() > murl::channel::kMaxFeatures) std::abort();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || names[i].size() > murl::channel::kMaxFeatureNameSize) std::abort();
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) std::abort();
    }
  }
  // The client's choice from an offer always passes the server's check.
  if (!murl::channel::checkAnsweredFeatures(names, murl::channel::chooseFeatures(names, names))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto offer = murl::channel::parseConnKeyV2OfferToken(text)) {
    if (murl::channel::connKeyV2OfferToken(*offer) != text) std::abort();
    checkFeatures(offer->features);
  }
  if (auto offer = murl::channel::findConnKeyV2Offer(text)) {
    if (text.find(murl::channel::connKeyV2OfferToken(*offer)) == std::string_view::npos) {
      std::abort();
    }
  }
  if (auto answer = murl::channel::parseConnKeyV2Line(std::span<const uint8_t>(data, size))) {
    std::string line = murl::channel::connKeyV2Line(*answer);
    // The only other accepted form ends in CR LF.
    if (line != text && line.insert(line.size() - 1, "\r") != text) std::abort();
    checkFeatures(answer->features);
  }
  return 0;
}
