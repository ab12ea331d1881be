// The knock server's network side: a process per knock connection that
// reads and parses the client's message, sandboxed, and asks the listener
// (which holds the knock hashes and the knock windows) for the verdict.
#pragma once

#include "knock.h"
#include "privsep_ipc.h"

namespace murl::server {

// The fields of a parsed knock, as the knock process hands them on.
privsep::Writer encodeKnockFields(const KnockMessage& knock);
Result<KnockMessage> parseKnockFields(const privsep::Message& m);

// The process started with "--knock-child": the connection on descriptor
// 3, the listener's socket on 4. Returns the exit status.
int runKnockProcess();

}  // namespace murl::server
