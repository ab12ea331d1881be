// Helpers for the fault tests: scripted peers that misbehave on purpose (die,
// reset, trickle, flood), the server side of the shell handshake spoken with
// the channel library, and a runner that starts the built murl inside a real
// pseudo-terminal and records its output, exit status and terminal modes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_test_support.h"
#include "channel/encrypted_session.h"
#include "channel/net.h"
#include "derive/credentials.h"
#include "support/reference_server.h"

namespace murl::faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using channel::Conn;
using channel::EncryptedSession;

// A stored mnemonic for server 1000, user 1: a run skips the 256 MiB
// derivation and goes straight to the per-run credentials.
inline constexpr int64_t kServerIndex = 1000;
inline constexpr int64_t kUserIndex = 1;
inline constexpr const char* kStoredMnemonic =
    "crew shaft master panda lazy negative charge final hope";
inline constexpr const char* kLoginPassword = "fault-login-password";

// The session keys a client with the stored mnemonic uses (computed once).
inline const derive::SessionKeys& storedKeys() {
  static const derive::SessionKeys keys = [] {
    auto words = derive::splitWords(kStoredMnemonic);
    auto k = derive::deriveSessionKeys(words, kServerIndex, kUserIndex);
    EXPECT_TRUE(k.ok());
    return k.ok() ? std::move(*k) : derive::SessionKeys{};
  }();
  return keys;
}

// Ends a connection with a reset (RST) instead of an orderly close.
inline void resetConnection(std::unique_ptr<Conn>& conn) {
  const linger hard{1, 0};
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  conn.reset();
}

// Reads and discards until the peer half-closes (bounded).
inline void drainToEnd(Conn& conn, std::chrono::milliseconds bound = 10s) {
  (void)channel::testing::readAll(conn, bound);
}

// Sends `text` one byte per `gap` until it is sent or the peer has gone.
inline void trickle(Conn& conn, std::string_view text, std::chrono::milliseconds gap) {
  for (char c : text) {
    // A write fails soon after the client has hung up, which ends the drip.
    if (!conn.writeAll(asBytes(std::string_view(&c, 1))).ok()) return;
    std::this_thread::sleep_for(gap);  // the fault itself: a slow peer
  }
}

// Sends the mode line and takes the two login records, so the client is
// waiting for the verdict when the caller's fault strikes.
inline bool takeLogin(Conn& conn, const derive::SessionKeys& keys) {
  auto session =
      EncryptedSession::create(keys.clientToServer, keys.serverToClient, channel::Role::Server);
  if (!session) return false;
  conn.setReadDeadline(std::chrono::steady_clock::now() + 30s);
  if (!conn.writeAll(asBytes("SERVER_MODE:MURL/2.0-PQ-HYBRID\n")).ok()) return false;
  return (*session)->ReadEncrypted(conn).ok() && (*session)->ReadEncrypted(conn).ok();
}

// The server's side of the handshake up to the stream, legacy framing.
// Returns the server session, or null when the client did not get that far.
inline std::unique_ptr<EncryptedSession> serveHandshake(Conn& conn,
                                                        const derive::SessionKeys& keys) {
  auto created =
      EncryptedSession::create(keys.clientToServer, keys.serverToClient, channel::Role::Server);
  if (!created) return nullptr;
  auto session = std::move(*created);
  conn.setReadDeadline(std::chrono::steady_clock::now() + 30s);
  if (!conn.writeAll(asBytes("SERVER_MODE:MURL/2.0-PQ-HYBRID\n")).ok()) return nullptr;
  for (int i = 0; i < 2; ++i) {  // username, password
    if (!session->ReadEncrypted(conn).ok()) return nullptr;
  }
  if (!session->WriteEncrypted(conn, asBytes("Authentication successful!\n")).ok()) return nullptr;
  for (int i = 0; i < 2; ++i) {  // protocol and padding requests
    if (!session->ReadEncrypted(conn).ok()) return nullptr;
  }
  if (!session
           ->WriteEncrypted(conn, asBytes("PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\n"
                                          "PADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL\n"))
           .ok()) {
    return nullptr;
  }
  conn.setReadDeadline(std::nullopt);
  return session;
}

using testsupport::eventually;
using testsupport::readFile;
using testsupport::TempDir;

