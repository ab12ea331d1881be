// The server's configuration file: any bytes split into lines whose keywords
// hold no blanks and whose values are trimmed, and read as a whole file they
// give settings or problems, never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config_file.h"
#include "server_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int last = 0;
  for (const murl::server::ConfigLine& line : murl::server::splitConfigLines(text)) {
    if (line.number <= last) std::abort();
    last = line.number;
    if (!line.problem.empty()) continue;
    if (line.keyword.empty() || line.keyword.find_first_of(" \t\r\n") != std::string::npos) {
      std::abort();
    }
    if (!line.value.empty() && (line.value.front() == ' ' || line.value.back() == ' ' ||
                                line.value.find('\n') != std::string::npos)) {
      std::abort();
    }
  }

  // The whole parse, through a file as the server reads it.
  static const int fd = ::memfd_create("murl-server.conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  const std::string arg = "--config=/proc/self/fd/" + std::to_string(fd);
  const std::vector<std::string_view> args = {arg};
  (void)murl::server::collectServerOptions(args);
  return 0;
}
