// The interactive phase of a session: shell output to the client and the
// client's keystrokes to the shell, both in the negotiated stream framing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Runs until the shell exits (its remaining output is sent first, then the
// connection is closed) or the client goes away (the shell is then hung up).
// Always leaves the connection closed and the shell reaped.
//
// With `control` (session control agreed) every payload is a frame: output
// goes in DATA frames, WINSZ resizes the terminal, PING gets a PONG, the
// client's CLOSE hangs up the shell, and the shell's end sends EXIT (when
// its status is known) and CLOSE after the output. `earlyInput` goes to the
// shell first. Only this function's own task sends on the link while it
// runs: the input side hands the frames it owes (PONG, ACK) over to it.
//
// `takeover` (-1: none) becomes readable when a resume claims the session:
// the relay then leaves the link at once, whatever it was doing, and the
// session is detached for the claim to take.
//
// Without `control`, each write of output waits at most `sendLimit` for
// room in the socket (zero: no limit): a client that stops reading ends the
// session then. The link's own send limit bounds the frames otherwise.
RelayOutcome relayStream(channel::Conn& conn, channel::EncryptedSession& session,
                         ShellHandle& shell, channel::FrameLink* control = nullptr,
                         std::span<const uint8_t> earlyInput = {},
                         channel::ResumeState* resume = nullptr, int takeover = -1,
                         std::chrono::milliseconds sendLimit = std::chrono::milliseconds(0));

}  // namespace murl::server
