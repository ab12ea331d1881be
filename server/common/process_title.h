// What ps and top show for each of the server's processes: its role
// ("murl-server: listener", "murl-server: session user 3 from 192.0.2.7",
// "murl-server: network"), written over the memory that held the
// program's arguments and environment, and a short name for the thread
// (PR_SET_NAME), which top and ps -o comm show.
#pragma once

#include <string_view>

namespace murl::server {

// Takes over the memory of the program's arguments and environment for
// the title: the environment is copied elsewhere (environ then points at
// the copies) and the arguments are no longer valid to read. Call once,
// first thing, before any thread starts and after the arguments have been
// copied.
void claimProcessTitle(int argc, char** argv);

// ps shows "murl-server: <role>", cut to the space the arguments and
// environment took; without claimProcessTitle only the thread name is
// set. `threadName` has at most 15 characters.
void setProcessTitle(std::string_view role, const char* threadName);

}  // namespace murl::server
