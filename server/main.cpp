// murl-server: the reference knock server and shell server.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "server.h"

int main(int argc, char** argv) {
  ::umask(077);
  // Keys and the mnemonic live in this process: no core dumps of it.
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A client that disconnects must surface as a write error, not kill us.
  (void)::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  return murl::server::serverMain(args);
}
