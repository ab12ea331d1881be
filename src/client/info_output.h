// Where the client's progress and information lines go: standard output,
// or with -quiet a stream that passes on only the lines a user must see
// (warnings, errors and notices about what was given). Prompts, the
// session's own output and its closing line never go through it.
#pragma once

#include <cstdio>
#include <string_view>

namespace murl::client {

// Set once, with the options, before anything is printed.
void setQuiet(bool quiet);
bool quiet();

// The stream for progress and information lines.
std::FILE* infoOut();

// Whether a line is kept under -quiet.
bool keptWhenQuiet(std::string_view line);

}  // namespace murl::client
