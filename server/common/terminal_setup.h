// The terminal a session's shell starts in: what the network process learns
// from the client and the monitor opens the pseudo-terminal with.
#pragma once

#include <cstdint>
#include <string>

namespace murl::server {

struct TerminalSetup {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t width = 0;   // pixels
  uint16_t height = 0;  // pixels
  // TERM for the shell; empty keeps whatever the command's environment says.
  std::string term;
};

}  // namespace murl::server
