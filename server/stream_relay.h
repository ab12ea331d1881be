// The interactive phase of a session: shell output to the client and the
// client's keystrokes to the shell, both in the negotiated stream framing.
#pragma once

#include <cstdint>
#include <string>

#include "channel/encrypted_session.h"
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
RelayOutcome relayStream(channel::Conn& conn, channel::EncryptedSession& session, PtyShell& shell);

}  // namespace murl::server
