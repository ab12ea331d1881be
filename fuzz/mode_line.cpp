// The shell server's first line: the line reader takes at most one line and
// never a byte past its line feed, so the record reader that follows sees
// the rest of the stream intact. A connection-key offer is taken only as it
// was written, and so is the client's answer line.
#include "channel/connkey.h"
#include "channel/handshake.h"
#include "fuzz_support.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto answer = murl::channel::parseConnKeyLine(std::span<const uint8_t>(data, size));
      answer && murl::channel::connKeyLine(*answer) !=
                    std::string_view(reinterpret_cast<const char*>(data), size)) {
    std::abort();
  }
  murl::fuzz::PeerConn peer(std::vector<uint8_t>(data, data + size));
  murl::channel::LineReader reader(*peer.conn);
  auto line = reader.readLine();
  if (!line) return 0;
  if (line->empty() || line->back() != '\n' || line->size() > 4096 ||
      std::memcmp(line->data(), data, line->size()) != 0) {
    std::abort();
  }
  (void)murl::channel::isServerModeLine(murl::text::trimSpace(*line));
  if (auto offer = murl::channel::findConnKeyOffer(*line);
      offer && line->find(murl::channel::connKeyOfferToken(*offer)) == std::string::npos) {
    std::abort();
  }
  std::vector<uint8_t> rest(size - line->size() + 1);
  size_t got = 0;
  while (got < rest.size()) {
    auto n = peer.conn->read(std::span<uint8_t>(rest).subspan(got));
    if (!n) break;
    got += *n;
  }
  if (got != size - line->size() || std::memcmp(rest.data(), data + line->size(), got) != 0) {
    std::abort();
  }
  return 0;
}
