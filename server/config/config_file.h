// The server's configuration file: "Keyword value" lines. Keywords are
// matched without regard to case by the options code; this file only reads
// the bytes and splits the lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace murl::server {

// Larger files are refused: a configuration is a few kilobytes at most.
inline constexpr size_t kMaxConfigFileSize = 1024 * 1024;

struct ConfigLine {
  int number = 0;       // 1-based line number in the file
  std::string keyword;  // as written
  std::string value;    // trimmed; empty when the line has none
  std::string problem;  // set when the line cannot be read as a setting (control characters)
};

// The whole file, which must be a regular file of at most kMaxConfigFileSize
// bytes, owned by root or by this process's user and writable by nobody
// else.
Result<std::string> readConfigFile(const std::string& path);

// One entry per line that holds a setting. A "#" starts a comment at the
// start of a line (after white space) or after white space within it; one
// elsewhere is part of the keyword or value. The value starts after the
// first run of spaces or tabs and is trimmed.
std::vector<ConfigLine> splitConfigLines(std::string_view text);

}  // namespace murl::server
