// normalizeLineEndings: every line feed in the output follows a carriage
// return, and dropping the added carriage returns gives the input back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "terminal/session_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto out = murl::terminal::normalizeLineEndings(in);
  size_t j = 0;
  for (size_t i = 0; i < size; ++i, ++j) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) {
      if (j >= out.size() || out[j] != '\r') std::abort();
      ++j;
    }
    if (j >= out.size() || out[j] != data[i]) std::abort();
  }
  if (j != out.size()) std::abort();
  return 0;
}