// The terminal flags a client must give back as it found them, and whether
// reads of the terminal wait (the shell after the client shares that flag).
struct Modes {
  tcflag_t iflag = 0, oflag = 0, lflag = 0;
  bool nonBlocking = false;
  bool operator==(const Modes&) const = default;
};
inline Modes modesOf(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  const int flags = ::fcntl(fd, F_GETFL);
  return {t.c_iflag, t.c_oflag, t.c_lflag, flags >= 0 && (flags & O_NONBLOCK) != 0};
}

// murl run in a pseudo-terminal of its own. The test keeps the slave side
// open too, so the terminal's modes can be read after murl has gone.
class PtyRun {
 public:
  PtyRun(const fs::path& dir, const std::vector<std::string>& args) {
    winsize ws{50, 200, 0, 0};
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, &ws) != 0) return;
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    before = modesOf(m_slave);
    const std::string bin = MURL_BIN_DIR "/murl";
    std::vector<std::string> all{bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_start = std::chrono::steady_clock::now();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setsid();
      ::ioctl(m_slave, TIOCSCTTY, 0);
      ::dup2(m_slave, 0);
      ::dup2(m_slave, 1);
      ::dup2(m_slave, 2);
      if (::chdir(dir.c_str()) != 0) _exit(126);
      ::setenv("MURL_LOGIN_PASSWORD", kLoginPassword, 1);
      ::execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~PtyRun() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      int st = 0;
      ::waitpid(m_pid, &st, 0);
    }
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
  }

  // Collects output until `needle` shows (or the bound passes).
  bool waitFor(std::string_view needle, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (m_output.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(50ms);
    }
    return true;
  }

  void type(std::string_view text) { (void)!::write(m_master, text.data(), text.size()); }

  // Exit status once murl has ended (output drained), or nullopt when it is
  // still running after `bound`.
  std::optional<int> waitExit(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!m_status) {
      int st = 0;
      if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        elapsed = std::chrono::steady_clock::now() - m_start;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      pump(50ms);
    }
    while (pump(0ms)) {
    }
    after = modesOf(m_slave);
    return m_status;
  }

  const std::string& output() const { return m_output; }
  pid_t pid() const { return m_pid; }

  Modes before, after;
  std::chrono::steady_clock::duration elapsed{};

 private:
  // Reads what is there within `wait`; false when nothing came.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p{m_master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buf[4096];
    const ssize_t n = ::read(m_master, buf, sizeof buf);
    if (n <= 0) return false;
    m_output.append(buf, static_cast<size_t>(n));
    return true;
  }

  int m_master = -1, m_slave = -1;
  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::chrono::steady_clock::time_point m_start;
  std::string m_output;
};

// A configuration directory holding the stored mnemonic for server 1000,
// user 1, as a first run would have written it.
inline void writeStoredBootstrap(const fs::path& dir) {
  fs::create_directories(dir / "cfg");
  const fs::path file = dir / "cfg" / "client_0001000_001.json";
  std::ofstream(file) << "{\"server_index\": 1000, \"user_index\": 1, \"master_mnemonic\": \""
                      << kStoredMnemonic << "\", \"created_at\": 1}";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// How long a run of murl or the server may take: derivations on a loaded
// machine.
inline constexpr auto kRunPatience = 120s;

struct Outcome {
  std::string output;
  std::optional<int> status;
};

// One run of murl in `dir` with the stored mnemonic (config-dir "cfg", no
// knock) against `shellAddr`, with `extra` options; types `exit` once the
// shell is up.
inline Outcome runMurl(const fs::path& dir, const std::string& shellAddr,
                       const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-server-idx", "1000", "-config-dir", "cfg",
                                "-no-knock",   "-ssh", shellAddr};
  args.insert(args.end(), extra.begin(), extra.end());
  PtyRun run(dir, args);
  Outcome out;
  if (run.pid() <= 0) return out;
  const auto end = std::chrono::steady_clock::now() + kRunPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (run.waitFor("✓ Shell initialization signal received", 500ms)) {
      std::this_thread::sleep_for(200ms);
      run.type("exit\r");
      break;
    }
    if (run.waitExit(0ms)) break;  // refused or failed before the shell
  }
  out.status = run.waitExit(kRunPatience);
  out.output = run.output();
  return out;
}

}  // namespace murl::faults
