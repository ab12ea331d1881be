// Where the login password comes from: a file only its owner may read (one
// configured, or systemd's credential), else the environment.
#pragma once

#include <string>

#include "server_options.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::server {

// The login password file the server reads: the one configured, else
// $CREDENTIALS_DIRECTORY/login-password when that variable is set; empty:
// the password comes from $MURL_LOGIN_PASSWORD.
std::string loginPasswordPath(const ServerOptions& options);

// The login password from its file, else from $MURL_LOGIN_PASSWORD. The
// environment's copy is wiped and removed either way, so that no session's
// shell inherits it.
Result<SecretString> takeLoginPassword(const ServerOptions& options);

}  // namespace murl::server
