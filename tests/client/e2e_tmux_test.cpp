// End to end in a real terminal: the built murl against the reference
// server, typed at through tmux (a private server socket per test) and read
// back from the pane's screen and from a log of every byte written to it.
// Every wait is a bounded poll for screen text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/reference_server.h"
#include "support/relay.h"
#include "support/root_only.h"
#include "support/sanitizer.h"
#include "support/test_accounts.h"

namespace murl::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // derivations and a loaded machine
constexpr const char* kMasterSecret = "e2e tmux master secret 4711";
// What kMasterSecret derives with no passphrase: the server reads it from a
// file, and tests that are not about the first run find it in the client's
// bootstrap file, so only first-run tests pay for the 256 MiB derivation
// (which also checks this pairing: their login fails without it).
constexpr const char* kMnemonic = "fitness oil height farm wheat wasp motion liberty three";
constexpr const char* kLoginPassword = "e2e-login-password";
constexpr const char* kServerIndex = "1234";

using testsupport::readFile;
using testsupport::TempDir;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kPatience) {
  return testsupport::eventually(cond, bound);
}

bool executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (executable(dir + "/" + name)) return dir + "/" + name;
  }
  return std::nullopt;
}

// Runs a program to completion and returns its standard output.
std::string run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::unsetenv("TMUX");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A bash in a tmux pane on a private tmux server. Everything the pane shows
// is also appended to a log, so text that a later terminal reset wipes off
// the screen can still be checked.
class Pane {
 public:
  explicit Pane(const fs::path& dir)
      : m_socket((dir / "tmux.sock").string()), m_log(dir / "pane.log") {
    tmux({"new-session", "-d", "-x", "200", "-y", "50", "-s", "e2e", "-e",
          std::string("MURL_LOGIN_PASSWORD=") + kLoginPassword, "bash --norc --noprofile"});
    tmux({"pipe-pane", "-t", "e2e", "-o", "cat >> '" + m_log.string() + "'"});
  }
  ~Pane() { tmux({"kill-server"}); }

  void type(const std::string& text) { tmux({"send-keys", "-t", "e2e", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "e2e", name}); }
  void line(const std::string& text) {
    type(text);
    key("Enter");
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-t", "e2e"}); }
  std::string log() const { return readFile(m_log); }
  // Waits for `text` in everything written to the pane after byte `from`.
  bool shows(const std::string& text, size_t from = 0) {
    return eventually([&] {
      const std::string all = log();
      return all.size() > from && all.find(text, from) != std::string::npos;
    });
  }
  size_t mark() const { return log().size(); }

  pid_t shellPid() {
    return static_cast<pid_t>(std::stol(tmux({"display", "-p", "-t", "e2e", "#{pane_pid}"})));
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", m_socket, "-f", "/dev/null"});
    return run(args);
  }
  std::string m_socket;
  fs::path m_log;
};

// The murl process started by the pane's shell.
std::optional<pid_t> childNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = readFile(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
      return static_cast<pid_t>(std::stol(stat.substr(0, open)));
    }
  }
  return std::nullopt;
}

// After the client has gone: the pane's terminal echoes and edits lines.
void expectSaneTerminal(Pane& pane) {
  const size_t from = pane.mark();
  // Only the flags in question, by their exact names, on a line of their own
  // (the typed command itself never contains "=STTY-END").
  pane.line(
      "echo \"STTY=$(stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo -e icanon -e -icanon "
      "| sort | tr '\\n' ,)=STTY-\"\"END\"");
  ASSERT_TRUE(pane.shows("=STTY-END", from));
  std::smatch m;
  const std::string out = pane.log().substr(from);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("STTY=([-a-z,]*)=STTY-END"))) << out;
  EXPECT_EQ(m[1], "echo,icanon,");
}

class EndToEndTest : public ::testing::Test {
 protected:
  // The -padding request; 0 keeps the legacy stream form.
  virtual int padding() const { return 0; }
  // Options for the reference server beyond the ones every test gives.
  virtual std::vector<std::string> serverOptions() const { return {}; }

