// murl-server: the reference knock server and shell server.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "derive/wordlists.h"
#include "event_log.h"
#include "knock_process.h"
#include "process_title.h"
#include "server.h"
#include "shell_service.h"

int main(int argc, char** argv) {
  // The arguments are copied before their memory becomes the title ps shows.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  murl::server::claimProcessTitle(argc, argv);
  murl::crypto::initLibrary();
  // The processes the server starts for each connection: they end with
  // _exit, leaving nothing to run at exit inside their sandbox.
  if (arguments.size() == 1) {
    const std::string_view mode = arguments[0];
    if (mode == "--network-child") ::_exit(murl::server::runNetworkProcess());
    if (mode == "--knock-child") ::_exit(murl::server::runKnockProcess());
  }
  // The listener derives every user's names: it checks the word lists first.
  murl::derive::ensureStartupLoad();
  // The shells get the limits the server was started with, not the ones it
  // sets for itself below.
  const std::vector<murl::server::ResourceLimit> startupLimits =
      murl::server::currentResourceLimits();
  ::umask(077);
  // Keys and the mnemonic live in this process: no core dumps of it. The
  // hard limit stays, so that the shells can have their core files back.
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) core.rlim_max = 0;
  core.rlim_cur = 0;
  (void)::setrlimit(RLIMIT_CORE, &core);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A client that disconnects must surface as a write error, not kill us.
  (void)::signal(SIGPIPE, SIG_IGN);

  // Failures are values in this program; this only keeps a stray exception
  // (say, from an allocation) from ending it without a word.
  try {
    std::vector<std::string_view> args(arguments.begin(), arguments.end());
    return murl::server::serverMain(args, startupLimits);
  } catch (const std::exception& e) {
    murl::server::logEvent(murl::server::LogPriority::Error, "fatal: %s", e.what());
  } catch (...) {
    murl::server::logEvent(murl::server::LogPriority::Error, "fatal: unknown failure");
  }
  return 1;
}
