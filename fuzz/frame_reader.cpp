// Control frames from the peer: every payload decodes to a frame, an
// ignored one, or an error, never a read past its end; a frame that decodes
// encodes back to the same bytes.
#include <cstdlib>
#include <vector>

#include "channel/frames.h"
#include "frame_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> payload(data, size);
  for (const auto sender :
       {murl::channel::FrameSender::Client, murl::channel::FrameSender::Server}) {
    auto frame = murl::channel::parseFrame(payload, sender);
    if (!frame || frame->ignored) continue;
    if (murl::fuzz::reencodeFrame(*frame) != std::vector<uint8_t>(data, data + size)) std::abort();
  }
  return 0;
}
