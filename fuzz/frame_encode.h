// A decoded control frame encoded again, for the targets that check that
// every frame the parser accepts comes back to the bytes it was read from.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "channel/frames.h"

namespace murl::fuzz {

inline std::vector<uint8_t> reencodeFrame(const channel::Frame& f) {
  using channel::FrameType;
  switch (f.type) {
    case FrameType::Data:
      return channel::encodeData(f.data);
    case FrameType::WindowSize:
      return channel::encodeWindowSize(f.windowSize);
    case FrameType::Term:
      return channel::encodeTerm(
          std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
    case FrameType::Exit:
      return channel::encodeExit(f.exit);
    case FrameType::Close:
      return channel::encodeClose();
    case FrameType::Ping:
      return channel::encodePing(f.token);
    case FrameType::Pong:
      return channel::encodePong(f.token);
    case FrameType::Ack:
      return channel::encodeAck(f.count);
    case FrameType::Resume:
      if (f.proof.size() != channel::kResumeProofBytes) std::abort();
      return channel::encodeResume(f.proof.first<channel::kResumeProofBytes>(), f.count);
    case FrameType::Resumed:
      return channel::encodeResumed(f.count, f.lost);
    case FrameType::Refused:
      return channel::encodeRefused();
  }
  std::abort();
}

}  // namespace murl::fuzz
