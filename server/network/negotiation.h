// Negotiation of the protocol mode and the stream padding after login: the
// client's "PROTOCOL:" and "PADDING:" requests and the server's one-record reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol_policy.h"
#include "util/error.h"

namespace murl::server {

inline constexpr std::string_view kDefaultProtocolMode = "MURL/2.0-PQ-HYBRID";
inline constexpr std::string_view kReadyForShell = "READY_FOR_SHELL";

struct NegotiationRequest {
  std::optional<std::string> protocol;
  std::optional<int64_t> padding;  // absent when not sent or not a decimal integer
};

// Takes one request record into the request. A record that is neither a
// "PROTOCOL:" nor a "PADDING:" request is an error.
Status takeRequestRecord(std::string_view text, NegotiationRequest& request);

struct Negotiated {
  std::string protocolMode;
  int64_t paddingSize = 0;  // 0: legacy stream form
};

// The protocol mode is granted when it is one this server knows, otherwise
// the default mode is answered; a client's own text never reaches the reply.
// With PaddingPolicy::Accept a requested size is granted when the stream can
// carry it (3 to 65537), otherwise the legacy form is answered.
Negotiated negotiate(const NegotiationRequest& request, PaddingPolicy policy, int64_t fixedPadding);

// "PROTOCOL_ACCEPTED:<mode>\nPADDING_ACCEPTED:<size or LEGACY>", followed by
// "\nREADY_FOR_SHELL" when withReady.
std::string negotiationReply(const Negotiated& result, bool withReady);

}  // namespace murl::server