  void SetUp() override {
    if (!runnable()) GTEST_SKIP() << "tmux is not installed, or murl or murl-server not built";
    ASSERT_FALSE(dir.path.empty());
    const fs::path mnemonic = dir.path / "server-mnemonic";
    { std::ofstream(mnemonic) << kMnemonic; }
    fs::permissions(mnemonic, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(server.start(dir.path, kLoginPassword, serverArgs(serverOptions()), kPatience))
        << server.log();
    openPane();
  }

  static bool runnable() {
    return findInPath("tmux") && executable(MURL_BIN_DIR "/murl") &&
           executable(MURL_BIN_DIR "/murl-server");
  }

  void openPane() {
    pane.emplace(dir.path);
    // The log starts when pipe-pane does; an answer proves the shell listens.
    pane->line("echo PANE-\"\"READY");
    ASSERT_TRUE(pane->shows("PANE-READY")) << pane->screen();
  }

  // murl with a fresh configuration directory; `extra` goes before the
  // options that name the servers.
  std::string command(const std::string& extra) const {
    std::string cmd = "cd '" + dir.path.string() + "' && '" MURL_BIN_DIR "/murl' -server-idx " +
                      kServerIndex + " -config-dir cfg -server " + server.knock + " -ssh " +
                      server.shell + " " + extra;
    if (padding() > 0) cmd += " -padding " + std::to_string(padding());
    return cmd + "; echo \"EXIT=$?\"";
  }

  // The reference server's options: the test's index and user, /bin/sh, the
  // mnemonic file, then `extra`.
  std::vector<std::string> serverArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> options = {
        std::string("--server-idx=") + kServerIndex, "--users=1", "--shell=/bin/sh",
        "--mnemonic-file=" + (dir.path / "server-mnemonic").string()};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  // Puts the mnemonic where a first run would have kept it, so that the
  // next run goes straight to the server.
  void storeMnemonic() {
    const fs::path cfg = dir.path / "cfg";
    fs::create_directories(cfg);
    fs::permissions(cfg, fs::perms::owner_all);
    const fs::path file = cfg / (std::string("client_000") + kServerIndex + "_001.json");
    std::ofstream(file) << "{\n  \"server_index\": " << kServerIndex
                        << ",\n  \"user_index\": 1,\n  \"master_mnemonic\": \"" << kMnemonic
                        << "\",\n  \"created_at\": 1765773012\n}";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Up to the remote shell: a first run (the passphrase prompt, no sharing),
  // or a later run with the mnemonic stored. `extra` goes to murl.
  void startSession(bool firstRun = false, const std::string& extra = "") {
    if (firstRun) {
      pane->line(command(std::string("-secret '") + kMasterSecret + "' " + extra));
      ASSERT_TRUE(pane->shows("Enter passphrase (optional, press Enter to skip): "))
          << pane->screen();
      pane->key("Enter");
      ASSERT_TRUE(pane->shows("Split master secret into shares? (yes/no): ")) << pane->screen();
      pane->line("no");
    } else {
      storeMnemonic();
      pane->line(command(extra));
    }
    ASSERT_TRUE(pane->shows("✓ Shell initialization signal received")) << pane->log();
    ASSERT_TRUE(pane->shows(padding() > 0 ? "✓ Padding: 112 bytes" : "✓ Padding: LEGACY mode"))
        << pane->log();
  }

  // Without session control a lone Ctrl-D ends the session, even with a
  // remote `cat` waiting for input, and murl exits 0.
  void ctrlDInCatEndsTheSession() {
    const size_t from = pane->mark();
    pane->line("echo CAT-\"\"STARTED; cat");
    ASSERT_TRUE(pane->shows("CAT-STARTED", from)) << pane->log().substr(from);
    pane->key("C-d");
    ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
    ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  }

  // After the client has gone, the pane's last line of its own (the one
  // above the shell's "EXIT=" line) says how the session ended: no reset
  // wiped it.
  void expectClosingLineShown(const std::string& closing) {
    std::vector<std::string> lines;
    std::istringstream screen(pane->screen());
    for (std::string line; std::getline(screen, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    const auto exit = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& l) { return l.starts_with("EXIT="); });
    ASSERT_NE(exit, lines.rend()) << pane->screen();
    ASSERT_NE(std::next(exit), lines.rend()) << pane->screen();
    EXPECT_EQ(*std::next(exit), closing) << pane->screen();
  }

  // The remote shell computes; its answer comes back on its own line.
  void expectRoundTrip(const std::string& expression, const std::string& answer) {
    const size_t from = pane->mark();
    pane->line("echo $((" + expression + "))");
    ASSERT_TRUE(pane->shows("\n" + answer + "\r", from)) << pane->log().substr(from);
  }

  TempDir dir;
  testsupport::ReferenceServer server;
  std::optional<Pane> pane;
};

// Sessions in both stream forms: legacy, and padded packets (a request of 100
// is rounded up to 112).
class EndToEndStreamTest : public EndToEndTest, public ::testing::WithParamInterface<int> {
 protected:
  int padding() const override { return GetParam(); }
};

TEST_P(EndToEndStreamTest, FirstRunShellRoundTripCtrlCAndCtrlD) {
  startSession(/*firstRun=*/true);
  const std::string log = pane->log();
  for (const char* expected :
       {"🔐 First time setup for server 0001234 user 001", "🔐 MURL CLIENT (STATELESS MODE)",
        "Server Index: 0001234", "User Index:   001",
        "📝 Derived username from index 001: ", "Config Dir:   cfg", "✅ Derived 12 knock words",
        "✅ Derived pepper (32 bytes)", "Authorization successful",
        // The reference server offers post-quantum keys by default.
        "✓ Post-quantum keys in use (X25519 + ML-KEM-768)", "Authentication successful!"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected;
  }
  EXPECT_LT(log.find("✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)"),
            log.find("✓ Post-quantum keys in use"));
  EXPECT_EQ(log.find("Per-connection keys"), std::string::npos);
  const fs::path bootstrap = dir.path / "cfg" / "client_0001234_001.json";
  EXPECT_TRUE(fs::exists(bootstrap));
  // The login over them is recorded once, as the file's last member.
  const std::string file = readFile(bootstrap);
  EXPECT_TRUE(file.ends_with(",\n  \"fresh_keys\": 3\n}")) << file;
  EXPECT_EQ(file.find("fresh_keys"), file.rfind("fresh_keys")) << file;

  expectRoundTrip("6*7", "42");

  // Ctrl-C reaches the remote shell as 0x03 and interrupts its command; the
  // client stays.
  size_t from = pane->mark();
  pane->line("echo SLEEP-\"\"STARTED; sleep 100");
  ASSERT_TRUE(pane->shows("SLEEP-STARTED", from));
  pane->key("C-c");
  expectRoundTrip("100+23", "123");
  EXPECT_EQ(pane->log().find("Received signal"), std::string::npos);

  from = pane->mark();
  pane->key("C-d");
  ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  expectSaneTerminal(*pane);
}

TEST_P(EndToEndStreamTest, TerminationRequestEndsTheSessionAndRestoresTheTerminal) {
  startSession();
  expectRoundTrip("6*7", "42");
  const auto client = childNamed(pane->shellPid(), "murl");
  ASSERT_TRUE(client.has_value());

  const size_t from = pane->mark();
  ASSERT_EQ(::kill(*client, SIGTERM), 0);
  ASSERT_TRUE(pane->shows("Received signal: terminated. Cleaning up...", from))
      << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  expectSaneTerminal(*pane);
  // The client said it was going: the server ends the session rather than
  // keep it for a resume that cannot come.
  ASSERT_TRUE(eventually([&] {
    return server.log().find("client ended the session") != std::string::npos;
  })) << server.log();
  EXPECT_EQ(server.log().find("detached"), std::string::npos) << server.log();
}

TEST_P(EndToEndStreamTest, ServerClosingTheConnectionEndsTheSession) {
  startSession();
  const size_t from = pane->mark();
  pane->line("exit");  // the remote shell ends; the server closes the connection
  ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  EXPECT_EQ(pane->log().find("❌"), std::string::npos);
  expectSaneTerminal(*pane);
}

TEST_F(EndToEndTest, InterruptKeyAtTheMasterSecretPromptEndsTheClient) {
  pane->line(command(""));
  ASSERT_TRUE(pane->shows("Enter master secret: ")) << pane->screen();
  const size_t from = pane->mark();
  pane->key("C-c");
  ASSERT_TRUE(pane->shows("Received signal: interrupt. Cleaning up...", from))
      << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  EXPECT_FALSE(fs::exists(dir.path / "cfg" / "client_0001234_001.json"));
  expectSaneTerminal(*pane);
}

// A secret mistyped at the first run is stored, and every later run is
// refused: the refusal names the files to move aside, and with them gone the
// first run comes again, the secret typed at its prompt this time.
TEST_F(EndToEndTest, MistypedFirstRunCanBeSetUpAgain) {
  size_t from = pane->mark();
  pane->line(command("-secret 'a mistyped secret 1'"));
  ASSERT_TRUE(pane->shows("Enter passphrase (optional, press Enter to skip): ", from))
      << pane->screen();
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("Split master secret into shares? (yes/no): ", from)) << pane->screen();
  pane->line("no");
  ASSERT_TRUE(
      pane->shows("⚠️  The master mnemonic is stored in clear in "
                  "cfg/client_0001234_001.json (mode 0600)",
                  from))
      << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=1", from)) << pane->log().substr(from);
  // That run typed the secret: no hint, it is not from custody.
  EXPECT_EQ(pane->log().find("Hint:", from), std::string::npos);

  from = pane->mark();
  pane->line(command(""));
  ASSERT_TRUE(pane->shows("EXIT=1", from)) << pane->log().substr(from);
  ASSERT_TRUE(
      pane->shows("Hint: if the secret typed at the first run was wrong, move "
                  "cfg/client_0001234_001.json and cfg/.bootstrap_0001234 aside and run "
                  "again to set up anew",
                  from))
      << pane->log().substr(from);

  pane->line("cd '" + dir.path.string() + "' && mkdir old && mv cfg/client_0001234_001.json old/");
  from = pane->mark();
  pane->line(command(""));
  ASSERT_TRUE(pane->shows("Enter master secret: ", from)) << pane->log().substr(from);
  pane->type(kMasterSecret);
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("Enter passphrase (optional, press Enter to skip): ", from))
      << pane->screen();
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("Split master secret into shares? (yes/no): ", from)) << pane->screen();
  pane->line("no");
  ASSERT_TRUE(pane->shows("✓ Shell initialization signal received", from))
      << pane->log().substr(from);
  expectRoundTrip("6*7", "42");
  EXPECT_EQ(pane->log().find(kMasterSecret), std::string::npos);
  from = pane->mark();
  pane->line("exit 0");
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
}

