// The messages between the processes of the server: a session's network
// process and its monitor, two monitors handing a resumed session over,
// and a knock process and the listener. Each message is one datagram on a
// SOCK_SEQPACKET socket: a type byte, then fixed big-endian fields and
// length-prefixed strings, and at most one descriptor beside it. A message
// whose fields do not add up exactly to its length is refused whole.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connkey.h"
#include "channel/resume.h"
#include "crypto/crypto.h"
#include "protocol_policy.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/secret.h"

namespace murl::server::privsep {

// No message is larger: the largest is a first record (4 KiB) with the
// key exchange beside it.
inline constexpr size_t kMaxMessage = 8192;

enum class Type : uint8_t {
  // Network process to its monitor, in the order the monitor takes them.
  Identify = 0x01,     // the key exchange and the first record
  Password = 0x02,     // the login password as the client sent it
  StartShell = 0x03,   // the terminal the shell starts in
  ShellStatus = 0x04,  // has the shell ended? (does not wait)
  Hangup = 0x05,       // end the shell and report its status
  Claim = 0x06,        // resume the session the key line named (the socket beside it)
  // Monitor to its network process (Setup and Connection also listener to
  // a knock process).
  Setup = 0x41,         // the settings, first of all
  Identified = 0x42,    // this user's connection keys
  Refused = 0x43,       // no: the text says why (for the log)
  LoggedIn = 0x44,      // the login is accepted
  ShellStarted = 0x45,  // the terminal's master side beside it
  Status = 0x46,        // the shell's state
  ClaimTaken = 0x47,    // the session's own process answers the client now
  TakeOver = 0x48,      // a resume of this session: its socket beside it
  Connection = 0x49,    // the client's address; its connection beside it
  Nonces = 0x4a,        // the server nonces of this connection's key-exchange offers
  // Monitor to monitor.
  ResumeClaim = 0x61,
  // Listener to a waiting monitor.
  HandOver = 0x62,  // a connection to serve (beside it), its address and users
  // Knock process and listener.
  KnockSetup = 0x71,
  Knock = 0x72,
  KnockVerdict = 0x73,
};

const char* typeName(Type t);

// Appends fields; every byte of it is wiped when it goes.
class Writer {
 public:
  explicit Writer(Type t) { m_buf.push_back(static_cast<uint8_t>(t)); }
  Writer& u8(uint8_t v);
  Writer& u16(uint16_t v);
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& raw(std::span<const uint8_t> b);
  // A u16 length, then the bytes (at most 65535).
  Writer& str(std::string_view s);
  // A u32 length, then the bytes.
  Writer& blob(std::span<const uint8_t> b);
  std::span<const uint8_t> bytes() const { return m_buf; }

 private:
  SecretBytes m_buf;
};

// Takes fields off a message body; any short read marks it bad, and
// done() says whether every field was there and nothing is left over.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> body) : m_data(body) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  template <size_t N>
  std::array<uint8_t, N> fixed() {
    std::array<uint8_t, N> a{};
    take(a.data(), N);
    return a;
  }
  SecretBytes secret(size_t n);
  std::string str(size_t maxSize);
  std::vector<uint8_t> blob(size_t maxSize);
  bool done() const { return m_ok && m_pos == m_data.size(); }

 private:
  void take(uint8_t* out, size_t n);
  std::span<const uint8_t> m_data;
  size_t m_pos = 0;
  bool m_ok = true;
};

struct Message {
  Type type{};
  SecretBytes body;  // without the type byte
  UniqueFd fd;       // the descriptor that came with it, if any
};

