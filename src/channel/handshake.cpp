#include "channel/handshake.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <thread>
#include <vector>

#include "channel/pq_hybrid.h"
#include "channel/resume.h"
#include "util/byte_reader.h"
#include "util/text.h"

namespace murl::channel {
namespace {

constexpr std::string_view kModePrefix = "SERVER_MODE:";
constexpr std::string_view kAuthSuccess = "Authentication successful!";
constexpr std::string_view kProtocolAccepted = "PROTOCOL_ACCEPTED:";
constexpr std::string_view kPaddingAccepted = "PADDING_ACCEPTED:";
constexpr std::string_view kReady = "READY_FOR_SHELL";

void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string_view textOf(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string paddingLine(int64_t n) {
  return "✓ Padding: " + std::to_string(n) + " bytes\n";
}

}  // namespace

Result<std::unique_ptr<Conn>> connectWithRetries(std::string_view address, int attempts,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds pause, std::FILE* out) {
  print(out, "[2/3] Connecting to SSH server at " + std::string(address) + "...\n");
  Error last("no connection attempt made");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto conn = Conn::dial(address, timeout);
    if (conn) {
      print(out, "✅ Connected on attempt " + std::to_string(attempt) + "\n");
      return std::move(*conn);
    }
    last = conn.error();
    print(out, format("Attempt %d/%d failed: %s\n", attempt, attempts, last.message().c_str()));
    if (attempt < attempts) std::this_thread::sleep_for(pause);
  }
  return last.wrap(format("failed to connect to SSH server after %d attempts", attempts));
}

std::string protocolModeFor(std::string_view pqcMode) {
  if (pqcMode == "pq-only") return "MURL/2.0-PQ-ONLY";
  return "MURL/2.0-PQ-HYBRID";
}

PqPolicy pqPolicyFor(std::string_view pqcMode) {
  if (pqcMode == "hybrid") return PqPolicy::Hybrid;
  if (pqcMode == "pq-only") return PqPolicy::PqOnly;
  return PqPolicy::Auto;
}

Result<int64_t> roundPaddingRequest(int64_t size) {
  if (size <= 0 || size % 16 == 0) return size;
  int64_t rounded = 0;
  if (__builtin_add_overflow(size, 16 - size % 16, &rounded)) {
    return errorf("padding size %" PRId64 " is too large", size);
  }
  return rounded;
}

bool isServerModeLine(std::string_view trimmedLine) {
  return trimmedLine.starts_with(kModePrefix);
}

Status checkPaddingSize(int64_t size) {
  if (size == 0 || (size >= kMinPaddingSize && size <= kMaxPaddingSize)) return {};
  return errorf("invalid padding size %" PRId64 ": the stream needs 0 (legacy) or %" PRId64
                " to %" PRId64 " bytes",
                size, kMinPaddingSize, kMaxPaddingSize);
}

Negotiation parseNegotiation(std::string_view response) {
  Negotiation n;
  std::string_view rest = text::trimSpace(response);
  for (;;) {
    const size_t lf = rest.find('\n');
    const std::string_view line = text::trimSpace(rest.substr(0, lf));
    if (line.starts_with(kProtocolAccepted)) {
      // Taken as it stands: a blank after the colon is part of the mode.
      n.protocolMode = std::string(line.substr(kProtocolAccepted.size()));
      n.printed += "✓ Protocol: " + text::escapeUnprintable(*n.protocolMode) + "\n";
    } else if (line.starts_with(kPaddingAccepted)) {
      const std::string_view value = line.substr(kPaddingAccepted.size());
      int64_t size = 0;
      if (value.starts_with("PADDING ")) {
        const auto fields = text::splitFields(value);
        if (fields.size() == 2 && text::parseDecimal(fields[1], size)) {
          n.paddingSize = size;
          n.printed += paddingLine(size);
        }
      } else if (value == "LEGACY") {
        n.paddingSize = 0;
        n.printed += "✓ Padding: LEGACY mode\n";
      } else if (text::parseDecimal(value, size)) {
        n.paddingSize = size;
        n.printed += paddingLine(size);
      }
    } else if (line.find(kReady) != std::string_view::npos) {
      n.shellReady = true;
      n.printed += "✓ Shell initialization signal received\n";
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return n;
}

void applyNegotiation(const Negotiation& negotiation, EncryptedSession& session) {
  if (negotiation.protocolMode) session.setProtocolMode(*negotiation.protocolMode);
  if (negotiation.paddingSize) session.SetPaddingSize(*negotiation.paddingSize);
}

namespace {

constexpr std::string_view kNoFreshKeys =
    "the server does not offer forward-secret keys (-fresh-keys=require)";
constexpr std::string_view kDowngrade =
    "the server no longer offers forward-secret keys, though it did before: refusing a possible "
    "downgrade (use -fresh-keys=any to connect anyway)";

// With forward-secret keys a server that took the answer always replies to
// a login it could open; closing before the reply means the first record
// did not open under its keys: the keys differ (a wrong key, or a mode line
// or answer changed in transit), so it is reported as a failed login.
bool keysRejected(const ConnectionExtensions& extensions, const Error& error) {
  return extensions.connKeyVersion >= 2 &&
         (error.is(ErrorKind::EndOfStream) || error.is(ErrorKind::UnexpectedEof) ||
          error.is(ErrorKind::Reset) || error.message().find("broken pipe") != std::string::npos);
}

constexpr std::string_view kPqDowngrade =
    "the server no longer offers post-quantum keys, though it did before: refusing a possible "
    "downgrade (use -fresh-keys=any to connect anyway)";

// The version-3 exchange: the client's line, then the server's line with
// its share, read with the mode line's reader (it takes nothing past the
// line feed) within the reply deadline.
Result<ConnKeyAgreement> runPqExchange(Conn& conn, LineReader& reader, std::string_view rawModeLine,
                                       const ConnKeyV3Offer& offer, const HandshakeConfig& config,
                                       ConnectionExtensions& extensions) {
  const Error failed("failed to establish post-quantum connection keys");
  auto nonce = freshConnKeyNonce();
  if (!nonce) return nonce.error().wrap(failed.message());
  auto client = pqHybridClientStart();
  if (!client) return client.error().wrap(failed.message());
  ConnKeyV3Answer answer;
  answer.clientNonce = *nonce;
  answer.group = config.pq == PqPolicy::PqOnly ? PqGroup::MlkemOnly : PqGroup::Hybrid;
  answer.share = pqClientShare(answer.group, *client);
  answer.features = chooseFeatures(offer.features, config.wantedFeatures);
  const bool resuming = config.resumeId && std::find(answer.features.begin(), answer.features.end(),
                                                     kResumeFeature) != answer.features.end();
  if (config.resumeId && !resuming) return Error(std::string(kResumeNotOffered));
  if (resuming) answer.resume = config.resumeId;
  const std::string line = connKeyV3Line(answer);
  if (Status s = conn.writeAll(asBytes(line)); !s) {
    return s.error().wrap("failed to send post-quantum key line");
  }
  conn.setReadDeadline(std::chrono::steady_clock::now() + config.replyTimeout);
  auto serverLine = reader.readLine();
  conn.setReadDeadline(std::nullopt);
  if (!serverLine) return serverLine.error().wrap("failed to read the server's key share");
  auto serverShare = parseConnKeyV3ServerLine(asBytes(*serverLine), answer.group);
  if (!serverShare) return serverShare.error();
  auto secrets = pqClientFinish(answer.group, *client, *serverShare);
  if (!secrets) return Error(failed.message() + ": invalid key exchange");
  const crypto::Sha256Digest th = connKeyTranscriptHash(asBytes(rawModeLine), asBytes(line));
  ConnKeyAgreement agreement;
  agreement.version = 3;
  agreement.nonces = ConnKeyNonces{offer.serverNonce, answer.clientNonce};
  agreement.th = pqTranscriptHash(answer.group, th, answer.share, *serverShare);
  auto shared = combinePq(answer.group, *secrets, agreement.th);
  if (!shared) return shared.error().wrap(failed.message());
  agreement.shared = std::move(*shared);
  extensions.connKeyVersion = 3;
  extensions.features = std::move(answer.features);
  return agreement;
}

// Picks and answers the offer in the mode line. `rawModeLine` is the line as
// received (line feed included): the transcript hash covers those bytes,
// not the trimmed text. Nothing is sent when the answer is a refusal.
Result<std::optional<ConnKeyAgreement>> takeConnKeyOffer(
    Conn& conn, LineReader& reader, std::string_view rawModeLine, std::string_view mode,
    const HandshakeConfig& config, bool takeOffer, ConnectionExtensions& extensions) {
  std::optional<ConnKeyAgreement> agreement;
  if (!takeOffer) return agreement;
  std::optional<ConnKeyV3Offer> v3;
  if (config.maxConnKeyVersion >= 3) v3 = findConnKeyV3Offer(mode);
  if (!v3 && config.pq == PqPolicy::Hybrid) {
    return Error("the server does not offer post-quantum keys (-pqc hybrid)");
  }
  if (!v3 && config.pq == PqPolicy::PqOnly) {
    return Error("the server does not offer post-quantum keys (-pqc pq-only)");
  }
  if (!v3 && config.freshKeys != FreshKeysPolicy::Any && config.spokeV3Before) {
    return Error(std::string(kPqDowngrade));
  }
  if (v3) {
    auto taken = runPqExchange(conn, reader, rawModeLine, *v3, config, extensions);
    if (!taken) return taken.error();
    agreement = std::move(*taken);
    return agreement;
  }
  std::optional<ConnKeyV2Offer> v2;
  if (config.maxConnKeyVersion >= 2) v2 = findConnKeyV2Offer(mode);
  if (!v2 && config.resumeId) return Error(std::string(kResumeNotOffered));
  if (!v2 && config.freshKeys == FreshKeysPolicy::Require) return Error(std::string(kNoFreshKeys));
  if (!v2 && config.freshKeys == FreshKeysPolicy::Auto && config.spokeV2Before) {
    return Error(std::string(kDowngrade));
  }

  if (v2) {
    auto nonce = freshConnKeyNonce();
    if (!nonce) return nonce.error().wrap("failed to establish connection keys");
    auto pair = config.ephemeralKeyPair ? config.ephemeralKeyPair() : crypto::x25519Generate();
    if (!pair) return pair.error().wrap("failed to establish connection keys");
    auto shared = crypto::x25519(pair->privateKey, v2->serverPublic);
    if (!shared) return Error("failed to establish connection keys: invalid key exchange");
    ConnKeyV2Answer answer{*nonce, pair->publicKey,
                           chooseFeatures(v2->features, config.wantedFeatures)};
    const bool resuming =
        config.resumeId && std::find(answer.features.begin(), answer.features.end(),
                                     kResumeFeature) != answer.features.end();
    if (config.resumeId && !resuming) return Error(std::string(kResumeNotOffered));
    const std::string line =
        resuming ? resumeAnswerLine(answer, *config.resumeId) : connKeyV2Line(answer);
    agreement.emplace();
    agreement->version = 2;
    agreement->nonces = ConnKeyNonces{v2->serverNonce, answer.clientNonce};
    agreement->shared = std::move(*shared);
    agreement->th = connKeyTranscriptHash(asBytes(rawModeLine), asBytes(line));
    if (Status s = conn.writeAll(asBytes(line)); !s) {
      return s.error().wrap("failed to send forward-secret key line");
    }
    extensions.connKeyVersion = 2;
    extensions.features = std::move(answer.features);
    return agreement;
  }

  if (config.maxConnKeyVersion >= 1) {
    if (auto offered = findConnKeyOffer(mode)) {
      auto clientNonce = freshConnKeyNonce();
      if (!clientNonce) return clientNonce.error().wrap("failed to create encrypted session");
      agreement.emplace();
      agreement->version = 1;
      agreement->nonces = ConnKeyNonces{*offered, *clientNonce};
      if (Status s = conn.writeAll(asBytes(connKeyLine(agreement->nonces.client))); !s) {
        return s.error().wrap("failed to send per-connection key line");
      }
      extensions.connKeyVersion = 1;
    }
  }
  return agreement;
}

// How far above the last record number the ready record may be numbered.
// Only a guard against taking stream bytes for a record: the peer numbers
// its records one after another.
constexpr uint64_t kRecordNumberWindow = 1024;

}  // namespace

// A server that starts the stream instead of sending the ready record sends
// frames, not a record, and whatever was read of them goes back to the
// stream reader. Twelve bytes tell the two apart (every frame is longer): a
// legacy frame's length field makes the first four read as more than
// kMaxRecordLength, and a padded packet is random bytes that would also have
// to carry the next record number. Nothing past a record is ever read here.
bool awaitReadyRecord(Conn& conn, EncryptedSession& session, std::chrono::milliseconds wait,
                      std::chrono::milliseconds completion) {
  std::vector<uint8_t> got;
  size_t need = 12;
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool extended = false;
  bool ready = false;
  for (;;) {
    if (got.size() >= 4) {
      const uint32_t len = loadU32be(got.data());
      if (len < 8 || len > kMaxRecordLength) break;
      if (got.size() >= 12) {
        const uint64_t seq = loadU64be(got.data() + 4);
        const uint64_t last = session.readSeq();
        if (seq <= last || seq - last > kRecordNumberWindow) break;
        need = 4 + size_t{len};
        if (got.size() == need) {
          // A record that does not open leaves the counter as it was, and
          // its bytes go to the stream reader with the rest.
          auto record = session.Decrypt(std::span<const uint8_t>(got).subspan(4));
          if (!record) break;
          got.clear();
          ready = textOf(*record).find(kReady) != std::string_view::npos;
          break;
        }
      }
    }
    const size_t have = got.size();
    got.resize(need);
    conn.setReadDeadline(deadline);
    auto n = conn.read(std::span<uint8_t>(got.data() + have, need - have));
    got.resize(have + (n ? *n : 0));
    if (!n) {
      if (!n.error().is(ErrorKind::Timeout) || got.empty() || extended) break;
      extended = true;
      deadline = std::chrono::steady_clock::now() + completion;
    }
  }
  conn.setReadDeadline(std::nullopt);
  session.unreadStream(got);
  return ready;
}

namespace {

Result<HandshakeResult> runHandshake(Conn& conn, LineReader& reader, const HandshakeConfig& config,
                                     const KeyedSessionFactory& createSession, bool takeOffer,
                                     std::FILE* out) {
  HandshakeResult result;

  conn.setReadDeadline(std::chrono::steady_clock::now() + config.modeLineTimeout);
  auto modeLine = reader.readLine();
  conn.setReadDeadline(std::nullopt);
  if (!modeLine) return modeLine.error().wrap("failed to read server mode");
  const std::string_view mode = text::trimSpace(*modeLine);
  if (!isServerModeLine(mode)) {
    return Error("invalid server response: " + text::escapeUnprintable(mode));
  }

  // Connection keys: answer the best valid offer before anything else is
  // sent. Without an offer nothing here touches the wire.
  auto agreement =
      takeConnKeyOffer(conn, reader, *modeLine, mode, config, takeOffer, result.extensions);
  if (!agreement) return agreement.error();

  print(out, "Establishing encrypted session...\n");
  auto created = createSession(*agreement ? &**agreement : nullptr);
  // The exchange's secrets are wiped as soon as the ciphers hold the keys.
  agreement->reset();
  if (!created) return created.error().wrap("failed to create encrypted session");
  EncryptedSession& session = **created;
  session.setProtocolMode(config.protocolMode);
  print(out, "✓ Encrypted session established (mode: " + config.protocolMode + ")\n");
  if (result.extensions.connKeyVersion == 3) {
    print(out, config.pq == PqPolicy::PqOnly
                   ? "✓ Post-quantum keys in use (ML-KEM-768)\n"
                   : "✓ Post-quantum keys in use (X25519 + ML-KEM-768)\n");
  } else if (result.extensions.connKeyVersion == 2) {
    print(out, "✓ Forward-secret keys in use\n");
  } else if (result.extensions.connKeyVersion == 1) {
    print(out, "✓ Per-connection keys in use\n");
  }

  print(out, "Sending credentials...\n");
  print(out, "Sending username: " + config.username + "\n");
  if (auto st = session.WriteEncrypted(conn, asBytes(config.username)); !st) {
    return st.error().wrap("failed to send username");
  }
  print(out, "Sending password...\n");
  if (auto st = session.WriteEncrypted(conn, config.password); !st) {
    if (keysRejected(result.extensions, st.error())) return Error("authentication failed");
    return st.error().wrap("failed to send password");
  }

  print(out, "Waiting for authentication response...\n");
  conn.setReadDeadline(std::chrono::steady_clock::now() + config.replyTimeout);
  auto auth = session.ReadEncrypted(conn);
  conn.setReadDeadline(std::nullopt);
  if (!auth) {
    if (keysRejected(result.extensions, auth.error())) return Error("authentication failed");
    return auth.error().wrap("failed to read auth response");
  }
  print(out, text::escapeUnprintable(textOf(*auth), true));
  if (textOf(*auth).find(kAuthSuccess) == std::string_view::npos) {
    return Error("authentication failed");
  }
  if (config.onAuthenticated) config.onAuthenticated(result.extensions);

  if (auto st = session.WriteEncrypted(conn, asBytes("PROTOCOL:" + config.protocolMode)); !st) {
    print(out, "Warning: Failed to send protocol request: " + st.error().message() + "\n");
  }

  auto rounded = roundPaddingRequest(config.paddingSize);
  if (!rounded) return rounded.error();
  const int64_t requested = *rounded;
  if (requested != config.paddingSize) {
    print(out, format("⚠️  Padding size %" PRId64 " rounded to %" PRId64
                      " for encryption alignment\n",
                      config.paddingSize, requested));
  }
  if (auto st = session.WriteEncrypted(conn, asBytes("PADDING:" + std::to_string(requested)));
      !st) {
    print(out, "Warning: Failed to send padding request: " + st.error().message() + "\n");
    result.requestedPadding = 0;
  } else {
    result.requestedPadding = requested;
  }

  print(out, "Waiting for server negotiation response...\n");
  conn.setReadDeadline(std::chrono::steady_clock::now() + config.replyTimeout);
  auto response = session.ReadEncrypted(conn);
  conn.setReadDeadline(std::nullopt);
  if (!response) return response.error().wrap("failed to read negotiation response");
  const std::string_view reply = text::trimSpace(textOf(*response));
  print(out, "Server response: " + text::escapeUnprintable(reply, true) + "\n");
  const Negotiation negotiation = parseNegotiation(reply);
  print(out, negotiation.printed);
  applyNegotiation(negotiation, session);
  // Without an answer the size asked for applies, provided the server heard
  // the request.
  if (!negotiation.paddingSize && session.GetPaddingSize() == 0 && result.requestedPadding > 0) {
    session.SetPaddingSize(result.requestedPadding);
  }
  // The 16-bit inner length field cannot frame other sizes: refuse them now
  // rather than fail on the first packet.
  if (auto st = checkPaddingSize(session.GetPaddingSize()); !st) return st.error();

  if (!negotiation.shellReady &&
      awaitReadyRecord(conn, session, config.readyTimeout, config.replyTimeout)) {
    print(out, "✓ Shell initialization signal received\n");
  }
  return result;
}

}  // namespace

Result<HandshakeResult> performHandshake(Conn& conn, LineReader& reader,
                                         const HandshakeConfig& config,
                                         const SessionFactory& createSession, std::FILE* out) {
  return runHandshake(
      conn, reader, config, [&](const ConnKeyAgreement*) { return createSession(); }, false, out);
}

Result<HandshakeResult> performHandshake(Conn& conn, LineReader& reader,
                                         const HandshakeConfig& config,
                                         const KeyedSessionFactory& createSession, std::FILE* out) {
  return runHandshake(conn, reader, config, createSession, true, out);
}

}  // namespace murl::channel
