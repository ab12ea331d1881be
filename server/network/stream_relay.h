// The interactive phase of a session: shell output to the client and the
// client's keystrokes to the shell, both in the negotiated stream framing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/frames.h"
#include "channel/net.h"
#include "channel/resume.h"
#include "shell_handle.h"
#include "terminal_setup.h"

namespace murl::server {

struct RelayOutcome {
  std::string reason;  // why the session ended, for the log
  uint64_t bytesToClient = 0;
  uint64_t bytesFromClient = 0;
  // The connection was lost without an orderly end while the session can be
  // resumed: the shell still runs (it was not hung up).
  bool detached = false;
};

// How much shell output to take in one terminal read at the given padding
// size (0: the legacy form). Padded, a read asks for whole payloads only, so
// that the packets it becomes are full: at P = 4096 a 4095-byte read would
// otherwise leave one byte for a second packet of 4093 filler bytes, doubling
// the traffic and the work. What a read leaves behind opens the next one.
// With session control a payload holds one byte less: the frame type.
size_t outboundReadSize(int64_t paddingSize, bool control = false);

// The default TERM of a session with control whose client sent none.
inline constexpr const char* kDefaultTerm = "xterm-256color";

// What a client with session control says before its shell starts.
struct ControlStart {
  TerminalSetup terminal;           // TERM (or the default) and the window size
  std::vector<uint8_t> earlyInput;  // keystrokes that came first, for the shell
  bool clientClosed = false;        // CLOSE came instead: start no shell
};

// Keystrokes kept before the shell starts: once this much has arrived the
// shell starts without waiting longer for the WINSZ, and what follows goes
// to it as the terminal takes it.
inline constexpr size_t kMaxEarlyInput = 64 * 1024;

// Reads the client's first frames: TERM, then WINSZ, waiting at most `wait`
// for the WINSZ (a client whose input is not a terminal sends none), or
// until kMaxEarlyInput bytes of DATA came first (the frame that reaches the
// bound is kept whole). PINGs are answered. A malformed frame or a broken
// stream is an error.
Result<ControlStart> readControlStart(channel::FrameLink& link, std::chrono::milliseconds wait);

// The output a resumed link starts with: RESUMED (what the session
// received, what it lost), then what the client has not seen yet.
struct ResumedStart {
  uint64_t received = 0;
  uint64_t lost = 0;
  std::vector<uint8_t> resend;
};

struct RelayOptions {
  // Session control agreed: every payload is a frame.
  bool control = false;
  // Keystrokes for the shell before any that come now.
  std::span<const uint8_t> earlyInput = {};
  // A session that may outlive this link keeps what it sent here until the
  // client has it (with control only).
  channel::ResumeState* resume = nullptr;
  // Becomes readable when a resume claims the session (-1: none).
  int takeover = -1;
  // How long queued output may wait with the socket taking none of it
  // before the client counts as gone (zero: no limit).
  std::chrono::milliseconds sendLimit{0};
  std::optional<ResumedStart> resumed = std::nullopt;
};

// Runs the interactive phase in this thread, one loop over the socket, the
// terminal's master side, the monitor's report and the takeover notice,
// until the shell exits (its remaining output is sent first, then the
// connection is closed) or the client goes away (the shell is then hung
// up). Always leaves the connection closed and the shell reaped, unless
// the session is detached.
//
// With `control` every payload is a frame: output goes in DATA frames,
// WINSZ resizes the terminal, PING gets a PONG, the client's CLOSE hangs up
// the shell, and the shell's end sends EXIT (when its status is known) and
// CLOSE after the output.
//
// Nothing waits: output is sealed into the link's bounded queue, and the
// terminal is read only while that queue has room; the client's bytes are
// read only while the terminal's bounded input queue has room. When the
// client takes none of the queued output for `sendLimit`, the link is lost.
//
// When `takeover` becomes readable the relay leaves the link at once,
// whatever it was doing, and the session is detached for the claim to take.
RelayOutcome relayStream(channel::Conn& conn, channel::EncryptedSession& session,
                         ShellHandle& shell, const RelayOptions& options);

}  // namespace murl::server
