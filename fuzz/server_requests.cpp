// The reference server's readers of client bytes: the knock message and the
// negotiation requests. Whatever a client sends, its own text never reaches
// the negotiation reply, and a granted padding size is one the stream frames.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/encrypted_session.h"
#include "knock.h"
#include "negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto knock = murl::server::parseKnockMessage(text); knock && knock->hashes.size() != 12) {
    std::abort();
  }
  murl::server::NegotiationRequest request;
  for (size_t pos = 0; pos <= text.size();) {  // one request record per line
    const size_t lf = std::min(text.find('\n', pos), text.size());
    (void)murl::server::takeRequestRecord(text.substr(pos, lf - pos), request);
    pos = lf + 1;
  }
  const auto granted = murl::server::negotiate(request, murl::server::PaddingPolicy::Accept, 0);
  if (granted.paddingSize != 0 && (granted.paddingSize < murl::channel::kMinPaddingSize ||
                                   granted.paddingSize > murl::channel::kMaxPaddingSize)) {
    std::abort();
  }
  // The mode granted is the default or one the server knows, asked for by name.
  if (granted.protocolMode != murl::server::kDefaultProtocolMode &&
      (!request.protocol || granted.protocolMode != *request.protocol)) {
    std::abort();
  }
  (void)murl::server::negotiationReply(granted, true);
  return 0;
}
