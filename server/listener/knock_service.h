// The listener's side of a knock: each knock connection goes to a process
// of its own (knock_process.h), which reads and parses the client's message
// sandboxed and asks the listener, which holds the knock hashes and the
// knock windows, for the verdict.
#pragma once

#include <functional>
#include <string>

#include "knock.h"
#include "knock_message.h"
#include "knock_process.h"
#include "privsep_ipc.h"
#include "util/fd.h"

namespace murl::server {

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

}  // namespace murl::server
