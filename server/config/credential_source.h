// Where the served users' credentials come from: the master mnemonic, read
// from a file or a prompt, or derived from a master secret and passphrase.
#pragma once

#include <vector>

#include "server_options.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::server {

// The mnemonic's nine words.
Result<std::vector<SecretString>> loadMnemonicWords(const ServerOptions& options);

}  // namespace murl::server
