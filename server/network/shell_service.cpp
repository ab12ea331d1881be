// The network process of one shell connection: everything that reads the
// client's bytes, from the mode line to the end of the session. It runs
// sandboxed, and what needs privileges or secrets (who the client is,
// whether the login is good, the shell) it asks its monitor for.
#include "shell_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/pq_hybrid.h"
#include "channel/resume.h"
#include "event_log.h"
#include "monitor_link.h"
#include "negotiation.h"
#include "privsep_ipc.h"
#include "process_title.h"
#include "sandbox.h"
#include "shell_handle.h"
#include "stream_relay.h"
#include "util/byte_reader.h"

namespace murl::server {
namespace {

using privsep::Type;

// The first record holds a username; anything near this size is not a login.
constexpr uint32_t kMaxLoginRecord = 4096;
static_assert(kMaxLoginRecord <= privsep::kMaxRecord);
constexpr std::string_view kAuthSuccess = "Authentication successful!\n";
constexpr std::string_view kAuthFailed = "Authentication failed\n";
constexpr std::string_view kShellFailed =
    "\r\nSession terminated: the shell could not be started\r\n";
// How long a session with control waits for the client's window size before
// its shell starts at the default size.
constexpr auto kControlStartWait = std::chrono::seconds(1);

// The descriptors the monitor starts this process with.
constexpr int kRequestFd = privsep::kFirstPassedFd;
constexpr int kNoticeFd = privsep::kFirstPassedFd + 1;
constexpr int kLogFd = privsep::kFirstPassedFd + 2;

std::string_view asText(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// What the client answered to the offers in the mode line.
struct ConnKeyAnswer {
  int version = 0;  // 0: the client went straight to its first record
  channel::ConnKeyNonce v1Nonce{};
  std::optional<channel::ConnKeyV2Answer> v2;
  std::vector<uint8_t> v2Line;  // the answer line exactly as received
  std::optional<channel::ConnKeyV3Answer> v3;
  std::vector<uint8_t> v3Line;              // the version-3 line exactly as received
  std::optional<channel::ResumeId> resume;  // the session a resuming client names
};

// The rest of a key line whose first bytes are in `line`: as much as every
// valid line holds at once (`minSize` in all), then byte by byte up to its
// line feed, at most `maxSize` bytes. Nothing is read past the line feed.
Status readKeyLine(channel::Conn& conn, std::vector<uint8_t>& line, size_t minSize, size_t maxSize,
                   const char* what) {
  const size_t have = line.size();
  line.resize(minSize);
  if (Status s = conn.readFull(std::span<uint8_t>(line).subspan(have)); !s) {
    return s.error().wrap(format("failed to read %s", what));
  }
  while (line.back() != '\n') {
    if (line.size() == maxSize) {
      return errorf("malformed %s: no line feed within %zu bytes", what, maxSize);
    }
    uint8_t b = 0;
    if (Status s = conn.readFull(std::span<uint8_t>(&b, 1)); !s) {
      return s.error().wrap(format("failed to read %s", what));
    }
    line.push_back(b);
  }
  return {};
}

// After an offer, the client's first bytes tell what it does: "CONNKEY:"
// starts the version-1 line (exactly kConnKeyLineSize bytes), "CONNKEY2:" the
// version-2 line (read to its line feed, at most kConnKeyV2MaxLineSize
// bytes), and a record's length field (at most kMaxLoginRecord here) starts
// with 0x00. Nothing is read past the line: the records follow it.
Result<ConnKeyAnswer> readConnKeyAnswer(channel::Conn& conn) {
  ConnKeyAnswer answer;
  uint8_t first = 0;
  if (auto n = conn.peek(std::span<uint8_t>(&first, 1)); !n) {
    return n.error().wrap("failed to read the first byte");
  }
  if (first != static_cast<uint8_t>(channel::kConnKeyLinePrefix.front())) return answer;

  // Both prefixes share their first seven bytes; the eighth tells them apart.
  std::vector<uint8_t> line(channel::kConnKeyLinePrefix.size());
  if (Status s = conn.readFull(line); !s) {
    return s.error().wrap("failed to read connection key line");
  }
  if (line.back() == ':') {
    line.resize(channel::kConnKeyLineSize);
    const size_t have = channel::kConnKeyLinePrefix.size();
    if (Status s = conn.readFull(std::span<uint8_t>(line).subspan(have)); !s) {
      return s.error().wrap("failed to read per-connection key line");
    }
    auto nonce = channel::parseConnKeyLine(line);
    if (!nonce) return nonce.error();
    answer.version = 1;
    answer.v1Nonce = *nonce;
    return answer;
  }
  if (line.back() == static_cast<uint8_t>('3')) {
    // Every valid version-3 line is longer than the smallest share in hex.
    if (Status s = readKeyLine(conn, line, 2 * crypto::mlkem768::kEncapsulationKeySize,
                               channel::kConnKeyV3MaxLineSize, "post-quantum key line");
        !s) {
      return s.error();
    }
    auto parsed = channel::parseConnKeyV3Line(line);
    if (!parsed) return parsed.error();
    answer.version = 3;
    answer.resume = parsed->resume;
    answer.v3 = std::move(*parsed);
    answer.v3Line = std::move(line);
    return answer;
  }
  if (line.back() != static_cast<uint8_t>('2')) return Error("malformed connection key line");
  if (Status s = readKeyLine(conn, line, channel::kConnKeyV2MinLineSize,
                             channel::kConnKeyV2MaxLineSize, "forward-secret key line");
      !s) {
    return s.error();
  }
  auto parsed = channel::parseResumeAnswerLine(line);
  if (!parsed) return parsed.error();
  answer.version = 2;
  answer.v2 = std::move(parsed->answer);
  answer.resume = parsed->resume;
  answer.v2Line = std::move(line);
  return answer;
}

// This connection's offers: the monitor's nonce for each version offered
// and, for version 2, a fresh X25519 key pair (per connection, never per
// process). Version 3 makes its own key pair once the client has answered.
struct ConnKeyOffers {
  std::optional<channel::ConnKeyNonce> v1;
  std::optional<channel::ConnKeyV2Offer> v2;
  SecretBytes v2PrivateKey;
  std::optional<channel::ConnKeyV3Offer> v3;
};

Result<ConnKeyOffers> makeOffers(const privsep::NetworkSettings& options,
                                 const privsep::OfferNonces& nonces) {
  ConnKeyOffers offers;
  if (options.connKey == ConnKeyPolicy::Off) return offers;
  if (options.offerPq) offers.v3 = channel::ConnKeyV3Offer{nonces.v3, options.offeredFeatures};
  if (options.connKey == ConnKeyPolicy::RequireV3) return offers;
  if (options.connKey != ConnKeyPolicy::RequireV2) offers.v1 = nonces.v1;
  auto pair = crypto::x25519Generate();
  if (!pair) return pair.error().wrap("failed to make a key pair");
  offers.v2 = channel::ConnKeyV2Offer{nonces.v2, pair->publicKey, options.offeredFeatures};
  offers.v2PrivateKey = std::move(pair->privateKey);
  return offers;
}

// The server's half of version 3: its share, sent at once on a line of its
// own, and the agreement for the monitor (the combined secret and th_pq in
// the places of version 2's X25519 result and th). ML-KEM needs no private
// key here: the server encapsulates to the client's key.
Result<channel::ConnKeyAgreement> answerPqExchange(channel::Conn& conn, std::string_view mode,
                                                   const channel::ConnKeyV3Offer& offer,
                                                   const ConnKeyAnswer& answer) {
  const channel::ConnKeyV3Answer& v3 = *answer.v3;
  if (Status st = channel::checkAnsweredFeatures(offer.features, v3.features); !st) {
    return st.error();
  }
  crypto::X25519KeyPair pair;
  if (v3.group == channel::PqGroup::Hybrid) {
    auto fresh = crypto::x25519Generate();
    if (!fresh) return fresh.error().wrap("failed to make a key pair");
    pair = std::move(*fresh);
  }
  auto reply = channel::pqServerRespond(v3.group, v3.share, pair);
  if (!reply) return reply.error().wrap("invalid key exchange");
  if (Status s = conn.writeAll(asBytes(channel::connKeyV3ServerLine(reply->share))); !s) {
    return s.error().wrap("failed to send the key share");
  }
  const crypto::Sha256Digest th = channel::connKeyTranscriptHash(asBytes(mode), answer.v3Line);
  channel::ConnKeyAgreement agreement;
  agreement.version = 3;
  agreement.nonces = channel::ConnKeyNonces{offer.serverNonce, v3.clientNonce};
  agreement.th = channel::pqTranscriptHash(v3.group, th, v3.share, reply->share);
  auto shared = channel::combinePq(v3.group, reply->secrets, agreement.th);
  if (!shared) return shared.error();
  agreement.shared = std::move(*shared);
  return agreement;
}

// How long one send to the client may wait for room in the socket. The
// server sends no keepalive of its own, so its handshake time-out bounds
// it: a client that stops reading for that long has lost the link (a
// resumable session is then detached).
std::chrono::milliseconds sendLimit(const privsep::NetworkSettings& s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s.handshakeTimeout);
}

// The first record's body, for the monitor to open.
Result<std::vector<uint8_t>> readFirstRecord(channel::Conn& conn) {
  std::array<uint8_t, 4> header{};
  if (Status s = conn.readFull(header); !s) return s.error().wrap("failed to read message length");
  const uint32_t length = loadU32be(header.data());
  if (length < 8 || length > kMaxLoginRecord) {
    return errorf("invalid payload length: %u bytes", length);
  }
  std::vector<uint8_t> body(length);
  if (Status s = conn.readFull(body); !s) {
    return s.error().wrap(format("failed to read payload of length %u", length));
  }
  return body;
}

// REFUSED, then CLOSE: the client gives the session up.
void refuseResume(channel::FrameLink& link) {
  (void)link.sendFrame(channel::encodeRefused());
  (void)link.sendClose();
  (void)link.conn().shutdownWrite();
}

// A resuming connection, handed to this session by the monitor: the
// connection as the resuming connection's process left it.
struct Handover {
  std::unique_ptr<channel::Conn> conn;
  std::unique_ptr<channel::EncryptedSession> session;
  std::unique_ptr<channel::FrameLink> link;
  uint64_t clientReceived = 0;
  std::string from;
};

// The resume the monitor tells of on `notices`; an error when the monitor
// is gone (the session ends then) or the message is not one.
Result<Handover> takeHandover(int notices, const privsep::NetworkSettings& settings) {
  auto m = privsep::receive(notices, std::chrono::steady_clock::now() + kMonitorWait);
  if (!m) return m.error().wrap("monitor");
  privsep::Reader rd(m->body);
  privsep::ConnectionState state;
  privsep::takeState(rd, state);
  if (m->type != Type::TakeOver || !rd.done() || !m->fd.valid()) {
    return Error("monitor: malformed resume");
  }
  Handover h;
  h.conn = channel::Conn::adopt(std::move(m->fd));
  auto session = channel::EncryptedSession::create(state.clientToServer, state.serverToClient,
                                                   channel::Role::Server);
  if (!session) return session.error();
  h.session = std::move(*session);
  h.session->restoreSequenceNumbers(state.readSeq, state.writeSeq);
  h.session->SetPaddingSize(state.paddingSize);
  h.session->setProtocolMode(state.protocolMode);
  h.session->unreadStream(state.unread);
  h.link = std::make_unique<channel::FrameLink>(*h.conn, *h.session, channel::FrameSender::Server,
                                                sendLimit(settings));
  h.clientReceived = state.clientReceived;
  h.from = std::move(state.from);
  return h;
}

// Keeps a detached session: its shell's output goes to `resume` (the oldest
// dropped beyond its bound) until the monitor hands a resume over (true)
// or `giveUp` passes (false).
bool waitDetached(ShellHandle& shell, channel::ResumeState& resume, int notices,
                  std::chrono::steady_clock::time_point giveUp) {
  std::vector<uint8_t> buf(16384);
  bool terminalOpen = true;
  while (std::chrono::steady_clock::now() < giveUp) {
    // A resume wakes the wait at once; the time-out only bounds it.
    pollfd fds[2] = {{terminalOpen ? shell.master() : -1, POLLIN, 0}, {notices, POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0) continue;
    if (fds[1].revents != 0) return true;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(shell.master(), buf.data(), buf.size());
    if (n > 0) {
      resume.recordSent({buf.data(), static_cast<size_t>(n)});
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      terminalOpen = false;  // the shell has ended: its last output waits for the resume
    }
  }
  return false;
}

// Resumes the relay over a resuming connection: RESUMED with the input
// received and the output lost, the output the client has not seen, then
// the relay as before.
// `refused` tells a refused resume, which leaves the session as it was.
RelayOutcome resumeRelay(Handover& handover, ShellHandle& shell, channel::ResumeState& resume,
                         int takeover, const privsep::NetworkSettings& settings, bool& refused) {
  refused = false;
  auto resend = resume.resendFrom(handover.clientReceived);
  if (!resend) {
    RelayOutcome out;
    out.reason = "resume refused: " + resend.error().message();
    refuseResume(*handover.link);
    out.detached = true;
    refused = true;
    return out;
  }
  RelayOptions options;
  options.control = true;
  options.resume = &resume;
  options.takeover = takeover;
  options.sendLimit = sendLimit(settings);
  options.resumed = ResumedStart{resume.receivedTotal(), resend->lost, std::move(resend->bytes)};
  return relayStream(*handover.conn, *handover.session, shell, options);
}

// A detached session waits for a resume, and each resume relays until its
// link is lost too or the session ends: the outcome of the link that ended
// it, or nothing when the session expired or the monitor went (said in the
// log; the shell is hung up as the session goes).
std::optional<RelayOutcome> whileDetached(RelayOutcome outcome, ShellHandle& shell,
                                          channel::ResumeState* resume, int notices,
                                          const privsep::NetworkSettings& settings,
                                          long long userIndex) {
  // The detach time-out runs from the loss of a link: a refused resume
  // neither restarts nor ends it.
  bool refused = false;
  auto giveUp = std::chrono::steady_clock::now();
  std::unique_ptr<Handover> current;
  while (outcome.detached) {
    logEvent("session of user %lld detached: %s", userIndex, outcome.reason.c_str());
    if (!refused) giveUp = std::chrono::steady_clock::now() + settings.detachTimeout;
    if (!waitDetached(shell, *resume, notices, giveUp)) {
      logEvent("session of user %lld expired while detached; shell hung up", userIndex);
      return std::nullopt;
    }
    auto handover = takeHandover(notices, settings);
    if (!handover) {
      logEvent("session of user %lld: %s; shell hung up", userIndex,
               handover.error().message().c_str());
      return std::nullopt;
    }
    current.reset();  // the link before is over
    current = std::make_unique<Handover>(std::move(*handover));
    logEvent("session of user %lld resumed from %s", userIndex, current->from.c_str());
    outcome = resumeRelay(*current, shell, *resume, notices, settings, refused);
  }
  return outcome;
}

// The interactive phase with session control: the client's first frames,
// then the shell in a terminal set up from them, then the relay of frames.
void serveControlledShell(channel::Conn& conn, channel::EncryptedSession& session,
                          const privsep::NetworkSettings& settings, MonitorLink& monitor,
                          const Negotiated& agreed, const char* from, long long userIndex,
                          bool resumable) {
  const std::string padding =
      agreed.paddingSize > 0 ? std::to_string(agreed.paddingSize) : std::string("legacy");
  if (Status s = channel::checkControlPadding(agreed.paddingSize); !s) {
    logEvent("session of user %lld from %s: %s", userIndex, from, s.error().message().c_str());
    return;
  }
  channel::FrameLink link(conn, session, channel::FrameSender::Server, sendLimit(settings));
  auto start = readControlStart(link, kControlStartWait);
  if (!start) {
    logEvent("session of user %lld from %s: %s", userIndex, from, start.error().message().c_str());
    return;
  }
  if (start->clientClosed) {
    logEvent("session of user %lld from %s ended before its shell started", userIndex, from);
    return;
  }
  auto shell = MonitoredShell::start(monitor, start->terminal);
  if (!shell) {
    logEvent("session of user %lld from %s: cannot start the shell: %s", userIndex, from,
             shell.error().message().c_str());
    (void)link.sendData(asBytes(kShellFailed));
    (void)link.sendClose();
    return;
  }
  logEvent(
      "session of user %lld from %s started: mode %s, padding %s, shell pid %d, control on, "
      "TERM %s, %ux%u",
      userIndex, from, agreed.protocolMode.c_str(), padding.c_str(),
      static_cast<int>((*shell)->pid()), start->terminal.term.c_str(), start->terminal.cols,
      start->terminal.rows);
  // A session that may outlive its connection keeps what it sent until the
  // client has it. Each resume hands this process a connection until that
  // one is lost too or the session ends; the monitor tells of a resume on
  // the notice socket, which also ends whatever the old link is doing.
  std::optional<channel::ResumeState> resume;
  const int notices = resumable ? kNoticeFd : -1;
  if (resumable) resume.emplace(static_cast<size_t>(settings.resumeBuffer));
  RelayOptions options;
  options.control = true;
  options.earlyInput = start->earlyInput;
  options.resume = resume ? &*resume : nullptr;
  options.takeover = notices;
  options.sendLimit = sendLimit(settings);
  const auto outcome = whileDetached(relayStream(conn, session, **shell, options), **shell,
                                     resume ? &*resume : nullptr, notices, settings, userIndex);
  if (!outcome) return;
  logEvent("session of user %lld from %s ended: %s; %llu bytes to client, %llu bytes from client",
           userIndex, from, outcome->reason.c_str(),
           static_cast<unsigned long long>(outcome->bytesToClient),
           static_cast<unsigned long long>(outcome->bytesFromClient));
}

// A resuming connection: its first frame must be RESUME. The monitor hands
// the connection, as it stands, to the session it names once the session's
// monitor has checked the proof; that session's process answers the client
// then, and this one ends at once without touching the connection.
// Otherwise REFUSED and CLOSE.
void serveResume(channel::Conn& conn, channel::EncryptedSession& session,
                 const privsep::NetworkSettings& settings, MonitorLink& monitor,
                 const Negotiated& agreed, const char* from, long long userIndex) {
  if (Status s = channel::checkControlPadding(agreed.paddingSize); !s) {
    logEvent("resume of user %lld from %s: %s", userIndex, from, s.error().message().c_str());
    return;
  }
  channel::FrameLink link(conn, session, channel::FrameSender::Server, sendLimit(settings));
  conn.setReadDeadline(std::chrono::steady_clock::now() + kControlStartWait * 10);
  auto frame = link.receive();
  conn.setReadDeadline(std::nullopt);
  if (!frame) {
    logEvent("resume of user %lld from %s: %s", userIndex, from, frame.error().message().c_str());
    return;
  }
  if (frame->ignored || frame->type != channel::FrameType::Resume) {
    logEvent(LogPriority::Warning, "resume of user %lld from %s refused: %s", userIndex, from,
             "the first frame is not RESUME");
    refuseResume(link);
    return;
  }
  privsep::ClaimRequest claim;
  std::copy(frame->proof.begin(), frame->proof.end(), claim.proof.begin());
  claim.clientReceived = frame->count;
  claim.readSeq = session.readSeq();
  claim.writeSeq = session.writeSeq();
  claim.paddingSize = session.GetPaddingSize();
  claim.protocolMode = session.protocolMode();
  auto unread = session.takeUnreadStream();
  if (!unread || unread->size() > privsep::kMaxUnread) {
    logEvent("resume of user %lld from %s: the client sent more than its claim", userIndex, from);
    return;
  }
  claim.unread = std::move(*unread);
  auto answer = monitor.ask(privsep::encodeClaim(claim), Type::ClaimTaken, conn.fd());
  if (answer) ::_exit(0);  // the connection is the session's now: leave it as it is
  refuseResume(link);
}

}  // namespace

std::string modeLine(const channel::ConnKeyNonce* serverNonce,
                     const channel::ConnKeyV2Offer* v2Offer,
                     const channel::ConnKeyV3Offer* v3Offer) {
  // Appended piece by piece: prepending a literal to a temporary string makes
  // GCC 12 at -O3 report an overlapping copy (-Wrestrict) that cannot happen.
  std::string line = "SERVER_MODE:";
  line += kDefaultProtocolMode;
  if (serverNonce != nullptr) {
    line += ' ';
    line += channel::connKeyOfferToken(*serverNonce);
  }
  if (v2Offer != nullptr) {
    line += ' ';
    line += channel::connKeyV2OfferToken(*v2Offer);
  }
  if (v3Offer != nullptr) {
    line += ' ';
    line += channel::connKeyV3OfferToken(*v3Offer);
  }
  line += '\n';
  return line;
}

namespace {

// One connection on its way from the mode line to the stream phase. Each
// step below logs why it gives up, and returns false then: the connection
// ends. The key exchange's secrets live here only until the first record
// has opened (or not), and go with the handshake whatever step ends it.
struct Handshake {
  Handshake(channel::Conn& c, const privsep::NetworkSettings& s, MonitorLink& m)
      : conn(c), settings(s), monitor(m), from(s.peer.c_str()) {}

