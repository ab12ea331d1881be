// Control frames from the peer: every payload decodes to a frame, an
// ignored one, or an error, never a read past its end; a frame that decodes
// encodes back to the same bytes.
#include <cstdlib>
#include <vector>

#include "channel/frames.h"

namespace {

std::vector<uint8_t> reencode(const murl::channel::Frame& f) {
  using murl::channel::FrameType;
  switch (f.type) {
    case FrameType::Data:
      return murl::channel::encodeData(f.data);
    case FrameType::WindowSize:
      return murl::channel::encodeWindowSize(f.windowSize);
    case FrameType::Term:
      return murl::channel::encodeTerm(
          std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
    case FrameType::Exit:
      return murl::channel::encodeExit(f.exit);
    case FrameType::Close:
      return murl::channel::encodeClose();
    case FrameType::Ping:
      return murl::channel::encodePing(f.token);
    case FrameType::Pong:
      return murl::channel::encodePong(f.token);
    case FrameType::Ack:
      return murl::channel::encodeAck(f.count);
    case FrameType::Resume:
      if (f.proof.size() != murl::channel::kResumeProofBytes) std::abort();
      return murl::channel::encodeResume(std::span<const uint8_t, murl::channel::kResumeProofBytes>(
                                             f.proof.data(), f.proof.size()),
                                         f.count);
    case FrameType::Resumed:
      return murl::channel::encodeResumed(f.count, f.lost);
    case FrameType::Refused:
      return murl::channel::encodeRefused();
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> payload(data, size);
  for (const auto sender :
       {murl::channel::FrameSender::Client, murl::channel::FrameSender::Server}) {
    auto frame = murl::channel::parseFrame(payload, sender);
    if (!frame || frame->ignored) continue;
    if (reencode(*frame) != std::vector<uint8_t>(data, data + size)) std::abort();
  }
  return 0;
}
