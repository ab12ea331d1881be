// "murl-server --check-config": what can be checked of the settings without
// listening, deriving anything or prompting.
#pragma once

#include <string>
#include <vector>

#include "server_options.h"
#include "util/error.h"

namespace murl::server {

// What the check found. A problem stops the server from starting (or is a
// setting it would refuse); a warning is something the server starts with
// but logs, such as one user's refused enrolment file or an account a login
// would be refused: it serves everyone else. Each is one line, "FILE:LINE: "
// first when it comes from a line of the configuration file.
struct ConfigReport {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};

ConfigReport checkConfiguration(const ParsedOptions& parsed);

// The "User" lines that name an account the password database does not
// have, one line each ("FILE:LINE: unknown account \"x\""): the server logs
// them whenever it loads its settings, --check-config reports them.
std::vector<std::string> unknownAccountMappings(const ServerOptions& o);

// Whether `name` can be the privilege separation account: it exists and is
// neither root's user nor root's group.
Status checkPrivsepAccount(const std::string& name);

}  // namespace murl::server