  channel::Conn& conn;
  const privsep::NetworkSettings& settings;
  MonitorLink& monitor;
  const char* from;
  ConnKeyOffers offers;
  std::string mode;  // the mode line as sent
  channel::ConnectionExtensions extensions;
  std::optional<channel::ResumeId> resumeId;           // the session a resuming client names
  std::optional<channel::ConnKeyAgreement> agreement;  // until the first record opened
  std::unique_ptr<channel::EncryptedSession> session;
  long long userIndex = 0;
  bool resumable = false;  // a session this connection starts may be resumed

  // Every read and write of the handshake gets its own deadline: a client
  // that stalls anywhere before the shell starts costs a bounded time.
  void arm() {
    const auto deadline = std::chrono::steady_clock::now() + settings.handshakeTimeout;
    conn.setReadDeadline(deadline);
    conn.setWriteDeadline(deadline);
  }
  void refuse(const char* why) const {
    logEvent(LogPriority::Warning, "shell connection from %s refused: %s", from, why);
  }
  void loginFailed(const std::string& why) const {
    logEvent(LogPriority::Warning, "login from %s failed: %s", from, why.c_str());
  }
};

// The offers and the mode line, then the client's first byte, which must
// come within the first-byte deadline: a silent client loses its slot.
// Every connection gets fresh server nonces and a fresh key pair with its
// offers, so no two connections share keys even if a client's nonce
// repeats, and recorded client bytes never open under a later connection.
// The nonces are the monitor's, which takes a first record only under
// them: not even this process can make a recorded login open again.
bool sendModeLine(Handshake& h, const privsep::OfferNonces& nonces) {
  auto offers = makeOffers(h.settings, nonces);
  if (!offers) {
    logEvent("shell connection from %s: %s", h.from, offers.error().message().c_str());
    return false;
  }
  h.offers = std::move(*offers);
  h.mode = modeLine(h.offers.v1 ? &*h.offers.v1 : nullptr, h.offers.v2 ? &*h.offers.v2 : nullptr,
                    h.offers.v3 ? &*h.offers.v3 : nullptr);
  h.arm();
  if (Status s = h.conn.writeAll(asBytes(h.mode)); !s) {
    logEvent("shell connection from %s: failed to send mode line: %s", h.from,
             s.error().message().c_str());
    return false;
  }
  h.conn.setReadDeadline(privsep::firstByteDeadline(h.settings));
  uint8_t first = 0;
  if (auto n = h.conn.peek(std::span<uint8_t>(&first, 1)); !n) {
    logEvent("shell connection from %s: nothing received: %s", h.from, n.error().message().c_str());
    return false;
  }
  h.arm();
  return true;
}

// Version 2: the X25519 exchange with the offer's key pair.
bool agreeV2(Handshake& h, const ConnKeyAnswer& answer) {
  if (Status st = channel::checkAnsweredFeatures(h.offers.v2->features, answer.v2->features); !st) {
    h.loginFailed(st.error().message());
    return false;
  }
  auto shared = crypto::x25519(h.offers.v2PrivateKey, answer.v2->clientPublic);
  if (!shared) {
    h.loginFailed("invalid key exchange");
    return false;
  }
  h.agreement.emplace();
  h.agreement->version = 2;
  h.agreement->nonces = channel::ConnKeyNonces{h.offers.v2->serverNonce, answer.v2->clientNonce};
  h.agreement->shared = std::move(*shared);
  h.agreement->th = channel::connKeyTranscriptHash(asBytes(h.mode), answer.v2Line);
  h.extensions.features = answer.v2->features;
  h.resumeId = answer.resume;
  return true;
}

// A client that took none of the offers: allowed unless the policy
// requires connection keys (of a version).
bool allowNoConnKey(const Handshake& h) {
  switch (h.settings.connKey) {
    case ConnKeyPolicy::RequireV3:
      h.refuse("post-quantum keys required, not taken");
      return false;
    case ConnKeyPolicy::RequireV2:
      h.refuse("forward-secret keys required, not taken");
      return false;
    case ConnKeyPolicy::Require:
      h.refuse("connection keys required, not taken");
      return false;
    default:
      return true;
  }
}

// The client's answer to the offers, and the connection keys it picks.
bool agreeOnKeys(Handshake& h) {
  const ConnKeyOffers& offers = h.offers;
  if (!offers.v1 && !offers.v2 && !offers.v3) return true;
  auto answer = readConnKeyAnswer(h.conn);
  if (!answer) {
    h.loginFailed(answer.error().message());
    return false;
  }
  if (answer->version == 1 && offers.v1) {
    h.agreement.emplace();
    h.agreement->nonces = channel::ConnKeyNonces{*offers.v1, answer->v1Nonce};
    return true;
  }
  if (answer->version == 3 && offers.v3) {
    auto keyed = answerPqExchange(h.conn, h.mode, *offers.v3, *answer);
    if (!keyed) {
      h.loginFailed(keyed.error().message());
      return false;
    }
    h.agreement = std::move(*keyed);
    h.extensions.features = answer->v3->features;
    h.resumeId = answer->resume;
    return true;
  }
  if (answer->version == 3) {
    h.refuse("post-quantum keys not offered");
    return false;
  }
  if (answer->version == 2 && offers.v2) return agreeV2(h, *answer);
  if (answer->version == 1 || answer->version == 2) {
    const std::string why = format("connection keys version %d not offered", answer->version);
    h.refuse(why.c_str());
    return false;
  }
  return allowNoConnKey(h);
}

// The first record tells who the client is; only the monitor holds the
// keys that open it, and it answers with this connection's keys. The
// exchange's secrets are wiped here, whatever the answer.
bool identify(Handshake& h) {
  h.offers.v2PrivateKey = SecretBytes();
  h.extensions.connKeyVersion = h.agreement ? h.agreement->version : 0;
  const int version = h.extensions.connKeyVersion;
  const char* keyedWith = version == 3   ? "post-quantum keys"
                          : version == 2 ? "forward-secret keys"
                          : version == 1 ? "per-connection keys"
                                         : "the session keys";
  logEvent("shell connection from %s keyed with %s", h.from, keyedWith);
  privsep::IdentifyRequest identify;
  if (h.agreement) {
    identify.version = h.agreement->version;
    identify.serverNonce = h.agreement->nonces.server;
    identify.clientNonce = h.agreement->nonces.client;
    identify.shared = std::move(h.agreement->shared);
    identify.th = h.agreement->th;
    identify.resumable =
        h.extensions.has(channel::kResumeFeature) && h.extensions.has(channel::kControlFeature);
    identify.resume = h.resumeId;
    h.agreement.reset();
  }
  auto record = readFirstRecord(h.conn);
  if (!record) {
    h.loginFailed(record.error().message());
    return false;
  }
  identify.record = std::move(*record);
  auto answer = h.monitor.ask(privsep::encodeIdentify(identify), Type::Identified);
  if (!answer) return false;  // the monitor has said why
  privsep::Reader rd(answer->body);
  h.userIndex = static_cast<long long>(rd.u64());
  const SecretBytes c2s = rd.secret(32);
  const SecretBytes s2c = rd.secret(32);
  const uint64_t readSeq = rd.u64();
  h.resumable = rd.u8() == 1 && identify.resumable && !h.resumeId;
  if (!rd.done()) return false;
  auto session = channel::EncryptedSession::create(c2s, s2c, channel::Role::Server);
  if (!session) {
    h.loginFailed(session.error().message());
    return false;
  }
  h.session = std::move(*session);
  h.session->restoreSequenceNumbers(readSeq, 0);
  return true;
}

// The password. The monitor checks the username and the password, and the
// account the login runs under; a refusal of any kind looks the same to
// the client. Neither copy of the password outlives the question: both
// buffers are wiped as they go.
bool logIn(Handshake& h) {
  h.arm();
  auto password = h.session->ReadEncrypted(h.conn);
  if (!password) {
    logEvent(LogPriority::Warning, "login from %s as user %lld failed: no password: %s", h.from,
             h.userIndex, password.error().message().c_str());
    return false;
  }
  Result<privsep::Message> loggedIn = Error("not asked");
  {
    privsep::Writer passwordMessage(Type::Password);
    passwordMessage.raw(*password);
    *password = SecretBytes();
    loggedIn = h.monitor.ask(passwordMessage, Type::LoggedIn);
  }
  if (!loggedIn) {
    (void)h.session->WriteEncrypted(h.conn, asBytes(kAuthFailed));
    return false;
  }
  if (Status s = h.session->WriteEncrypted(h.conn, asBytes(kAuthSuccess)); !s) {
    logEvent("login from %s as user %lld: failed to answer: %s", h.from, h.userIndex,
             s.error().message().c_str());
    return false;
  }
  return true;
}

// The client's two request records, and what is granted.
std::optional<Negotiated> readRequest(Handshake& h) {
  NegotiationRequest request;
  for (int i = 0; i < 2; ++i) {
    h.arm();
    auto record = h.session->ReadEncrypted(h.conn);
    Status st = record ? takeRequestRecord(asText(*record), request) : Status(record.error());
    if (!st) {
      logEvent("session of user %lld from %s: negotiation failed: %s", h.userIndex, h.from,
               st.error().message().c_str());
      return std::nullopt;
    }
  }
  return negotiate(request, h.settings.padding, h.settings.fixedPadding);
}

// The reply to the request, after which the stream framing holds.
bool sendReply(Handshake& h, const Negotiated& agreed) {
  h.arm();
  channel::EncryptedSession& session = *h.session;
  Status sent =
      session.WriteEncrypted(h.conn, asBytes(negotiationReply(agreed, !h.settings.readySeparate)));
  if (sent && h.settings.readySeparate) {
    sent = session.WriteEncrypted(h.conn, asBytes(kReadyForShell));
  }
  if (!sent) {
    logEvent("session of user %lld from %s: failed to send negotiation reply: %s", h.userIndex,
             h.from, sent.error().message().c_str());
    return false;
  }
  session.setProtocolMode(agreed.protocolMode);
  session.SetPaddingSize(agreed.paddingSize);
  h.conn.setReadDeadline(std::nullopt);
  h.conn.setWriteDeadline(std::nullopt);
  return true;
}

// A session without session control: its shell, started before the reply
// (`shell`), relayed as a plain stream.
void servePlainShell(Handshake& h, const Negotiated& agreed,
                     Result<std::unique_ptr<MonitoredShell>>& shell) {
  channel::EncryptedSession& session = *h.session;
  if (!shell) {
    logEvent("session of user %lld from %s: cannot start the shell: %s", h.userIndex, h.from,
             shell.error().message().c_str());
    h.conn.setWriteDeadline(std::chrono::steady_clock::now() + sendLimit(h.settings));
    (void)session.WriteStream(h.conn, asBytes(kShellFailed));
    return;
  }
  const std::string padding =
      agreed.paddingSize > 0 ? std::to_string(agreed.paddingSize) : std::string("legacy");
  logEvent("session of user %lld from %s started: mode %s, padding %s, shell pid %d", h.userIndex,
           h.from, agreed.protocolMode.c_str(), padding.c_str(), static_cast<int>((*shell)->pid()));
  RelayOptions options;
  options.sendLimit = sendLimit(h.settings);
  const RelayOutcome outcome = relayStream(h.conn, session, **shell, options);
  logEvent("session of user %lld from %s ended: %s; %llu bytes to client, %llu bytes from client",
           h.userIndex, h.from, outcome.reason.c_str(),
           static_cast<unsigned long long>(outcome.bytesToClient),
           static_cast<unsigned long long>(outcome.bytesFromClient));
}

void serveShell(channel::Conn& conn, const privsep::NetworkSettings& settings, MonitorLink& monitor,
                const privsep::OfferNonces& nonces) {
  Handshake h(conn, settings, monitor);
  if (!sendModeLine(h, nonces) || !agreeOnKeys(h) || !identify(h) || !logIn(h)) return;
  const auto agreed = readRequest(h);
  if (!agreed) return;

  // Session control: on when the connection agreed on the feature.
  const bool control = h.extensions.has(channel::kControlFeature);
  if (!control && h.resumeId) {
    logEvent("session of user %lld from %s: resume without session control", h.userIndex, h.from);
    return;
  }
  // Without session control the shell starts before the reply so that it is
  // ready when the client hears "READY_FOR_SHELL". With it, the shell waits
  // for the client's TERM and window size, so that its first prompt (and a
  // full-screen first command) sees the client's terminal.
  Result<std::unique_ptr<MonitoredShell>> shell = Error("not started");
  if (!control) shell = MonitoredShell::start(monitor, TerminalSetup{});
  if (!sendReply(h, *agreed)) return;

  if (!control) {
    servePlainShell(h, *agreed, shell);
  } else if (h.resumeId) {
    serveResume(conn, *h.session, settings, monitor, *agreed, h.from, h.userIndex);
  } else {
    serveControlledShell(conn, *h.session, settings, monitor, *agreed, h.from, h.userIndex,
                         h.resumable);
  }
}

}  // namespace

int runNetworkProcess() {
  sendEventLogTo(kLogFd);
  // Before the sandbox, which forbids PR_SET_NAME.
  setProcessTitle("network", "murl-network");
  const pid_t parent = ::getppid();
  MonitorLink monitor(kRequestFd);
  auto setup = privsep::receive(kRequestFd, std::chrono::steady_clock::now() + kMonitorWait);
  if (!setup || setup->type != Type::Setup) return 1;
  auto settings = privsep::parseSetup(setup->body);
  if (!settings) return 1;
  // Whatever the sandbox keeps out must be loaded before it: what the log
  // needs, the cryptographic library's tables.
  prepareEventLog();
  if (auto warmUp = channel::freshConnKeyNonce(); !warmUp) return 1;
  // The monitor's end is this process's end: nothing of a session may
  // outlive the process that holds its shell.
  auto conn = awaitConnectionSandboxed(kRequestFd, *settings, parent, "network process");
  if (!conn) return 1;
  // The monitor sends the nonces of this connection's offers right after it.
  auto nonces = privsep::receive(kRequestFd, std::chrono::steady_clock::now() + kMonitorWait);
  if (!nonces || nonces->type != Type::Nonces) return 1;
  auto offerNonces = privsep::parseNonces(nonces->body);
  if (!offerNonces) return 1;
  serveShell(**conn, *settings, monitor, *offerNonces);
  return 0;
}

}  // namespace murl::server
