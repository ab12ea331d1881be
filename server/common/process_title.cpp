#include "process_title.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace murl::server {
namespace {

// The memory of the arguments and the environment strings that follow
// them without a gap, as the kernel lays them out at exec.
char* gTitle = nullptr;
size_t gTitleSize = 0;

}  // namespace

// The environment's copies, each kept reachable here for the life of the
// process: unsetenv takes a string out of `environ` but does not free it.
// Not file-local, so that the compiler keeps it although nothing reads it.
char** gEnvironmentCopies = nullptr;

void claimProcessTitle(int argc, char** argv) {
  if (gTitle != nullptr || argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  char* end = argv[0];
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    if (argv[i] != end) break;
    end = argv[i] + std::strlen(argv[i]) + 1;
  }
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  // The environment moves elsewhere for good (it lives as long as the
  // process); only the strings that follow the arguments are taken over.
  char** moved = new char*[count + 1];
  gEnvironmentCopies = new char*[count + 1];
  for (size_t i = 0; i < count; ++i) {
    if (environ[i] == end) end = environ[i] + std::strlen(environ[i]) + 1;
    moved[i] = gEnvironmentCopies[i] = ::strdup(environ[i]);
  }
  moved[count] = gEnvironmentCopies[count] = nullptr;
  environ = moved;
  gTitle = argv[0];
  gTitleSize = static_cast<size_t>(end - argv[0]);
  // What the environment held (the login password, say) goes now.
  std::memset(gTitle, 0, gTitleSize);
}

void setProcessTitle(std::string_view role, const char* threadName) {
  (void)::prctl(PR_SET_NAME, threadName, 0, 0, 0);
  if (gTitle == nullptr || gTitleSize < 2) return;
  constexpr std::string_view kPrefix = "murl-server: ";
  size_t at = 0;
  for (const std::string_view part : {kPrefix, role}) {
    const size_t n = std::min(part.size(), gTitleSize - 1 - at);
    std::memcpy(gTitle + at, part.data(), n);
    at += n;
  }
  // The rest is zeros: ps shows the title alone.
  std::memset(gTitle + at, 0, gTitleSize - at);
}

}  // namespace murl::server
