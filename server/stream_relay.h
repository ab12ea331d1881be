// The interactive phase of a session: shell output to the client and the
// client's keystrokes to the shell, both in the negotiated stream framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/encrypted_session.h"
#include "channel/extensions.h"
#include "channel/net.h"
#include "pty_shell.h"

namespace murl::server {

struct RelayOutcome {
  std::string reason;  // why the session ended, for the log
  uint64_t bytesToClient = 0;
  uint64_t bytesFromClient = 0;
};

// Runs until the shell exits (its remaining output is sent first, then the
// connection is closed) or the client goes away (the shell is then hung up).
// Always leaves the connection closed and the shell reaped.
// How much shell output to take in one terminal read at the given padding
// size (0: the legacy form). Padded, a read asks for whole payloads only, so
// that the packets it becomes are full: at P = 4096 a 4095-byte read would
// otherwise leave one byte for a second packet of 4093 filler bytes, doubling
// the traffic and the work. What a read leaves behind opens the next one.
size_t outboundReadSize(int64_t paddingSize);

// `extensions` is what the connection agreed in its handshake: features that
// change the stream take their cue from it.
RelayOutcome relayStream(channel::Conn& conn, channel::EncryptedSession& session, PtyShell& shell,
                         const channel::ConnectionExtensions& extensions);

}  // namespace murl::server
