#include "client/entry.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "client/client.h"
#include "client/info_output.h"
#include "client/options.h"
#include "client/refusal_hint.h"
#include "custody/shamir.h"
#include "derive/wordlists.h"
#include "terminal/terminal_state.h"
#include "util/clock.h"
#include "util/text.h"

namespace murl::client {

int stdinFd = STDIN_FILENO;
ActiveConnection activeConnection;

void ActiveConnection::publish(channel::Conn* conn) {
  std::lock_guard lock(m_mutex);
  m_conn = conn;
}

void ActiveConnection::unpublish(const channel::Conn* conn) {
  std::lock_guard lock(m_mutex);
  if (m_conn == conn) m_conn = nullptr;
}

void ActiveConnection::publishStream(ControlStream* stream) {
  std::lock_guard lock(m_mutex);
  m_stream = stream;
}

void ActiveConnection::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  // A session the user ends is over on the server too, not left waiting
  // for a resume that cannot come.
  if (m_stream != nullptr) m_stream->tryCloseOrderly();
  if (m_conn != nullptr) m_conn->close();
}

namespace {

// Runs before main: this file is always linked (main calls Main), so the
// word lists are verified and standard input recorded before the entry,
// whatever order the libraries' own initialisers take.
struct ProcessStart {
  ProcessStart() {
    derive::ensureStartupLoad();
    stdinFd = fileno(stdin) >= 0 ? fileno(stdin) : STDIN_FILENO;
  }
};
const ProcessStart kProcessStart;

constexpr int64_t kMinServerIndex = 1000;
constexpr int64_t kMaxServerIndex = 9999999;
constexpr int64_t kMinUserIndex = 1;
constexpr int64_t kMaxUserIndex = 999;
// A day: a longer silence is no keepalive any more.
constexpr int64_t kMaxKeepalive = 86400;
// A knock server that needs longer to open its port is broken.
constexpr int64_t kMaxKnockWait = 60;
constexpr const char* kLoginPasswordEnv = "MURL_LOGIN_PASSWORD";
// The project's version, set once in the build.
constexpr const char* kVersion = MURL_VERSION;

// A fatal start-up stop: one dated line on standard error, status 1.
int fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s %s\n", localTimestamp().c_str(), message.c_str());
  std::fflush(stderr);
  return 1;
}

// No core file and no ptrace by other processes of the user: the memory
// holds the master secret, the mnemonic and the keys.
void disableCoreDumps() {
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The deployment's login password. The environment copy is wiped and
// removed once taken, so it lingers neither in memory nor in
// /proc/<pid>/environ.
SecretString takeLoginPassword() {
  char* value = std::getenv(kLoginPasswordEnv);
  if (value == nullptr) return {};
  SecretString password(value);
  secureWipe(value, std::strlen(value));
  unsetenv(kLoginPasswordEnv);
  return password;
}

// What the signal task calls to close the live connection.
void closeActiveConnection() {
  activeConnection.close();
}

}  // namespace

