// Reading the server's secrets: from files that only their owner may read,
// or from a prompt with echo off. Never from the command line.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace murl::server {

// The whole file without one trailing line feed (and carriage return). The
// file must be a regular file of at most 4096 bytes that neither its group
// nor others may access.
Result<SecretString> readSecretFile(const std::string& path);

// The checks of readSecretFile without reading the content.
Status checkSecretFile(const std::string& path);

// Asks on the controlling terminal with echo off; without a terminal, reads
// one line from standard input (for piped set-ups).
Result<SecretString> promptSecret(std::string_view prompt);

}  // namespace murl::server
