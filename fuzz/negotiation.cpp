// Negotiation response rules: any text gives a result; a padding size is
// applied only when the stream can frame it.
#include "channel/handshake.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto negotiation = murl::channel::parseNegotiation(text);
  if (negotiation.paddingSize && negotiation.printed.find("Padding") == std::string::npos) {
    std::abort();
  }
  if (negotiation.protocolMode && text.find(*negotiation.protocolMode) == std::string_view::npos) {
    std::abort();
  }
  auto session = murl::fuzz::clientSession();
  murl::channel::applyNegotiation(negotiation, *session);
  (void)murl::channel::checkPaddingSize(session->GetPaddingSize());
  return 0;
}
