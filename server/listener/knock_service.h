// The knock server's network side: a process per knock connection that
// reads and parses the client's message, sandboxed, and asks the listener
// (which holds the knock hashes and the knock windows) for the verdict.
#pragma once

#include <functional>
#include <string>

#include "knock.h"
#include "privsep_ipc.h"
#include "util/fd.h"

namespace murl::server {

// The fields of a parsed knock, as the knock process hands them on.
privsep::Writer encodeKnockFields(const KnockMessage& knock);
Result<KnockMessage> parseKnockFields(const privsep::Message& m);

// The listener's side of a knock process whose socket has something to
// read: takes the one knock the process may send, checks it against
// `users`, opens the window in `gate` for a knock that verifies, calls
// `decided` (the knock's slot is free from then on) and answers the
// verdict. The socket is closed with the verdict, or at anything but a
// well-formed knock: a process has one knock checked and no more, so that
// one that was taken over cannot go on trying knocks. While nothing has
// come yet, nothing is done.
void answerKnockProcess(UniqueFd& socket, const std::string& peer, const UserTable& users,
                        KnockGate& gate, const std::function<void()>& decided);

// The process started with "--knock-child": the listener's socket on
// descriptor 3, the socket its log lines go to on 4 (the connection comes
// later, over the listener's socket). Returns the exit status.
int runKnockProcess();

}  // namespace murl::server
