#include "client/info_output.h"

#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "terminal/progress.h"

namespace murl::client {
namespace {

bool g_quiet = false;

// Whole lines only: a line is judged by its start, which may come in an
// earlier write than its end. Only the main task prints these lines.
std::string g_partial;

ssize_t filterWrite(void*, const char* data, size_t size) {
  g_partial.append(data, size);
  size_t start = 0;
  for (size_t nl = g_partial.find('\n'); nl != std::string::npos;
       nl = g_partial.find('\n', start)) {
    const std::string_view line(g_partial.data() + start, nl + 1 - start);
    if (keptWhenQuiet(line)) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    start = nl + 1;
  }
  g_partial.erase(0, start);
  return static_cast<ssize_t>(size);
}

std::FILE* quietStream() {
  static std::FILE* const stream = [] {
    cookie_io_functions_t io{};
    io.write = &filterWrite;
    std::FILE* f = fopencookie(nullptr, "w", io);
    // Unbuffered: each line is judged (and shown) as it is printed.
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }();
  return stream;
}

}  // namespace

void setQuiet(bool value) {
  g_quiet = value;
  // The elapsed-time line of a slow derivation is progress too.
  terminal::Progress::setShown(!value);
}

bool quiet() {
  return g_quiet;
}

std::FILE* infoOut() {
  if (!g_quiet) return stdout;
  std::FILE* f = quietStream();
  return f != nullptr ? f : stdout;
}

bool keptWhenQuiet(std::string_view line) {
  for (std::string_view mark : {"⚠️", "❌", "ℹ️", "Warning"}) {
    if (line.starts_with(mark)) return true;
  }
  return false;
}

}  // namespace murl::client