// Sends one message (with `fd` beside it unless -1). A socket whose peer
// has gone is an EndOfStream error.
Status send(int sock, const Writer& w, int fd = -1);
// Receives one message, waiting at most until `deadline` (none: for ever).
// The peer's end is an EndOfStream error; a message that does not fit, or
// more than one descriptor, is an error and is dropped.
Result<Message> receive(
    int sock, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A connected pair for a parent and the process it starts.
Result<std::pair<UniqueFd, UniqueFd>> socketPair();

// The parsed requests of a network process: each refuses a body whose
// fields do not match its type exactly.
struct IdentifyRequest {
  int version = 0;  // 0: no key exchange; 1, 2 or 3
  channel::ConnKeyNonce serverNonce{};
  channel::ConnKeyNonce clientNonce{};
  SecretBytes shared;                       // versions 2 and 3
  crypto::Sha256Digest th{};                // versions 2 and 3 (th_pq)
  bool resumable = false;                   // "ctrl" and "resume" were agreed (versions 2, 3)
  std::optional<channel::ResumeId> resume;  // the session the key line names
  std::vector<uint8_t> record;              // the first record's body
};
struct TerminalRequest {
  uint16_t rows = 24, cols = 80, width = 0, height = 0;
  std::string term;
};
// A session's connection as it stands, for another process to go on with:
// the keys, the counters, the stream bytes read ahead and not yet opened.
struct ConnectionState {
  SecretBytes clientToServer;
  SecretBytes serverToClient;
  uint64_t readSeq = 0;
  uint64_t writeSeq = 0;
  int64_t paddingSize = 0;
  std::string protocolMode;
  std::vector<uint8_t> unread;
  uint64_t clientReceived = 0;  // from the client's RESUME
  std::string from;             // the new peer, for the log
};
struct ClaimRequest {
  crypto::Sha256Digest proof{};
  uint64_t clientReceived = 0;
  uint64_t readSeq = 0;
  uint64_t writeSeq = 0;
  int64_t paddingSize = 0;
  std::string protocolMode;
  std::vector<uint8_t> unread;
};

// What a network or knock process is told before it starts: the settings
// of the protocol it speaks, the peer's address, and its sandbox.
struct NetworkSettings {
  std::chrono::seconds handshakeTimeout{10};
  ConnKeyPolicy connKey = ConnKeyPolicy::Require;
  bool offerPq = true;
  std::vector<std::string> offeredFeatures;
  PaddingPolicy padding = PaddingPolicy::Accept;
  int64_t fixedPadding = 0;
  bool readySeparate = false;
  int64_t resumeBuffer = 0;
  std::chrono::seconds detachTimeout{0};
  std::string peer;  // comes with the connection, not in SETUP
  std::string sandboxUser;
  std::string sandboxDir;
  // The sandbox's bounds (see SandboxSettings): the processes and threads
  // of its account, all its processes together, and each one's data.
  uint64_t sandboxProcesses = 0;
  uint64_t sandboxData = 0;
};
// A client speaks at once: the knock message right after connecting, the
// first record (or the per-connection key line) right after the mode line.
// A connection that sends nothing for this long is closed, whatever the
// handshake time-out, so that idle sockets hold their slots briefly.
inline constexpr std::chrono::seconds kFirstByteTimeout{2};

// The deadline of a client's first byte, counted from now.
inline std::chrono::steady_clock::time_point firstByteDeadline(const NetworkSettings& s) {
  return std::chrono::steady_clock::now() +
         std::min<std::chrono::seconds>(kFirstByteTimeout, s.handshakeTimeout);
}

// A network or knock process is started ahead of its connection: it takes
// its settings and enters the sandbox, then waits for CONNECTION.
Writer encodeSetup(const NetworkSettings& s, Type type = Type::Setup);
Result<NetworkSettings> parseSetup(std::span<const uint8_t> body);
// CONNECTION: the body is the client's address.
Writer encodeConnection(const std::string& peer);
Result<std::string> parseConnection(std::span<const uint8_t> body);
// A started process's wait for CONNECTION on `sock`, for as long as it
// takes: the connection, with its address put in `settings.peer`.
Result<UniqueFd> receiveConnection(int sock, NetworkSettings& settings);

// HAND_OVER: the listener passes an accepted connection to a monitor that
// waits for one, with the users whose knock window is open for its address
// (none listed: every user, the server takes no knocks).
struct HandOver {
  std::string peer;
  std::optional<std::vector<int64_t>> admitted;
};
inline constexpr size_t kMaxAdmitted = 4096;
Writer encodeHandOver(const HandOver& h);
Result<HandOver> parseHandOver(std::span<const uint8_t> body);

// NONCES: the monitor picks the server nonce of each key-exchange offer
// and hands both to its network process with the connection, before the
// mode line goes out. IDENTIFY must name the one of the version taken, so
// that the first record and password of one connection, replayed to
// another monitor, meet nonces they were not made with.
struct OfferNonces {
  channel::ConnKeyNonce v1{};
  channel::ConnKeyNonce v2{};
  channel::ConnKeyNonce v3{};
};
Result<OfferNonces> freshOfferNonces();
Writer encodeNonces(const OfferNonces& n);
Result<OfferNonces> parseNonces(std::span<const uint8_t> body);

Writer encodeIdentify(const IdentifyRequest& r);
Result<IdentifyRequest> parseIdentify(std::span<const uint8_t> body);
Writer encodeTerminal(const TerminalRequest& r);
Result<TerminalRequest> parseTerminal(std::span<const uint8_t> body);
Writer encodeClaim(const ClaimRequest& r);
Result<ClaimRequest> parseClaim(std::span<const uint8_t> body);
// Password: the body is the password. ShellStatus, Hangup: empty bodies.
Status expectEmpty(std::span<const uint8_t> body);

void putState(Writer& w, const ConnectionState& s);
bool takeState(Reader& r, ConnectionState& s);

// The largest strings the messages carry.
inline constexpr size_t kMaxText = 1024;
inline constexpr size_t kMaxRecord = 4096;
inline constexpr size_t kMaxUnread = 4096;

}  // namespace murl::server::privsep

namespace murl::server::privsep {

// Starts this program afresh (fork and exec of /proc/self/exe) in `mode`
// ("--network-child", "--knock-child") with `fds` as its descriptors 3, 4,
// ... and /dev/null as 0-2, no other, every signal unblocked. The new process
// holds nothing of this one's memory; its connection comes later, in a
// CONNECTION message.
Result<pid_t> spawnProcess(const char* mode, std::span<const int> fds);

// The first descriptor a started process finds its own at.
inline constexpr int kFirstPassedFd = 3;

}  // namespace murl::server::privsep