INSTANTIATE_TEST_SUITE_P(StreamForms, EndToEndStreamTest, ::testing::Values(0, 100),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

// Session control against the reference server, which offers it by default:
// the client's window size and TERM, the remote exit status, and a lost link
// told from an orderly end.
class ControlTest : public EndToEndTest, public ::testing::WithParamInterface<int> {
 protected:
  int padding() const override { return GetParam(); }

  void tmuxCommand(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"tmux", "-S", (dir.path / "tmux.sock").string(), "-f",
                                    "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    (void)run(all);
  }

  // Up to the remote shell's first answer, the mnemonic stored; `extra`
  // goes to murl.
  void startControlled(const std::string& extra = "") {
    storeMnemonic();
    pane->line(command(extra));
    ASSERT_TRUE(pane->shows("✓ Shell initialization signal received")) << pane->log();
    ASSERT_TRUE(eventually([&] { return server.log().find("control on") != std::string::npos; }))
        << server.log();
    expectRoundTrip("6*7", "42");
  }

  // A run that ends, then a second run through a relay made just before it: the relay
  // waits only a bounded time for its connection.
  void secondRunThroughRelay(std::unique_ptr<testsupport::Relay>& relay, const std::string& extra) {
    startControlled();
    size_t from = pane->mark();
    pane->line("exit");
    expectExit("0", from);
    relay = std::make_unique<testsupport::Relay>(server.shell);
    const std::string direct = server.shell;
    server.shell = relay->address();
    from = pane->mark();
    pane->line(command(extra));
    server.shell = direct;
    ASSERT_TRUE(pane->shows("✓ Shell initialization signal received", from))
        << pane->log().substr(from);
    expectRoundTrip("6*7", "42");
  }

  // The remote shell's view of its terminal: "rows cols/lines/cols".
  void expectRemoteSize(const std::string& want) {
    const size_t from = pane->mark();
    pane->line("echo \"SZ=$(stty size)/$(tput lines)/$(tput cols)=SZ\"");
    ASSERT_TRUE(pane->shows("SZ=" + want + "=SZ", from)) << pane->log().substr(from);
  }

  void expectExit(const std::string& status, size_t from) {
    ASSERT_TRUE(pane->shows("EXIT=" + status + "\r", from)) << pane->log().substr(from);
  }
};

// Behaviour that does not depend on the stream form runs in one: legacy, or
// padded where the padding is the point.
class LegacyControlTest : public ControlTest {
 protected:
  int padding() const override { return 0; }
};
class PaddedControlTest : public ControlTest {
 protected:
  int padding() const override { return 256; }
};

TEST_P(ControlTest, WindowSizeAndTermFollowTheClient) {
  tmuxCommand({"resize-window", "-t", "e2e", "-x", "120", "-y", "40"});
  pane->line("export TERM=vt100");
  startControlled();
  expectRemoteSize("40 120/40/120");
  size_t from = pane->mark();
  pane->line("echo \"TERM=$TERM=TERM\"");
  ASSERT_TRUE(pane->shows("TERM=vt100=TERM", from)) << pane->log().substr(from);

  tmuxCommand({"resize-window", "-t", "e2e", "-x", "100", "-y", "30"});
  ASSERT_TRUE(eventually([&] {
    const size_t mark = pane->mark();
    pane->line("echo \"SZ=$(stty size)=SZ\"");
    return testsupport::eventually(
        [&] { return pane->log().find("SZ=30 100=SZ", mark) != std::string::npos; }, 2s);
  }));
  expectRemoteSize("30 100/30/100");

  from = pane->mark();
  pane->line("exit 3");
  ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
  expectExit("3", from);
  expectSaneTerminal(*pane);
}

TEST_P(ControlTest, ShellKilledBySignalGives128PlusTheSignal) {
  startControlled();
  const size_t from = pane->mark();
  pane->line("kill -9 $$");
  expectExit("137", from);
  EXPECT_EQ(pane->log().find("Connection lost", from), std::string::npos);
  expectSaneTerminal(*pane);
}

// With session control Ctrl-D is the remote program's: it ends a `cat`, not
// the session; at the shell's empty prompt it ends the shell, and the
// session with it.
TEST_P(ControlTest, CtrlDReachesTheRemoteProgram) {
  startControlled();
  size_t from = pane->mark();
  pane->line("echo CAT-\"\"STARTED; cat; echo CAT-\"\"ENDED");
  ASSERT_TRUE(pane->shows("CAT-STARTED", from)) << pane->log().substr(from);
  pane->key("C-d");
  ASSERT_TRUE(pane->shows("CAT-ENDED", from)) << pane->log().substr(from);
  expectRoundTrip("6*7", "42");
  EXPECT_EQ(pane->log().find("Session terminated", from), std::string::npos);

  from = pane->mark();
  pane->key("C-d");
  ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
  expectExit("0", from);
  expectClosingLineShown("Session terminated cleanly");
  ASSERT_TRUE(eventually([&] { return server.log().find("ended: ") != std::string::npos; }))
      << server.log();
  expectSaneTerminal(*pane);
}

// In an editor Ctrl-D scrolls half a page; the editor, not the session, ends.
TEST_F(LegacyControlTest, CtrlDScrollsInAnEditor) {
  if (!findInPath("vim")) GTEST_SKIP() << "vim is not installed";
  startControlled();
  const fs::path lines = dir.path / "lines.txt";
  const fs::path where = dir.path / "where.txt";
  size_t from = pane->mark();
  pane->line("seq 1 500 > '" + lines.string() + "'; vim -u NONE -i NONE -n '" + lines.string() +
             "'");
  ASSERT_TRUE(pane->shows("500 lines,", from)) << pane->log().substr(from);
  pane->key("C-d");
  pane->type(":call writefile([line('.')], '" + where.string() + "')");
  pane->key("Enter");
  ASSERT_TRUE(eventually([&] { return !readFile(where).empty(); }));
  EXPECT_GT(std::stol(readFile(where)), 1) << readFile(where);
  pane->type(":q!");
  pane->key("Enter");
  expectRoundTrip("6*7", "42");
  from = pane->mark();
  pane->line("exit 0");
  expectExit("0", from);
}

// Escape sequences, typed at the start of a line.
TEST_P(ControlTest, TildeDotEndsTheSessionOnTheServerToo) {
  startControlled();
  const size_t from = pane->mark();
  pane->type("~.");
  ASSERT_TRUE(pane->shows("Session closed (~.)", from)) << pane->log().substr(from);
  expectExit("0", from);
  expectClosingLineShown("Session closed (~.)");
  ASSERT_TRUE(eventually([&] {
    return server.log().find("client ended the session") != std::string::npos;
  })) << server.log();
  EXPECT_EQ(server.log().find("detached"), std::string::npos) << server.log();
  expectSaneTerminal(*pane);
}

// -quiet: the prompts, the warning about the mnemonic kept in clear, the
// session and its closing line; none of the progress steps of the run.
TEST_F(LegacyControlTest, QuietKeepsPromptsWarningsAndTheClosingLine) {
  const size_t from = pane->mark();
  pane->line(command(std::string("-quiet -secret '") + kMasterSecret + "'"));
  ASSERT_TRUE(pane->shows("Enter passphrase (optional, press Enter to skip): ", from))
      << pane->screen();
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("Split master secret into shares? (yes/no): ", from)) << pane->screen();
  pane->line("no");
  ASSERT_TRUE(pane->shows("⚠️  The master mnemonic is stored in clear in ", from))
      << pane->log();
  ASSERT_TRUE(eventually([&] { return server.log().find("control on") != std::string::npos; }))
      << server.log();
  expectRoundTrip("6*7", "42");
  const size_t end = pane->mark();
  pane->line("exit");
  expectExit("0", end);
  expectClosingLineShown("Session terminated cleanly");
  const std::string log = pane->log().substr(from);
  for (const char* progress :
       {"MURL CLIENT", "Server Index:", "Derived username", "Deriving credentials",
        "Derived pepper", "[1/3]", "Sending knock sequence", "[2/3]", "Connected on attempt",
        "Establishing encrypted session", "Sending password", "Server response",
        "Shell initialization signal", "Bootstrap data saved", "⏳"}) {
    EXPECT_EQ(log.find(progress), std::string::npos) << progress << "\n" << log;
  }
}

TEST_F(LegacyControlTest, EscapesMidLineDoubledAndListed) {
  startControlled();
  size_t from = pane->mark();
  pane->type("~?");
  ASSERT_TRUE(pane->shows("Supported escape sequences:", from)) << pane->log().substr(from);
  // The list went to the local terminal only; the line is still empty.
  pane->line("read v; echo \"V=[$v]\"");
  // At the start of the line a doubled escape character is one; in the
  // middle of a line "~." is text.
  pane->type("~~x~.y");
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("V=[~x~.y]", from)) << pane->log().substr(from);
  expectRoundTrip("6*7", "42");
  from = pane->mark();
  pane->line("exit 0");
  expectExit("0", from);
}

TEST_F(LegacyControlTest, EscapesTurnedOffSendTildeDot) {
  startControlled("-escape-char none");
  size_t from = pane->mark();
  pane->line("read v; echo \"V=[$v]\"");
  pane->type("~.");
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("V=[~.]", from)) << pane->log().substr(from);
  from = pane->mark();
  pane->line("exit 0");
  expectExit("0", from);
}

