// The knock server's verdict: one line up to its line feed, trimmed; only
// the exact success text grants access, and never without a line feed.
#include "channel/knock.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  murl::fuzz::PeerConn peer(std::vector<uint8_t>(data, data + size));
  auto reply = murl::channel::readKnockReply(*peer.conn);
  if (!reply) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos || lf >= 4096) std::abort();
  if (text.substr(0, lf).find(*reply) == std::string_view::npos) std::abort();
  if (murl::channel::knockAccepted(*reply) && *reply != murl::channel::kKnockSuccess) std::abort();
  return 0;
}
