// "murl-server --check-config": what can be checked of the settings without
// listening, deriving anything or prompting.
#pragma once

#include <string>
#include <vector>

#include "server_options.h"

namespace murl::server {

// Every problem found, each on a line of its own, "FILE:LINE: " first when it
// comes from a line of the configuration file. Empty: the settings are fine.
std::vector<std::string> checkConfiguration(const ParsedOptions& parsed);

}  // namespace murl::server