// The escape and Ctrl-Z suspend the client with the terminal restored; fg
// brings the session back, and the size changed meanwhile reaches the server.
TEST_F(LegacyControlTest, TildeCtrlZSuspendsAndFgResumesWithTheNewSize) {
  tmuxCommand({"resize-window", "-t", "e2e", "-x", "120", "-y", "40"});
  startControlled();
  expectRemoteSize("40 120/40/120");
  size_t from = pane->mark();
  pane->type("~");
  pane->key("C-z");
  ASSERT_TRUE(pane->shows("Stopped", from)) << pane->log().substr(from);
  expectSaneTerminal(*pane);
  // The new size is in force locally before the client runs again: only
  // the resume can send it then.
  tmuxCommand({"resize-window", "-t", "e2e", "-x", "100", "-y", "30"});
  ASSERT_TRUE(eventually([&] {
    const size_t mark = pane->mark();
    pane->line("echo \"LOCAL=$(stty size)=LOCAL\"");
    return testsupport::eventually(
        [&] { return pane->log().find("LOCAL=30 100=LOCAL", mark) != std::string::npos; }, 2s);
  }));
  pane->line("fg");
  expectRemoteSize("30 100/30/100");
  // A stopped job leaves the rest of its command line behind: no "EXIT=".
  from = pane->mark();
  pane->line("exit 0");
  ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
  expectSaneTerminal(*pane);
}

// Without resuming (-reconnect-timeout 0) a lost link ends the session.
TEST_P(ControlTest, ServerKilledIsALostConnection) {
  startControlled("-reconnect-timeout 0");
  const size_t from = pane->mark();
  ASSERT_EQ(server.signalAll(SIGKILL), 0);
  ASSERT_TRUE(pane->shows("⚠️  Connection lost", from)) << pane->log().substr(from);
  expectExit("255", from);
  EXPECT_EQ(pane->log().find("Session terminated cleanly", from), std::string::npos);
  expectClosingLineShown("⚠️  Connection lost");
  expectSaneTerminal(*pane);
}

TEST_P(ControlTest, StalledRelayIsNoticedByTheKeepalive) {
  std::unique_ptr<testsupport::Relay> relay;
  ASSERT_NO_FATAL_FAILURE(secondRunThroughRelay(relay, "-keepalive 1 -reconnect-timeout 0"));
  const size_t from = pane->mark();
  const auto stalled = std::chrono::steady_clock::now();
  relay->stall();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost", from)) << pane->log().substr(from);
  // Three silent intervals of one second; the bound only guards against the
  // inactivity limit (15 minutes) or nothing at all ending the session.
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 40s);
  expectExit("255", from);
  expectSaneTerminal(*pane);
}

// A peer that stops reading while a paste is on its way: the keystroke
// send blocks on a full socket. The keepalive still ends the session in
// three intervals, and the blocked send does not hold the client's exit.
TEST_P(ControlTest, PeerThatStopsReadingDuringAPasteIsALostConnection) {
  std::unique_ptr<testsupport::Relay> relay;
  ASSERT_NO_FATAL_FAILURE(secondRunThroughRelay(relay, "-keepalive 2 -reconnect-timeout 0"));
  const fs::path paste = dir.path / "paste.txt";
  {
    std::ofstream out(paste);
    for (int i = 0; i < 3 * 1024 * 1024 / 64; ++i) out << "#" << std::string(62, 'p') << "\n";
  }
  const size_t from = pane->mark();
  const auto stalled = std::chrono::steady_clock::now();
  relay->stall();
  tmuxCommand({"load-buffer", paste.string()});
  tmuxCommand({"paste-buffer", "-t", "e2e"});
  ASSERT_TRUE(pane->shows("⚠️  Connection lost", from)) << pane->log().substr(from);
  expectExit("255", from);
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 10s);
  expectSaneTerminal(*pane);
}

// The same with resuming on: the client shows that it reconnects, and an
// interrupt from outside ends it within a second while it tries.
TEST_P(ControlTest, PeerThatStopsReadingDuringAPasteIsReconnectedAndInterruptible) {
  std::unique_ptr<testsupport::Relay> relay;
  ASSERT_NO_FATAL_FAILURE(secondRunThroughRelay(relay, "-keepalive 2"));
  const fs::path paste = dir.path / "paste.txt";
  {
    std::ofstream out(paste);
    for (int i = 0; i < 3 * 1024 * 1024 / 64; ++i) out << "#" << std::string(62, 'p') << "\n";
  }
  const size_t from = pane->mark();
  relay->stall();
  tmuxCommand({"load-buffer", paste.string()});
  tmuxCommand({"paste-buffer", "-t", "e2e"});
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  const auto client = childNamed(pane->shellPid(), "murl");
  ASSERT_TRUE(client.has_value());
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*client, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*client)); }));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s * testsupport::kSlowdown);
  expectExit("0", from);
  expectSaneTerminal(*pane);
}

// The threads of a process, from /proc.
size_t threadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// A live session is one thread: the loop that reads the terminal, the
// socket and the signals; idle, while output pours in, and after a resize.
TEST_P(ControlTest, ALiveClientRunsOneThread) {
#ifdef MURL_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer's runtime runs threads of its own";
#endif
  startControlled();
  const auto client = childNamed(pane->shellPid(), "murl");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(threadsOf(*client), 1u);
  const size_t from = pane->mark();
  pane->line("seq 1 300000; echo BULK-\"\"DONE");
  ASSERT_TRUE(eventually([&] { return pane->log().find("\n1000\r", from) != std::string::npos; }));
  EXPECT_EQ(threadsOf(*client), 1u);
  ASSERT_TRUE(pane->shows("BULK-DONE", from)) << pane->log().substr(from);
  tmuxCommand({"resize-window", "-t", "e2e", "-x", "90", "-y", "30"});
  expectRoundTrip("6*7", "42");
  EXPECT_EQ(threadsOf(*client), 1u);
  const size_t end = pane->mark();
  pane->line("exit");
  expectExit("0", end);
}

// With padding, frames ride in the packets: every packet is still P + 16
// bytes on the wire, and resize and exit status work.
TEST_F(PaddedControlTest, PaddedPacketsKeepTheirSize) {
  tmuxCommand({"resize-window", "-t", "e2e", "-x", "120", "-y", "40"});
  std::unique_ptr<testsupport::Relay> relay;
  ASSERT_NO_FATAL_FAILURE(secondRunThroughRelay(relay, ""));
  ASSERT_TRUE(pane->shows("✓ Padding: " + std::to_string(padding()) + " bytes")) << pane->log();
  // Idle now: nothing in flight, so every byte from here on is in whole packets.
  const auto toServer = [&] { return static_cast<uint64_t>(relay->clientBytes().size()); };
  const auto toClient = [&] { return static_cast<uint64_t>(relay->serverBytes().size()); };
  const uint64_t up = toServer(), down = toClient();
  tmuxCommand({"resize-window", "-t", "e2e", "-x", "100", "-y", "30"});
  ASSERT_TRUE(eventually([&] {
    const size_t mark = pane->mark();
    pane->line("echo \"SZ=$(stty size)=SZ\"");
    return testsupport::eventually(
        [&] { return pane->log().find("SZ=30 100=SZ", mark) != std::string::npos; }, 2s);
  }));
  const size_t from = pane->mark();
  pane->line("seq 1 2000 | tail -1; exit 5");
  expectExit("5", from);
  const uint64_t packet = static_cast<uint64_t>(padding()) + 16;
  // The relay counts a chunk just after forwarding it.
  EXPECT_TRUE(eventually(
      [&] { return (toServer() - up) % packet == 0 && (toClient() - down) % packet == 0; }, 10s))
      << toServer() - up << " up, " << toClient() - down << " down";
  EXPECT_GT(toServer() - up, 0u);
  EXPECT_GT(toClient() - down, 0u);
}

