// Test harness for the reference server: runs the built murl-server as a
// real process on loopback ports it picks itself, and speaks the client side
// of the knock and the shell protocol with the channel library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "derive/credentials.h"
#include "util/error.h"

namespace murl::server::testing {

inline constexpr int64_t kServerIndex = 1000;
inline constexpr std::string_view kPassword = "murl-demo!";
inline constexpr std::string_view kMnemonic =
    "abandon ability able about above absent absorb abstract absurd";

// What a client of one user index knows (derived once per test process).
struct TestUser {
  int64_t index = 0;
  std::string username;
  std::vector<std::string> knockHashes;
  derive::SessionKeys keys;
};
const TestUser& testUser(int64_t index);

// A private directory holding the mnemonic file (mode 0600).
const std::string& mnemonicFile();

// The arguments ServerProcess::start gives: the mnemonic file, server index
// 1000, loopback port 0 for both listeners, /bin/sh as the shell, connection
// keys offered (--connkey=offer), then `extraArgs`, which override these.
std::vector<std::string> standardServerArgs(const std::vector<std::string>& extraArgs = {});

// How the server process is started besides its arguments.
struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) the test's own
  // Runs in the child between fork and exec: system calls only.
  std::function<void()> beforeExec;
  // The program to run; empty: the built murl-server.
  std::string program;
  // A server that runs as root serves only mapped users: unless the
  // arguments map users themselves (--user), every user is mapped to root
  // then, as the server's own account. Off for tests that give the mapping
  // in a configuration file, and for servers that beforeExec starts under
  // another account.
  bool mapUsersWhenRoot = true;
  // The server's sessions end with it (--stop-sessions), so that a test
  // leaves no session behind; off for tests of a listener's restart.
  bool stopSessions = true;
};

class ServerProcess {
 public:
  // Starts murl-server with the mnemonic file, server index 1000, loopback
  // port 0 for both listeners, /bin/sh as the shell, connection keys
  // offered but not required (--connkey=offer, for the harness's base-protocol
  // login), and the given extra arguments, which override these; waits until
  // it reports its addresses.
  static std::unique_ptr<ServerProcess> start(const std::vector<std::string>& extraArgs,
                                              const SpawnOptions& spawnOptions = {});
  // Starts murl-server with exactly these arguments (the login password in
  // its environment) and waits until it reports its addresses.
  static std::unique_ptr<ServerProcess> startWith(const std::vector<std::string>& args,
                                                  const SpawnOptions& spawnOptions = {});
  // Runs the binary with exactly these arguments and environment additions
  // and does not wait for readiness (for start-up failures).
  static std::unique_ptr<ServerProcess> spawn(const std::vector<std::string>& args,
                                              bool withPassword,
                                              const SpawnOptions& spawnOptions = {});
  ~ServerProcess();

  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout);
  std::string log();
  // Exit status, or nullopt when the process did not exit in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  pid_t pid() const { return m_pid; }
  // Direct children of the server that still exist (zombies included),
  // except those that wait for a connection (see waitingChildren).
  std::vector<pid_t> children() const;
  // The processes the server keeps ready for the next connection: a
  // monitor not yet given one (named "murl-spare", or still named as the
  // server just after its fork), and a knock process without a connection.
  std::vector<pid_t> waitingChildren() const;

  std::string knockAddr;
  std::string shellAddr;

 private:
  void readLoop(int fd);

  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_status = 0;
  std::thread m_reader;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::string m_log;
  bool m_logClosed = false;
};

// A file under /proc, whole; empty when its process has gone (a read of
// one that goes mid-way fails, which a plain getline would throw for).
std::string readProcFile(const std::string& path);

// Connects to "host:port"; from a given local IP address (say 127.0.0.2,
// the whole of 127/8 is loopback) unless `from` is empty.
Result<std::unique_ptr<channel::Conn>> dialFrom(const std::string& addr, std::string_view from);

// Sends a knock message (one write per line, then a half-close) and returns
// the first reply line, line feed included.
Result<std::string> sendKnock(const std::string& addr, std::string_view message,
                              std::string_view from = {});
std::string knockMessage(const TestUser& user);
// The enrolment file "murl -enrol" writes for this user on `serverIndex`.
std::string enrolmentText(const TestUser& user, int64_t serverIndex = kServerIndex);
Status knockAs(const std::string& addr, const TestUser& user, std::string_view from = {});

struct LoginOptions {
  std::string_view username;  // empty: the user's own
  std::string_view password = kPassword;
  int64_t padding = 0;
  std::string protocol = "MURL/2.0-PQ-HYBRID";
  std::string from;  // local address to connect from (empty: any)
};

// A logged-in client connection in the stream phase.
struct ClientSession {
  std::unique_ptr<channel::Conn> conn;
  std::unique_ptr<channel::EncryptedSession> session;
  std::string modeLine;
  std::string authReply;
  std::string negotiationReply;
  bool ready = false;  // READY_FOR_SHELL seen, in the reply or the record after it

  Status send(std::string_view text);
  // Reads stream output until it contains the needle; returns everything read.
  Result<std::string> readUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads until the server ends the stream; the error when it does not.
  Status readToEnd(std::chrono::milliseconds timeout);
};

// Connects, reads the mode line and logs in. The session is returned even
// when authentication fails (authReply tells), so callers can check the reply.
Result<ClientSession> login(const std::string& addr, const TestUser& user,
                            const LoginOptions& opts = {});

// Connects and reads the mode line only.
Result<std::unique_ptr<channel::Conn>> connectAndReadModeLine(const std::string& addr,
                                                              std::string* modeLine,
                                                              std::string_view from = {});

// Polls a condition until it holds or the time is up.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace murl::server::testing
