// Questions to the user on the terminal: secret lines read with echo off,
// yes/no questions and plain answer lines. Prompts go to standard output
// without a newline and are flushed before the read.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace murl::terminal {

// Longest line kept; the rest of a longer line is read and dropped. A
// terminal in line mode delivers at most 4095 bytes per line anyway.
inline constexpr size_t kMaxAnswerLine = 4096;

// Prints the prompt and reads one line from fd with echo off. Line editing
// and the signal keys stay on, and the terminal settings are put back after
// the read whatever its outcome. The newline ends the line and is not part
// of it; a carriage return is dropped; a backspace byte removes the byte
// before it; end of input after some text ends the line, on an empty line
// it is an error ("EOF"). fd must be a terminal. A newline is printed after
// the read, since the user's Enter was not echoed.
Result<SecretString> readSecret(int fd, std::string_view prompt);

// Prints the question and reads a line with echo on: yes when its first
// word, in lower case, is "yes" or "y". Anything else, an empty line, end
// of input and read errors are no.
bool askYesNo(int fd, std::string_view question);

// Prints the prompt and returns the first blank-separated word of the next
// line ("" for an empty line, end of input or a read error).
std::string readAnswerWord(int fd, std::string_view prompt);

}  // namespace murl::terminal
