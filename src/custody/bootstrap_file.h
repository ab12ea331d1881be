// The bootstrap file: the exact text form of a BootstrapData record and its
// tolerant reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "custody/bootstrap_data.h"
#include "util/error.h"
#include "util/secret.h"

namespace murl::custody {

// A bootstrap file is a few hundred bytes; anything over this is not one.
inline constexpr size_t kMaxBootstrapFileSize = 1 << 20;

// The file content: one JSON object, members in a fixed order, two blanks
// of indentation, no newline after the closing brace. Empty optional
// members are left out; byte arrays never set are written as null.
SecretString EncodeBootstrap(const BootstrapData& data);

// Parses a file content. Member names are matched without regard to case,
// unknown members are ignored, missing ones stay empty. Malformed JSON,
// text that is not UTF-8, a value of the wrong type or invalid base64 is
// an error.
Result<BootstrapData> DecodeBootstrap(std::string_view text);

// Sets "fresh_keys" in the file at path to `version` unless it already holds
// that or more: the file is decoded as stored (never with a mnemonic that was
// reconstructed elsewhere) and replaced atomically, so only the member changes.
// Returns whether the file was rewritten.
Result<bool> RecordFreshKeys(const std::string& path, int64_t version);

// Reads and decodes the file at path, refusing files over 1 MiB.
Result<BootstrapData> ReadBootstrapFile(const std::string& path);

}  // namespace murl::custody
