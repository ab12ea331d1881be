// The interactive session of the client: the terminal session loop over the
// encrypted stream of the shell-server connection, and the prompt line shown
// under the inactivity warning.
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "client/client.h"
#include "client/session_stream.h"
#include "terminal/session_loop.h"
#include "terminal/terminal_state.h"

namespace murl::client {
namespace {

std::string hostLabel() {
  char name[HOST_NAME_MAX + 1] = {};
  std::string host;
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
  if (host.empty()) host = "localhost";
  return host.substr(0, host.find('.'));
}

std::string workingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "~";
  std::string dir = buf;
  const char* home = std::getenv("HOME");
  // A plain prefix test, as the shell's own prompt does it.
  if (home != nullptr && *home != '\0' && dir.starts_with(home)) {
    // Appended, not "~" + rest: prepending to a temporary makes GCC 12 at -O3
    // see an overlapping copy (-Wrestrict) that cannot happen.
    std::string tilde = "~";
    tilde.append(dir, std::string_view(home).size());
    dir = std::move(tilde);
  }
  return dir;
}

std::string clockTime() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

Result<int> MURLClient::startInteractiveSession(channel::EncryptedSession& encrypted,
                                                bool control) {
  if (!conn) return Error("interactive session without a connection");
  terminal::SessionOptions options;
  options.inputFd = stdinFd;
  options.outputFd = STDOUT_FILENO;
  options.errorFd = STDERR_FILENO;
  options.savedState = terminal::savedTerminalState();
  options.cleanup = &terminal::cleanupTerminal;
  options.prompt = [this] { return getPrompt(); };
  // One character, or "none" (checked with the options): no escapes.
  options.escapeChar.reset();
  if (config.EscapeChar.size() == 1)
    options.escapeChar = static_cast<uint8_t>(config.EscapeChar[0]);
  // A resumed session runs over several encrypted sessions in turn.
  options.damagedPackets = [this] {
    return damagedOnEarlierConnections + (session ? session->damagedFrames() : 0);
  };
  // How the process reports the end of either kind of stream.
  const auto finish = [](const terminal::SessionStream::End& end) {
    if (!end.detail.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "❌ Error: %s\n", end.detail.c_str());
    }
    return end.exitStatus;
  };
  // The session's loop takes the signals over from the signal task: one
  // thread runs the whole session.
  const terminal::SessionSignals signals;
  options.signalFd = signals.fd();
  options.onTerminate = [](int sig) { terminal::exitOnSignal(sig); };
  if (!control) {
    ChannelStream stream(*conn, encrypted, sendLimitFor(std::chrono::seconds(config.Keepalive)));
    return finish(terminal::runInteractiveSession(stream, options));
  }

  if (auto st = channel::checkControlPadding(encrypted.GetPaddingSize()); !st) return st.error();
  std::optional<ControlStream> resumable;
  std::optional<ControlStream> plain;
  if (resumeTicket && config.ReconnectTimeout > 0) {
    Reconnection reconnection;
    reconnection.attempt = [this] {
      // Each attempt, its outcome and how long it took, for -debug.
      const auto start = std::chrono::steady_clock::now();
      debugLine("reconnecting: attempt started", true);
      auto link = reconnectOnce();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (!link) {
        debugLine(format("reconnecting: attempt failed after %lld ms: %s",
                         static_cast<long long>(ms), link.error().message().c_str()),
                  true);
      } else {
        debugLine(format("reconnecting: attempt %s after %lld ms",
                         link->expired ? "found the session expired" : "connected",
                         static_cast<long long>(ms)),
                  true);
      }
      return link;
    };
    // A termination signal waits in the session's signalfd until the loop
    // takes it: no attempt starts meanwhile.
    reconnection.cancelled = [] {
      return activeConnection.closed() || terminal::terminationPending();
    };
    reconnection.lost = [this](std::string_view reason) {
      debugLine("reconnecting: link lost: " + std::string(reason), true);
    };
    reconnection.timeout = std::chrono::seconds(config.ReconnectTimeout);
    reconnection.messageFd = STDOUT_FILENO;
    resumable.emplace(*conn, encrypted, std::chrono::seconds(config.Keepalive),
                      std::move(reconnection));
  } else {
    plain.emplace(*conn, encrypted, std::chrono::seconds(config.Keepalive));
  }
  ControlStream& stream = resumable ? *resumable : *plain;
  activeConnection.publishStream(&stream);
  struct Unpublish {
    ~Unpublish() { activeConnection.publishStream(nullptr); }
  } unpublish;
  const char* term = std::getenv("TERM");
  std::optional<terminal::WindowSize> size;
  if (auto got = terminal::windowSize(stdinFd)) size = *got;
  if (auto st = stream.start(term != nullptr ? term : "", size); !st) {
    return st.error().wrap("failed to start the session");
  }
  options.endOnMarker = false;
  // The remote side ends the session (EXIT, CLOSE): a Ctrl-D is a keystroke
  // for the program there, as in an editor or a pager.
  options.ctrlDEndsSession = false;
  return finish(terminal::runInteractiveSession(stream, options));
}

std::string MURLClient::getPrompt() const {
  const std::string user = username.substr(0, username.find(':'));
  return format(
      "\r\n\033[32m%s\033[0m@\033[36m%s\033[0m:\033[34m%s\033[0m \033[33m%s\033[0m ⋯ \xEE\x82\xB0 ",
      user.c_str(), hostLabel().c_str(), workingDirectory().c_str(), clockTime().c_str());
}

}  // namespace murl::client
