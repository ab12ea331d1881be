// The client's entry: start-up posture, options, index checks, bootstrap,
// username, then one run. main() only calls it.
#pragma once

#include <string>

#include "util/error.h"

namespace murl::client {

// Returns the process's exit status: 0 after a normal run or -h, 1 after a
// fatal start-up stop or a failed run, 2 for an option error.
int Main(int argc, char** argv);

// The shell-server address as Run uses it: host and port split by the usual
// rules (bracketed IPv6, a port required), an empty host made "localhost",
// and a host with a colon put back in brackets.
Result<std::string> normalizeAddress(const std::string& address);

}  // namespace murl::client
