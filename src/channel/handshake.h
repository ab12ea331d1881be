// The shell-server handshake: mode line, login, negotiation of the protocol
// mode and the stream padding, and the wait for the shell signal. The line
// rules are pure functions so they can be tested and fuzzed on their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connkey.h"
#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "util/error.h"

namespace murl::channel {

inline constexpr int kConnectAttempts = 5;

// Connects with retries, printing one line per attempt on `out`.
Result<std::unique_ptr<Conn>> connectWithRetries(std::string_view address, int attempts,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds pause, std::FILE* out);

// The protocol mode offered for a -pqc value: "pq-only" selects the PQ-only
// mode, everything else the hybrid one.
std::string protocolModeFor(std::string_view pqcMode);

// A positive size that is not a multiple of 16 is rounded up to the next
// multiple; 0, negative sizes and multiples of 16 are returned unchanged.
// Fails only when rounding would overflow.
Result<int64_t> roundPaddingRequest(int64_t size);

// Whether the server's first line (trimmed) announces its mode.
bool isServerModeLine(std::string_view trimmedLine);

// 0 (legacy form) or a size the stream framing can carry.
Status checkPaddingSize(int64_t size);

// What a negotiation response asks for, line by line.
struct Negotiation {
  std::optional<std::string> protocolMode;  // from the last "PROTOCOL_ACCEPTED:" line
  std::optional<int64_t> paddingSize;       // from the last padding line that set one
  bool shellReady = false;                  // a line carried "READY_FOR_SHELL"
  std::string printed;                      // the progress lines, in order
};
Negotiation parseNegotiation(std::string_view response);

// The optional wait for a READY_FOR_SHELL record of its own, up to `wait`.
// True when such a record arrived. Bytes that are not a record go back to
// the session's stream reader; a record cut by the deadline is completed
// within `completion`.
bool awaitReadyRecord(Conn& conn, EncryptedSession& session, std::chrono::milliseconds wait,
                      std::chrono::milliseconds completion);

// Stores the negotiated mode and (one atomic store) padding size.
void applyNegotiation(const Negotiation& negotiation, EncryptedSession& session);

// What the client does when the mode line carries no valid offer of
// forward-secret keys (connection keys version 2).
enum class FreshKeysPolicy {
  Auto,     // take the best version offered; refuse when this server offered v2 before
  Require,  // refuse every server without the offer, first contact included
  Any,      // take whatever is offered, never refuse
};

// What the client does about post-quantum connection keys (version 3),
// from its -pqc value.
enum class PqPolicy {
  Auto,    // the hybrid exchange when offered; refuse when this server offered it before
  Hybrid,  // the hybrid exchange, required
  PqOnly,  // ML-KEM-768 alone, required
};
PqPolicy pqPolicyFor(std::string_view pqcMode);

inline constexpr std::string_view kResumeNotOffered =
    "the server no longer offers to resume sessions";

struct HandshakeConfig {
  std::string username;
  std::span<const uint8_t> password;
  std::string protocolMode;  // what to offer (protocolModeFor)
  int64_t paddingSize = 0;   // requested padding before rounding
  std::chrono::milliseconds modeLineTimeout = std::chrono::seconds(5);
  // Deadline of the authentication reply, and again of the negotiation reply.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds readyTimeout = std::chrono::seconds(1);
  // Highest connection-key version taken from an offer (1, 2 or 3); a
  // client built with a SessionFactory takes none.
  int maxConnKeyVersion = 3;
  FreshKeysPolicy freshKeys = FreshKeysPolicy::Auto;
  PqPolicy pq = PqPolicy::Auto;
  // A login over version 3 succeeded with this server before: under Auto
  // (both policies) a missing version-3 offer is then a downgrade.
  bool spokeV3Before = false;
  // A login over version 2 succeeded with this server before (the client's
  // record of it): under Auto a missing offer is then a downgrade.
  bool spokeV2Before = false;
  // Feature names the client takes when the server offers them with
  // version 2; what both agree on ends up in HandshakeResult::extensions.
  std::vector<std::string> wantedFeatures;
  // A connection that resumes a session names it on its answer line; the
  // server must then take the "resume" feature, or the handshake stops with
  // kResumeNotOffered.
  std::optional<std::array<uint8_t, 16>> resumeId;
  // Called once, right after "Authentication successful!", with what the
  // connection agreed (the client records a version-2 login here).
  std::function<void(const ConnectionExtensions&)> onAuthenticated;
  // Where the ephemeral X25519 key pair comes from; empty: a fresh pair from
  // the secure random source (fixed pairs are for tests only).
  std::function<Result<crypto::X25519KeyPair>()> ephemeralKeyPair;
};

struct HandshakeResult {
  // The padding size actually requested (rounded), or 0 when the request
  // could not be sent.
  int64_t requestedPadding = 0;
  // What the connection agreed beyond the base protocol.
  ConnectionExtensions extensions;
};

// Creates the session once the mode line has arrived; the handshake uses it
// but does not own it.
using SessionFactory = std::function<Result<EncryptedSession*>()>;

// The same for a client that takes a server's offer of connection keys:
// with an agreement, the factory keys the session with deriveConnectionKeys
// over the session keys; without (nullptr), with the session keys themselves.
using KeyedSessionFactory = std::function<Result<EncryptedSession*>(const ConnKeyAgreement*)>;

// Runs the handshake up to the point where the stream starts. Progress lines
// go to `out`. With a SessionFactory the client ignores any offer of
// per-connection keys; with a KeyedSessionFactory it takes the best valid
// offer up to config.maxConnKeyVersion (3 before 2 before 1): it sends its
// answer line right after the mode line, before the first record (for
// version 3 it then reads the server's line with `reader`), and keys the
// session for this connection alone. Under config.freshKeys and config.pq
// it refuses, before sending anything, a server without the offer they
// require.
Result<HandshakeResult> performHandshake(Conn& conn, LineReader& reader,
                                         const HandshakeConfig& config,
                                         const SessionFactory& createSession, std::FILE* out);
Result<HandshakeResult> performHandshake(Conn& conn, LineReader& reader,
                                         const HandshakeConfig& config,
                                         const KeyedSessionFactory& createSession, std::FILE* out);

}  // namespace murl::channel