INSTANTIATE_TEST_SUITE_P(StreamForms, ControlTest, ::testing::Values(0, 256),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

// A server without session control: a lone Ctrl-D ends the session, as
// the base protocol has it, whatever runs remotely.
class NoControlTest : public EndToEndTest {
 protected:
  std::vector<std::string> serverOptions() const override { return {"--no-ctrl"}; }
};

TEST_F(NoControlTest, CtrlDEndsTheSession) {
  startSession();
  ASSERT_NO_FATAL_FAILURE(ctrlDInCatEndsTheSession());
  expectClosingLineShown("Session terminated cleanly");
  expectSaneTerminal(*pane);
}

TEST_F(NoControlTest, ALiveClientRunsOneThread) {
#ifdef MURL_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer's runtime runs threads of its own";
#endif
  startSession();
  expectRoundTrip("6*7", "42");
  const auto client = childNamed(pane->shellPid(), "murl");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(threadsOf(*client), 1u);
  ASSERT_NO_FATAL_FAILURE(ctrlDInCatEndsTheSession());
}

// A padding below 16 leaves no room for control frames: the client does not
// ask for session control, says so, and a lone Ctrl-D ends the session.
class SmallPaddingTest : public EndToEndTest {
 protected:
  int padding() const override { return 8; }
};

TEST_F(SmallPaddingTest, LeavesOutSessionControlAndSaysSo) {
  storeMnemonic();
  pane->line(command(""));
  ASSERT_TRUE(
      pane->shows("ℹ️  Padding below 16 bytes leaves no room for session control: this "
                  "session runs without it, and a lone Ctrl-D ends it"))
      << pane->log();
  ASSERT_TRUE(pane->shows("✓ Shell initialization signal received")) << pane->log();
  ASSERT_NO_FATAL_FAILURE(ctrlDInCatEndsTheSession());
  expectSaneTerminal(*pane);
}

// A server that answers LEGACY to a padding request: the session runs, and
// the user is told that packet lengths show.
class LegacyPaddingTest : public EndToEndTest {
 protected:
  int padding() const override { return 128; }
  std::vector<std::string> serverOptions() const override { return {"--padding=legacy"}; }
};

// With -debug the agreement shows as a diagnostic line, and no secret does.
TEST_F(LegacyPaddingTest, DeclinedPaddingIsAWarning) {
  pane->line(command(std::string("-debug -secret '") + kMasterSecret + "'"));
  ASSERT_TRUE(pane->shows("Enter passphrase (optional, press Enter to skip): ")) << pane->screen();
  pane->key("Enter");
  ASSERT_TRUE(pane->shows("Split master secret into shares? (yes/no): ")) << pane->screen();
  pane->line("no");
  ASSERT_TRUE(pane->shows("✓ Padding: LEGACY mode")) << pane->log();
  ASSERT_TRUE(pane->shows("\n⚠️  The server declined padding: packet lengths are visible\r\n"))
      << pane->log();
  ASSERT_TRUE(
      pane->shows("[debug] agreed: mode MURL/2.0-PQ-HYBRID, padding requested 128, in "
                  "use none (legacy), keys version 3, features "))
      << pane->log();
  expectRoundTrip("6*7", "42");
  const size_t from = pane->mark();
  pane->line("exit 0");
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  // The typed command line holds the master secret; nothing after it may.
  const std::string log = pane->log();
  const size_t typed = log.find("EXIT=$?");
  ASSERT_NE(typed, std::string::npos);
  EXPECT_EQ(log.find(kMasterSecret, typed), std::string::npos);
  EXPECT_EQ(log.find(kLoginPassword), std::string::npos);
}

// A relay that can be cut and brought back on the same port, as a link
// that drops and returns: while it is down, new connections are closed at
// once; a cut resets every open connection. It may dial the server from
// another loopback address, as a roaming client would come back.
class BreakableRelay {
 public:
  explicit BreakableRelay(std::string target) : m_target(std::move(target)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 16);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { acceptLoop(); });
  }
  ~BreakableRelay() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    cut();
    for (auto& t : m_pumps) t.join();
    for (int fd : m_held) ::close(fd);
    ::close(m_listen);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Resets every open connection and refuses new ones until up().
  void down() {
    m_down = true;
    cut();
  }
  void up() { m_down = false; }
  // From now on new connections are taken and held open, never forwarded
  // nor answered: a peer that accepts and then says nothing.
  void silence() { m_silent = true; }
  int held() const { return m_heldCount.load(); }
  void setSource(const std::string& ip) {
    std::lock_guard lock(m_mutex);
    m_source = ip;
  }
  int accepted() const { return m_accepted.load(); }
  // Flips one bit of the next packet passing towards the server (or the
  // client): the last byte of the next read of at least 18 bytes, a tag
  // byte in either stream form.
  void damageNext(bool towardsServer) { (towardsServer ? m_damageUp : m_damageDown) = true; }

 private:
  void cut() {
    std::lock_guard lock(m_mutex);
    for (int fd : m_open) {
      const linger hard{1, 0};  // a reset, as a dropped link shows itself
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  int dial() {
    std::string source;
    {
      std::lock_guard lock(m_mutex);
      source = m_source;
    }
    const size_t colon = m_target.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(m_target.substr(colon + 1))));
    ::inet_pton(AF_INET, m_target.substr(0, colon).c_str(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &b.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void acceptLoop() {
    while (!m_stop) {
      pollfd lp{m_listen, POLLIN, 0};
      if (::poll(&lp, 1, 100) <= 0) continue;
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (m_down || m_stop) {
        ::close(client);
        continue;
      }
      if (m_silent) {
        m_held.push_back(client);
        ++m_heldCount;
        continue;
      }
      const int server = dial();
      if (server < 0) {
        ::close(client);
        continue;
      }
      ++m_accepted;
      {
        std::lock_guard lock(m_mutex);
        m_open.push_back(client);
        m_open.push_back(server);
      }
      m_pumps.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int client, int server) {
    char buf[65536];
    bool open[2] = {true, true};  // each direction, until its end is passed on
    for (;;) {
      pollfd fds[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? server : -1, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      bool over = false;
      for (int i = 0; i < 2 && !over; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n == 0 && open[1 - i]) {  // a half-close, passed on
          open[i] = false;
          ::shutdown(i == 0 ? server : client, SHUT_WR);
          continue;
        }
        if (n <= 0) {
          over = true;
          break;
        }
        const int to = i == 0 ? server : client;
        if (std::atomic<bool>& damage = i == 0 ? m_damageUp : m_damageDown; n >= 18 && damage) {
          buf[n - 1] ^= 0x01;
          damage = false;
        }
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            over = true;
            break;
          }
          off += w;
        }
      }
      if (over) break;
    }
    std::lock_guard lock(m_mutex);
    std::erase(m_open, client);
    std::erase(m_open, server);
    ::close(client);
    ::close(server);
  }

  std::string m_target;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_down{false};
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_damageUp{false};
  std::atomic<bool> m_damageDown{false};
  std::atomic<bool> m_silent{false};
  std::atomic<int> m_heldCount{0};
  std::vector<int> m_held;  // accept task only, until the end
  std::mutex m_mutex;
  std::vector<int> m_open;           // under m_mutex
  std::string m_source;              // under m_mutex
  std::vector<std::thread> m_pumps;  // accept task only, until the end
  std::thread m_thread;
};

// Sessions that outlive their connection: the reference server offers
// "resume" with "ctrl" by default and keeps a session whose link is lost.
class ResumeTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shellTarget = server.shell;
    relay.emplace(server.shell);
    server.shell = relay->address();
  }

  // The server stopped and started again with `options` beyond the usual.
  void restartServer(const std::vector<std::string>& options) {
    server.~ReferenceServer();
    new (&server) testsupport::ReferenceServer();
    ASSERT_TRUE(server.start(dir.path, kLoginPassword, serverArgs(options), kPatience))
        << server.log();
  }

  // The server started again with one more option, on new ports, behind a
  // new relay.
  void restartBehindANewRelay(const std::string& option) {
    restartServer({option});
    if (HasFatalFailure()) return;
    relay.reset();
    relay.emplace(server.shell);
    server.shell = relay->address();
  }

  // Every line of the pane's log from `from` that is a number alone.
  std::vector<long> numbersSince(size_t from, const std::string& typed = "") {
    std::vector<long> out;
    // The reconnection lines may fall in the middle of a line of output:
    // taken out, the output is whole again.
    std::string text = pane->log().substr(from);
    for (const std::string& cut : {std::string("\r\n⚠️  Connection lost — reconnecting…"),
                                   std::string("\r\x1b[2K✓ Reconnected\r\n"),
                                   // the terminal's echo of what was typed meanwhile
                                   typed.empty() ? std::string("\x01") : typed + "\r\n"}) {
      for (size_t at; (at = text.find(cut)) != std::string::npos;) text.erase(at, cut.size());
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // The reconnection lines end in a line of their own, and the screen
      // may put escape sequences before a number: keep the digits at the end.
      while (!line.empty() && (line.back() == '\r')) line.pop_back();
      const size_t start = line.find_last_not_of("0123456789");
      const std::string digits = start == std::string::npos ? line : line.substr(start + 1);
      if (!digits.empty() && (start == std::string::npos || line[start] == '\r' ||
                              line[start] == 'K' || line[start] == '\n')) {
        out.push_back(std::stol(digits));
      }
    }
    return out;
  }

  // Breaks the link for good, does `act` while the client waits for it,
  // and expects `shown` and the exit status.
  void endWhileWaiting(const std::string& extra, const std::function<void()>& act,
                       const std::string& shown, const std::string& status) {
    startControlled(extra);
    const size_t from = pane->mark();
    relay->down();
    ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
        << pane->log().substr(from);
    ASSERT_NO_FATAL_FAILURE(act());
    ASSERT_TRUE(pane->shows(shown, from)) << pane->log().substr(from);
    expectExit(status, from);
    expectSaneTerminal(*pane);
  }

  std::optional<BreakableRelay> relay;
  std::string shellTarget;  // the server's own shell address
};

