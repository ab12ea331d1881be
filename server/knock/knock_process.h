// The knock process: one per knock connection, started ahead of it by the
// listener. It reads and parses the client's message inside the sandbox and
// asks the listener for the verdict; it holds no knock hash of any user.
#pragma once

namespace murl::server {

// The process started with "--knock-child": the listener's socket on
// descriptor 3, the socket its log lines go to on 4 (the connection comes
// later, over the listener's socket). Returns the exit status.
int runKnockProcess();

}  // namespace murl::server