int Main(int argc, char** argv) {
  derive::ensureStartupLoad();  // already done before main; harmless again
  umask(077);
  disableCoreDumps();
  terminal::setupTerminalCleanup(stdinFd);
  terminal::setConnectionCloser(&closeActiveConnection);

  ClientConfig config;
  int64_t serverIndex = 0;
  int64_t userIndex = 0;
  OptionSet options("Usage: murl [options] [username]");
  defineClientOptions(options, config, &serverIndex, &userIndex);
  auto parsed = options.parse(
      std::span<char*>(argv + (argc > 0 ? 1 : 0), static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message().c_str(), options.listing().c_str());
    return 2;
  }
  // Asked for, the listing is the output: standard output, so that it pages.
  if (*parsed == OptionSet::Outcome::Help) {
    std::fputs(options.listing().c_str(), stdout);
    return 0;
  }
  if (config.ShowVersion) {
    std::printf("murl %s\n", kVersion);
    return 0;
  }
  setQuiet(config.Quiet);
  // Before anything is asked: a size the stream cannot frame would only be
  // dropped later, and the session would run unpadded.
  if (config.PaddingSize < 0 || config.PaddingSize > channel::kMaxPaddingSize) {
    std::fprintf(stderr,
                 "invalid value \"%" PRId64 "\" for flag -padding: must be 0 to %" PRId64
                 " bytes\n%s",
                 config.PaddingSize, channel::kMaxPaddingSize, options.listing().c_str());
    return 2;
  }
  if (config.EscapeChar != "none" && config.EscapeChar.size() != 1) {
    std::fprintf(stderr, "invalid value %s for flag -escape-char: takes one character or none\n%s",
                 text::quote(config.EscapeChar).c_str(), options.listing().c_str());
    return 2;
  }
  if (config.Keepalive < 0 || config.Keepalive > kMaxKeepalive) {
    std::fprintf(stderr,
                 "invalid value \"%" PRId64 "\" for flag -keepalive: must be 0 to %" PRId64
                 " seconds\n%s",
                 config.Keepalive, kMaxKeepalive, options.listing().c_str());
    return 2;
  }
  if (config.KnockWait < 0 || config.KnockWait > kMaxKnockWait) {
    std::fprintf(stderr,
                 "invalid value \"%" PRId64 "\" for flag -knock-wait: must be 0 to %" PRId64
                 " seconds\n%s",
                 config.KnockWait, kMaxKnockWait, options.listing().c_str());
    return 2;
  }

  if (config.FreshKeys != "auto" && config.FreshKeys != "require" && config.FreshKeys != "any") {
    std::fprintf(stderr, "invalid value %s for flag -fresh-keys: takes auto, require or any\n%s",
                 text::quote(config.FreshKeys).c_str(), options.listing().c_str());
    return 2;
  }

  // The server index is checked first: with both wrong, only its message shows.
  if (serverIndex < kMinServerIndex || serverIndex > kMaxServerIndex) {
    return fatal("❌ Server index must be between 1000 and 9999999");
  }
  if (userIndex < kMinUserIndex || userIndex > kMaxUserIndex) {
    return fatal("❌ User index must be between 1 and 999");
  }

  // Enrolling writes the derived username; another one would not match it.
  const std::string enrolFile = config.EnrolFile;
  if (!enrolFile.empty()) {
    if (!options.positional().empty()) {
      std::fprintf(stderr, "-enrol takes no username: the file holds the one of -user-idx\n%s",
                   options.listing().c_str());
      return 2;
    }
    // Checked before anything is asked or derived; the exclusive creation
    // at the end still decides.
    struct stat st {};
    if (::lstat(enrolFile.c_str(), &st) == 0) {
      return fatal("❌ Enrolment failed: " + enrolFile + " already exists (nothing was written)");
    }
  }

  // Only the first positional argument counts; an empty one names nobody.
  std::string username = options.positional().empty() ? "" : options.positional().front();
  config.Username = username;
  config.Password = takeLoginPassword();

  MURLClient client(std::move(config), serverIndex, userIndex);
  if (auto s = client.setupBootstrap(); !s) {
    return fatal("❌ Bootstrap failed: " + s.error().message());
  }

  if (!enrolFile.empty()) {
    if (auto s = client.writeEnrolment(enrolFile); !s) {
      return fatal("❌ Enrolment failed: " + s.error().message());
    }
    // Not an information line: it shows under -quiet too.
    std::printf(
        "✅ Enrolment for server %07" PRId64 " user %03" PRId64
        " written to %s: whoever holds it can log in as this user on this server (only), so "
        "hand it to the administrator as you would a password\n",
        serverIndex, userIndex, enrolFile.c_str());
    std::fflush(stdout);
    return 0;
  }

  if (!username.empty()) {
    client.username = username;
  } else {
    auto derived = client.deriveUsernameFromIndex();
    if (!derived) return fatal("Failed to derive username: " + derived.error().message());
    client.username = *derived;
    client.config.Username = *derived;
    std::fprintf(infoOut(), "📝 Derived username from index %03" PRId64 ": %s\n", userIndex,
                 client.username.c_str());
    std::fflush(infoOut());
  }

  auto status = client.Run();
  if (!status) {
    std::fflush(stdout);
    const std::string& message = status.error().message();
    std::fprintf(stderr, "❌ Error: %s\n", message.c_str());
    // A refused knock or login: what it says about the secret, and what to
    // check instead when the secret has proved right.
    RefusalFacts facts;
    facts.refusal = classifyRefusal(status.error(), client.authReplyOpened);
    facts.knockVerified = client.knockVerified;
    facts.fromCustody = client.mnemonicFromCustody;
    facts.passwordSet = !client.config.Password.empty();
    facts.userIndex = userIndex;
    facts.bootstrapPath = client.getBootstrapPath();
    facts.shareDir = client.getShamirManager().ShareDir();
    const std::string hints = refusalHints(facts);
    std::fputs(hints.c_str(), stderr);
    return 1;
  }
  return *status;
}

}  // namespace murl::client