class LegacyResumeTest : public ResumeTest {
 protected:
  int padding() const override { return 0; }
};

TEST_P(ResumeTest, BreakDuringBulkOutputLosesNothingAndRunsTypedKeysOnce) {
  startControlled();
  const size_t from = pane->mark();
  pane->line("seq 1 400000; echo SEQ-\"\"DONE");
  ASSERT_TRUE(eventually([&] { return pane->log().find("\n1000\r", from) != std::string::npos; }));
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  // Typed while the link is down: kept, and run once after the resume.
  const std::string typed =
      "echo TYPED-$((40+2))-ONCE >> '" + (dir.path / "typed.txt").string() + "'";
  pane->line(typed);
  std::this_thread::sleep_for(1500ms);
  relay->up();
  ASSERT_TRUE(pane->shows("✓ Reconnected", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("SEQ-DONE", from)) << server.log();
  ASSERT_TRUE(eventually([&] { return readFile(dir.path / "typed.txt") == "TYPED-42-ONCE\n"; }))
      << readFile(dir.path / "typed.txt");
  const std::vector<long> numbers = numbersSince(from, typed);
  std::vector<long> expected(400000);
  for (long i = 0; i < 400000; ++i) expected[static_cast<size_t>(i)] = i + 1;
  // Compare positions, not the whole vectors: a mismatch prints briefly.
  for (size_t i = 0; i < std::min(numbers.size(), expected.size()); ++i) {
    ASSERT_EQ(numbers[i], expected[i])
        << "at " << i << ": "
        << pane->log().substr(pane->log().find("\n" + std::to_string(i) + "\r", from), 400);
  }
  ASSERT_EQ(numbers.size(), expected.size());
  EXPECT_EQ(pane->log().find("bytes of output were lost", from), std::string::npos);

  const size_t end = pane->mark();
  pane->line("exit 4");
  expectExit("4", end);
  expectSaneTerminal(*pane);
}

// A packet damaged on the way, in either direction, then a cut: the side
// that receives the damaged packet drops the link, and the resumes restart
// from what each side delivered. Every command typed around the damage
// runs once, and every line of output shows once, in order.
TEST_P(ResumeTest, DamagedPacketThenACutRunsEachCommandOnceAndShowsEachLineOnce) {
  startControlled();
  const size_t from = pane->mark();
  const std::string ran = (dir.path / "ran.txt").string();
  const auto command = [&](int n) {
    const std::string tag = "L$((" + std::to_string(n) + "+0))";
    return "echo " + tag + "-RAN >> '" + ran + "'; echo " + tag + "-SHOWN";
  };
  const auto shownText = [&] {
    std::string text = pane->log().substr(from);
    for (const std::string& cut : {std::string("\r\n⚠️  Connection lost — reconnecting…"),
                                   std::string("\r\x1b[2K✓ Reconnected\r\n")}) {
      for (size_t at; (at = text.find(cut)) != std::string::npos;) text.erase(at, cut.size());
    }
    return text;
  };
  const auto reconnected = [&](size_t n) {
    return eventually([&] {
      const std::string text = pane->log().substr(from);
      size_t count = 0;
      for (size_t at = text.find("✓ Reconnected"); at != std::string::npos;
           at = text.find("✓ Reconnected", at + 1)) {
        ++count;
      }
      return count >= n;
    });
  };
  // Towards the server: the first keystroke of the first command.
  relay->damageNext(true);
  pane->line(command(1));
  pane->line(command(2));
  ASSERT_TRUE(reconnected(1)) << pane->log().substr(from) << server.log();
  ASSERT_TRUE(eventually([&] {
    return server.log().find("stream out of step") != std::string::npos;
  })) << server.log();
  ASSERT_TRUE(pane->shows("L2-SHOWN", from)) << pane->log().substr(from);
  relay->down();
  relay->up();
  ASSERT_TRUE(reconnected(2)) << pane->log().substr(from);
  // Towards the client: the echo of the next command.
  relay->damageNext(false);
  pane->line(command(3));
  pane->line(command(4));
  ASSERT_TRUE(reconnected(3)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("L4-SHOWN", from)) << pane->log().substr(from);
  relay->down();
  relay->up();
  ASSERT_TRUE(reconnected(4)) << pane->log().substr(from);
  pane->line(command(5));
  ASSERT_TRUE(pane->shows("L5-SHOWN", from)) << pane->log().substr(from);

  EXPECT_EQ(readFile(ran), "L1-RAN\nL2-RAN\nL3-RAN\nL4-RAN\nL5-RAN\n");
  const std::string text = shownText();
  size_t at = 0;
  for (int n = 1; n <= 5; ++n) {
    const std::string line = "L" + std::to_string(n) + "-SHOWN\r\n";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << line << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line << text;
    EXPECT_GT(first, at) << line << text;
    at = first;
  }
  EXPECT_EQ(pane->log().find("bytes of output were lost", from), std::string::npos);
  const size_t end = pane->mark();
  pane->line("exit 0");
  expectExit("0", end);
}

// Output beyond the server's bound while the client is away is dropped,
// oldest first, and the client is told exactly how much.
TEST_P(ResumeTest, OutputBeyondTheBoundIsCountedAsLost) {
  // Restarted with a small bound; the relay follows it.
  restartBehindANewRelay("--resume-buffer=1024");
  if (HasFatalFailure()) return;
  startControlled();
  const size_t from = pane->mark();
  // The burst waits for the break and marks when it is written; the break
  // waits until the shell has the command and everything before the burst
  // (the command's echo up to a marker without a line end) has been shown,
  // so that what the server drops is the burst's alone.
  const fs::path started = dir.path / "burst-started", go = dir.path / "burst-go",
                 written = dir.path / "burst-written";
  pane->line("printf 'BURST-%s' READY; : > '" + started.string() + "'; while [ ! -e '" +
             go.string() + "' ]; do sleep 0.05; done; printf '%5000s' '' | tr ' ' x; echo; : > '" +
             written.string() + "'; echo BURST-\"\"DONE");
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  ASSERT_TRUE(pane->shows("BURST-READY", from)) << pane->log().substr(from);
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  ASSERT_TRUE(std::ofstream(go).good());
  // The burst happens while the client is away.
  ASSERT_TRUE(eventually([&] { return fs::exists(written); }));
  relay->up();
  ASSERT_TRUE(pane->shows("✓ Reconnected", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows(" bytes of output were lost while disconnected", from));
  const std::string after = pane->log().substr(from);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      after, m, std::regex("⚠️  (\\d+) bytes of output were lost while disconnected")))
      << after;
  const size_t lost = std::stoul(m[1]);
  ASSERT_TRUE(pane->shows("BURST-DONE", from));
  const std::string rest = pane->log().substr(from);
  const size_t shown = static_cast<size_t>(
      std::count(rest.begin() + static_cast<ptrdiff_t>(rest.find("were lost")), rest.end(), 'x'));
  // Everything the burst wrote is either shown or counted as lost.
  EXPECT_EQ(lost + shown, 5000u) << lost << " lost, " << shown << " shown";
  EXPECT_GT(lost, 0u);
  const size_t end = pane->mark();
  pane->line("exit 0");
  expectExit("0", end);
}

