#include "negotiation.h"

#include <array>
#include <charconv>

#include "channel/encrypted_session.h"

namespace murl::server {
namespace {

constexpr std::array<std::string_view, 2> kKnownModes = {"MURL/2.0-PQ-HYBRID", "MURL/2.0-PQ-ONLY"};

std::optional<int64_t> parseSigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Status takeRequestRecord(std::string_view text, NegotiationRequest& request) {
  constexpr std::string_view kProtocol = "PROTOCOL:";
  constexpr std::string_view kPadding = "PADDING:";
  if (text.substr(0, kProtocol.size()) == kProtocol) {
    request.protocol = std::string(text.substr(kProtocol.size()));
    return {};
  }
  if (text.substr(0, kPadding.size()) == kPadding) {
    request.padding = parseSigned(text.substr(kPadding.size()));
    return {};
  }
  return errorf("expected a PROTOCOL or PADDING request");
}

Negotiated negotiate(const NegotiationRequest& request, PaddingPolicy policy,
                     int64_t fixedPadding) {
  Negotiated out;
  out.protocolMode = std::string(kDefaultProtocolMode);
  if (request.protocol) {
    for (const std::string_view mode : kKnownModes) {
      if (*request.protocol == mode) out.protocolMode = std::string(mode);
    }
  }
  switch (policy) {
    case PaddingPolicy::Legacy:
      out.paddingSize = 0;
      break;
    case PaddingPolicy::Fixed:
      out.paddingSize = fixedPadding;
      break;
    case PaddingPolicy::Accept:
      if (request.padding && *request.padding >= channel::kMinPaddingSize &&
          *request.padding <= channel::kMaxPaddingSize) {
        out.paddingSize = *request.padding;
      }
      break;
  }
  return out;
}

std::string negotiationReply(const Negotiated& result, bool withReady) {
  std::string reply = "PROTOCOL_ACCEPTED:" + result.protocolMode + "\nPADDING_ACCEPTED:";
  reply += result.paddingSize > 0 ? std::to_string(result.paddingSize) : std::string("LEGACY");
  if (withReady) {
    reply += '\n';
    reply += kReadyForShell;
  }
  return reply;
}

}  // namespace murl::server