// A server restarted while the client is away no longer has the session.
TEST_P(ResumeTest, ServerRestartedDuringTheOutageMeansExpired) {
  startControlled();
  const size_t from = pane->mark();
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  // The new server listens where the relay and the knock go: same ports.
  ASSERT_NO_FATAL_FAILURE(
      restartServer({"--knock-listen=" + server.knock, "--shell-listen=" + shellTarget}));
  relay->up();
  ASSERT_TRUE(pane->shows("⚠️  Session expired on the server", from))
      << pane->log().substr(from);
  expectExit("255", from);
  expectClosingLineShown("⚠️  Session expired on the server");
  expectSaneTerminal(*pane);
}

// The session's detach time-out passes while the link is down: the server
// hangs its shell up, and the client, back on the link, learns that the
// session is gone.
TEST_P(ResumeTest, DetachTimeOutPassedMeansExpired) {
  restartBehindANewRelay("--detach-timeout=2");
  if (HasFatalFailure()) return;
  startControlled();
  const size_t from = pane->mark();
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  ASSERT_TRUE(eventually([&] {
    return server.log().find("expired while detached; shell hung up") != std::string::npos;
  })) << server.log();
  relay->up();
  ASSERT_TRUE(pane->shows("⚠️  Session expired on the server", from))
      << pane->log().substr(from);
  expectExit("255", from);
  expectSaneTerminal(*pane);
}

// A server started again with resuming off no longer offers it: the same.
TEST_P(ResumeTest, ServerNoLongerOfferingResumeMeansExpired) {
  startControlled();
  const size_t from = pane->mark();
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  ASSERT_NO_FATAL_FAILURE(restartServer(
      {"--detach-timeout=0", "--knock-listen=" + server.knock, "--shell-listen=" + shellTarget}));
  relay->up();
  ASSERT_TRUE(pane->shows("⚠️  Session expired on the server", from))
      << pane->log().substr(from);
  expectExit("255", from);
  expectSaneTerminal(*pane);
}

// The link comes back from another address (a roaming client): the knock
// comes from there too and opens the gate for it.
TEST_P(ResumeTest, ReconnectionFromAnotherAddressResumes) {
  BreakableRelay knockRelay(server.knock);
  server.knock = knockRelay.address();
  startControlled();
  const size_t from = pane->mark();
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  knockRelay.setSource("127.0.0.2");
  relay->setSource("127.0.0.2");
  relay->up();
  ASSERT_TRUE(pane->shows("✓ Reconnected", from)) << pane->log().substr(from);
  ASSERT_TRUE(eventually([&] {
    return server.log().find("resumed from 127.0.0.2") != std::string::npos;
  })) << server.log();
  expectRoundTrip("6*7", "42");
  const size_t end = pane->mark();
  pane->line("exit 0");
  expectExit("0", end);
}

// With -debug, a break shows why the link was given up, then each attempt
// with its outcome and how long it took.
TEST_F(LegacyResumeTest, DebugLinesGiveTheReasonAndEachAttempt) {
  startControlled("-debug");
  const size_t from = pane->mark();
  relay->down();
  ASSERT_TRUE(pane->shows("[debug] reconnecting: link lost: ", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("[debug] reconnecting: attempt failed after ", from))
      << pane->log().substr(from);
  relay->up();
  ASSERT_TRUE(pane->shows("✓ Reconnected", from)) << pane->log().substr(from);
  const std::string log = pane->log().substr(from);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[debug\] reconnecting: link lost: \S)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[debug\] reconnecting: attempt connected after \d+ ms)")))
      << log;
  EXPECT_LT(log.find("link lost: "), log.find("attempt started"));
  expectRoundTrip("6*7", "42");
  const size_t end = pane->mark();
  pane->line("exit 0");
  expectExit("0", end);
}

// While the client waits for the link, Ctrl-C (a keystroke in raw mode) and
// SIGTERM end it through the signal path; -reconnect-timeout ends the wait
// as a lost connection. The terminal is restored every way.
TEST_P(ResumeTest, CtrlCWhileWaitingForTheLinkEndsTheClient) {
  endWhileWaiting(
      "", [&] { pane->key("C-c"); }, "Received signal: interrupt. Cleaning up...", "0");
}

TEST_P(ResumeTest, TerminationWhileWaitingForTheLinkEndsTheClient) {
  endWhileWaiting(
      "",
      [&] {
        const auto client = childNamed(pane->shellPid(), "murl");
        ASSERT_TRUE(client.has_value());
        ASSERT_EQ(::kill(*client, SIGTERM), 0);
      },
      "Received signal: terminated. Cleaning up...", "0");
}

// An interrupt from outside while a reconnection knocks at a server that
// takes the connection and never answers: the client still ends within a
// second, terminal restored.
TEST_F(LegacyResumeTest, InterruptWhileTheKnockGoesUnansweredEndsTheClientWithinASecond) {
  BreakableRelay knockRelay(server.knock);
  server.knock = knockRelay.address();
  startControlled();
  const size_t from = pane->mark();
  knockRelay.silence();
  relay->down();
  ASSERT_TRUE(pane->shows("⚠️  Connection lost — reconnecting…", from))
      << pane->log().substr(from);
  ASSERT_TRUE(eventually([&] { return knockRelay.held() > 0; }));
  const auto client = childNamed(pane->shellPid(), "murl");
  ASSERT_TRUE(client.has_value());
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*client, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*client)); }));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s * testsupport::kSlowdown);
  ASSERT_TRUE(pane->shows("Received signal: interrupt. Cleaning up...", from))
      << pane->log().substr(from);
  expectExit("0", from);
  expectSaneTerminal(*pane);
}

// The way out that needs no second terminal works while the link is down;
// the session was not ended in order, hence 255.
TEST_P(ResumeTest, TildeDotWhileWaitingForTheLinkEndsTheClient) {
  endWhileWaiting(
      "", [&] { pane->type("~."); }, "Session closed (~.)", "255");
}

TEST_P(ResumeTest, ReconnectTimeoutEndsTheWaitAsALostConnection) {
  endWhileWaiting(
      "-reconnect-timeout 2", [] {}, "⚠️  Connection lost\r", "255");
}

// Fifty breaks in one session while output flows: every number arrives
// once, in order, and neither end keeps descriptors or memory per break.
// The output flows until the last break is over, not for a fixed time, and
// the client knocks again for each resume without the knock's pause.
// One stream form is enough here: the others break the same way above.
TEST_F(LegacyResumeTest, SoakOfFiftyBreaksLosesNothingAndLeaksNothing) {
  startControlled("-knock-wait 0");
  const auto client = childNamed(pane->shellPid(), "murl");
  ASSERT_TRUE(client.has_value());
  const size_t from = pane->mark();
  const fs::path stop = dir.path / "soak-stop";
  pane->line("i=0; while [ $i -lt 3 ] || [ ! -e '" + stop.string() +
             "' ]; do seq $((i*1000+1)) $((i*1000+1000)); i=$((i+1)); "
             "sleep 0.2; done; echo SOAK-\"\"DONE $i");
  ASSERT_TRUE(eventually([&] { return pane->log().find("\n1000\r", from) != std::string::npos; }));
  const auto count = [&](std::string_view needle) {
    size_t n = 0;
    const std::string text = pane->log().substr(from);
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  struct Usage {
    size_t fds = 0;
    long rssKiB = 0;
  };
  const auto usage = [](pid_t pid) {
    Usage u;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc / "fd")) ++u.fds;
    std::istringstream status(readFile(proc / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
    }
    return u;
  };
  // The server starts the processes for its next connections a moment
  // after each one, each with a socket to it: its count is taken once it
  // has stayed the same for a second.
  const auto settledUsage = [&](pid_t pid) {
    Usage u = usage(pid);
    auto since = std::chrono::steady_clock::now();
    const auto giveUp = since + 10s;
    while (std::chrono::steady_clock::now() - since < 1s &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(50ms);
      const Usage now = usage(pid);
      if (now.fds != u.fds) since = std::chrono::steady_clock::now();
      u = now;
    }
    return u;
  };
  Usage clientAt10, serverAt10;
  for (size_t n = 1; n <= 50; ++n) {
    relay->down();
    relay->up();
    ASSERT_TRUE(eventually([&] { return count("✓ Reconnected") >= n; }))
        << "break " << n << ": " << pane->log().substr(pane->log().size() - 2000);
    if (n == 10) {
      clientAt10 = usage(*client);
      serverAt10 = settledUsage(server.pid());
    }
  }
  ASSERT_TRUE(std::ofstream(stop).good());
  ASSERT_TRUE(pane->shows("SOAK-DONE", from)) << server.log();
  std::smatch done;
  const std::string after = pane->log().substr(from);
  ASSERT_TRUE(std::regex_search(after, done, std::regex("SOAK-DONE (\\d+)"))) << after;
  const size_t chunks = std::stoul(done[1]);
  // Descriptors settle once the last resume's connection is handed back.
  EXPECT_TRUE(eventually([&] { return usage(*client).fds == clientAt10.fds; }))
      << usage(*client).fds << " vs " << clientAt10.fds;
  EXPECT_EQ(settledUsage(server.pid()).fds, serverAt10.fds);
  // Forty more breaks may not cost more than a few pages of each heap. A
  // sanitizer's runtime keeps freed memory in quarantine (and leaks are its
  // own check there), so the resident size says nothing under one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(usage(*client).rssKiB - clientAt10.rssKiB, 4096);
  EXPECT_LT(usage(server.pid()).rssKiB - serverAt10.rssKiB, 4096);
#endif

  const std::vector<long> numbers = numbersSince(from);
  ASSERT_EQ(numbers.size(), chunks * 1000);
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long>(i) + 1);
  EXPECT_EQ(pane->log().find("bytes of output were lost", from), std::string::npos);
  const size_t end = pane->mark();
  pane->line("exit 0");
  expectExit("0", end);
}

INSTANTIATE_TEST_SUITE_P(StreamForms, ResumeTest, ::testing::Values(0, 256),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 0 ? std::string("Legacy")
                                               : "Padded" + std::to_string(p.param);
                         });

// A server that holds only the user's enrolment file: the client writes it
// from a stored mnemonic, the server starts with nothing but the directory it
// was put in, and the client logs in and runs a command there.
class EnrolmentEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    if (!runnable()) GTEST_SKIP() << "tmux is not installed, or murl or murl-server not built";
    ASSERT_FALSE(dir.path.empty());
    openPane();
  }
};

TEST_F(EnrolmentEndToEndTest, ServerWithOnlyTheEnrolmentFileAdmitsTheUser) {
  storeMnemonic();
  const fs::path enrolled = dir.path / "enrolled";
  fs::create_directories(enrolled);
  fs::permissions(enrolled, fs::perms::owner_all);
  const fs::path file = enrolled / "user001.json";

  size_t from = pane->mark();
  pane->line("cd '" + dir.path.string() + "' && '" MURL_BIN_DIR "/murl' -server-idx " +
             kServerIndex + " -config-dir cfg -enrol '" + file.string() + "'; echo \"EXIT=$?\"");
  ASSERT_TRUE(pane->shows("EXIT=", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
  EXPECT_TRUE(pane->shows(
      "✅ Enrolment for server 0001234 user 001 written to " + file.string() + ": whoever holds it",
      from))
      << pane->log().substr(from);
  EXPECT_EQ(pane->log().find("Authorization"), std::string::npos) << "it knocked";
  ASSERT_TRUE(fs::exists(file));

  // Nothing on the server's side names a mnemonic or a secret.
  ASSERT_TRUE(server.start(dir.path, kLoginPassword,
                           {std::string("--server-idx=") + kServerIndex, "--shell=/bin/sh",
                            "--enrolment-dir=" + enrolled.string()},
                           kPatience))
      << server.log();
  EXPECT_NE(server.log().find("serving 1 enrolled users for server 0001234"), std::string::npos)
      << server.log();

  from = pane->mark();
  pane->line(command(""));
  ASSERT_TRUE(pane->shows("✓ Shell initialization signal received", from))
      << pane->log().substr(from);
  expectRoundTrip("6*7", "42");
  from = pane->mark();
  pane->line("exit");
  ASSERT_TRUE(pane->shows("Session terminated cleanly", from)) << pane->log().substr(from);
  ASSERT_TRUE(pane->shows("EXIT=0", from)) << pane->log().substr(from);
}

// A server that runs as root with a "User" line: the session with session
// control runs under that account, in a terminal the account owns, as a
// login shell with nothing of the server's environment.
class AccountSessionTest : public LegacyControlTest {
 protected:
  std::vector<std::string> serverOptions() const override { return {"--user=1:" + name}; }

  void SetUp() override {
    MURL_SKIP_UNLESS_ROOT("needs root: creates accounts");
    accounts.emplace();
    ASSERT_TRUE(accounts->locked());
    ASSERT_TRUE(accounts->ensurePamService());
    name = testsupport::TestAccounts::uniqueName("c");
    ASSERT_TRUE(accounts->add(name, "-s /bin/bash -G audio"));
    ::setenv("MURL_TEST_MARKER", "1", 1);  // the server is started with it
    LegacyControlTest::SetUp();
    ::unsetenv("MURL_TEST_MARKER");
  }

  void TearDown() override {
    // The session's shell keeps the account in use until the session ends.
    if (accounts && pane && server.pid() > 0) {
      const size_t from = pane->mark();
      pane->line("exit");
      EXPECT_TRUE(pane->shows("EXIT=", from)) << pane->log().substr(from);
      EXPECT_TRUE(eventually([&] { return server.log().find(" ended: ") != std::string::npos; }))
          << server.log();
    }
    accounts.reset();
  }

  std::optional<testsupport::TestAccounts> accounts;
  std::string name;
};

TEST_F(AccountSessionTest, ShellRunsUnderTheMappedAccount) {
  // The account's bash, not /bin/sh: its prompt and bracketed-paste
  // switches surround the answers, so only marked answers are read.
  storeMnemonic();
  size_t from = pane->mark();
  pane->line(command(""));
  ASSERT_TRUE(pane->shows("✓ Shell initialization signal received", from)) << pane->log();
  ASSERT_TRUE(eventually([&] { return server.log().find("control on") != std::string::npos; }))
      << server.log();
  from = pane->mark();
  // The typed line shows "\100", the answers "@": only answers match.
  pane->line(
      "printf '\\100UN=%s \\100TTY=%s \\100PS=%s \\100PWD=%s \\100MARK=%s \\100CAP=%s "
      "\\100END\\n' \"$(id -un)\" \"$(stat -c '%U:%G:%a' $(tty))\" \"$(ps -o args= -p $$)\" "
      "\"$(pwd)\" \"${MURL_TEST_MARKER:-none}\" \"$(grep CapEff /proc/self/status | cut -f2)\"");
  ASSERT_TRUE(pane->shows("@END", from)) << pane->log().substr(from);
  const std::string out = pane->log().substr(from);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("@UN=(\\S+) @TTY=(\\S+) @PS=(\\S+) @PWD=(\\S+) @MARK=(\\S+) @CAP=(\\S+) @END")))
      << out;
  EXPECT_EQ(m[1], name);
  EXPECT_EQ(m[2], name + ":tty:620");
  EXPECT_EQ(m[3], "-bash");
  EXPECT_EQ(m[4], "/home/" + name);
  EXPECT_EQ(m[5], "none");
  EXPECT_EQ(m[6], "0000000000000000");
}

}  // namespace
}  // namespace murl::client
