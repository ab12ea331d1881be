// The bootstrap life cycle as a user meets it: the built murl program on a
// real pseudo-terminal with a temporary configuration directory, plus the
// share dialogue driven in-process. Runs end after the bootstrap with an
// address error (-ssh without a port), which is enough to see the dialogue,
// the derived username and the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "client/client.h"
#include "custody/bootstrap_file.h"
#include "custody/shamir.h"
#include "derive/credentials.h"

namespace murl::client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kMurl = std::string(MURL_BIN_DIR) + "/murl";
// Nine words of the fingerprint list: a master mnemonic typed by hand.
const std::string kMnemonic = "abandon ability able about above absent absorb abstract absurd";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "murl-boot-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The top-level member names of a bootstrap file, in file order.
std::vector<std::string> memberNames(const std::string& text) {
  std::vector<std::string> names;
  const std::regex member("\n  \"([a-z_]+)\": ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), member);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

std::string derivedUsername(const std::string& output) {
  std::smatch m;
  static const std::regex line("📝 Derived username from index 001: ([^\r\n]+)");
  return std::regex_search(output, m, line) ? m[1].str() : "";
}

// murl on its own pseudo-terminal. The test types as the user would and
// waits, with a bound, for each prompt before answering it.
class MurlOnPty {
 public:
  explicit MurlOnPty(const std::vector<std::string>& args, const std::string& tpmTcti = "") {
    std::vector<std::string> argv{kMurl};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      // No TPM of any kind unless the test names one.
      if (tpmTcti.empty()) {
        ::unsetenv("MURL_TPM_TCTI");
      } else {
        ::setenv("MURL_TPM_TCTI", tpmTcti.c_str(), 1);
      }
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(kMurl.c_str(), cargv.data());
      ::_exit(127);
    }
  }
  ~MurlOnPty() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0) ::close(m_master);
  }
  MurlOnPty(const MurlOnPty&) = delete;
  MurlOnPty& operator=(const MurlOnPty&) = delete;

  bool started() const { return m_pid > 0; }

  // Waits for text to appear after what earlier expects consumed.
  ::testing::AssertionResult expect(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const size_t at = m_out.find(text, m_pos);
      if (at != std::string::npos) {
        m_pos = at + text.size();
        return ::testing::AssertionSuccess();
      }
      if (Clock::now() > deadline || !pump(200)) {
        return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << m_out;
      }
    }
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(m_master, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Reads to the end and returns the exit status (-1 when killed by a signal).
  int finish() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && pump(200)) {
    }
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return m_out; }
  int master() const { return m_master; }

 private:
  // One poll step; false at the end of the output.
  bool pump(int timeoutMs) {
    pollfd p{m_master, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[4096];
    const ssize_t n = ::read(m_master, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has exited
    // The terminal turns "\n" into "\r\n"; compare against plain lines.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') m_out += buf[i];
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_master = -1;
  bool m_reaped = false;
  std::string m_out;
  size_t m_pos = 0;
};

std::vector<std::string> runArgs(const std::string& configDir,
                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-server-idx", "1000", "-user-idx",   "1", "-config-dir", configDir,
                                "-no-knock",   "-ssh", "no-port-here"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class BootstrapRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMurl.c_str(), X_OK) != 0) GTEST_SKIP() << "murl not built";
  }
  TempDir dir;
};

TEST_F(BootstrapRun, ShamirLifeCycle) {
  const std::string cfg = dir / "cfg";
  const std::string file = cfg + "/client_0001000_001.json";
  const std::string shares = cfg + "/.bootstrap_0001000";
  // A malformed file with wide permissions: replaced, and narrowed to 0600.
  fs::create_directories(cfg);
  writeAll(file, "{\"server_index\": 1000,");
  ::chmod(file.c_str(), 0644);

  std::string username;
  {
    MurlOnPty run(runArgs(cfg, {"-secret", "abcdefgh"}));  // 8 bytes: accepted
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.expect("🔐 First time setup for server 0001000 user 001\n"));
    // -secret given, -passphrase not: the passphrase is still asked for.
    ASSERT_TRUE(run.expect("Enter passphrase (optional, press Enter to skip): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("Split master secret into shares? (yes/no): "));
    run.type("YES\r");
    ASSERT_TRUE(run.expect("Enter number of shares needed to reconstruct (default 5): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("Enter total number of shares (default 9): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("🔐 Master secret split into 9 Shamir shares:"));
    ASSERT_TRUE(run.expect("   Share 1: " + shares + "/.bootstrap_0001000.json.share1"));
    ASSERT_TRUE(run.expect("   Share 9: " + shares + "/.bootstrap_0001000.json.share9"));
    ASSERT_TRUE(run.expect("⚠️  You need 5 of 9 shares to reconstruct the master secret."));
    ASSERT_TRUE(run.expect("✅ Bootstrap data saved to " + file));
    EXPECT_EQ(run.finish(), 1);  // the address error after the bootstrap
    username = derivedUsername(run.output());
    ASSERT_FALSE(username.empty()) << run.output();
  }
  const std::string saved = readAll(file);
  EXPECT_EQ(memberNames(saved),
            (std::vector<std::string>{"server_index", "user_index", "created_at"}));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(shares), 0700u);
  EXPECT_EQ(modeOf(shares + "/.bootstrap_0001000.json.share9"), 0600u);

  {  // Second run: the shares rebuild the mnemonic; same credentials.
    MurlOnPty run(runArgs(cfg));
    ASSERT_TRUE(run.expect("🔍 Attempting to reconstruct master mnemonic from Shamir shares...\n"));
    ASSERT_TRUE(run.expect("✅ Successfully reconstructed master mnemonic from Shamir shares\n"));
    ASSERT_TRUE(run.expect("✅ Loaded existing bootstrap for index 0001000 user 001\n"));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(derivedUsername(run.output()), username);
    EXPECT_EQ(run.output().find("First time setup"), std::string::npos);
  }
  EXPECT_EQ(readAll(file), saved) << "a successful load never rewrites the file";

  // A copy of share 1 under another number spoils the rebuild; the user
  // types the master secret instead (and its passphrase).
  fs::copy_file(shares + "/.bootstrap_0001000.json.share1",
                shares + "/.bootstrap_0001000.json.share10");
  {
    MurlOnPty run(runArgs(cfg));
    ASSERT_TRUE(run.expect(
        "⚠️  Failed to reconstruct from shares: failed to reconstruct secret: duplicate part "
        "detected\n"));
    ASSERT_TRUE(run.expect("Would you like to enter master secret manually? (yes/no): "));
    run.type("y\r");
    ASSERT_TRUE(run.expect("Enter master secret: "));
    run.type("abcdefgh\r");
    ASSERT_TRUE(run.expect("Enter passphrase (optional, press Enter to skip): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("✅ Loaded existing bootstrap for index 0001000 user 001\n"));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(derivedUsername(run.output()), username);
  }
  EXPECT_EQ(readAll(file), saved) << "nothing typed at recovery is written";
}

TEST_F(BootstrapRun, FailedSplitKeepsTheMnemonicInTheFileOnlyOnRequest) {
  const std::string cfg = dir / "cfg";
  const std::string file = cfg + "/client_0001000_001.json";
  const std::string shares = cfg + "/.bootstrap_0001000";
  // Two share files left from an earlier split, too few to rebuild from: a
  // new split refuses to write over them.
  fs::create_directories(shares);
  writeAll(shares + "/.bootstrap_0001000.json.share1", "AAAA");
  writeAll(shares + "/.bootstrap_0001000.json.share2", "AAAA");
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    MurlOnPty run(runArgs(cfg, {"-secret", "abcdefgh"}));
    ASSERT_TRUE(run.expect("Enter passphrase (optional, press Enter to skip): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("Split master secret into shares? (yes/no): "));
    run.type("yes\r");
    ASSERT_TRUE(run.expect("Enter number of shares needed to reconstruct (default 5): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("Enter total number of shares (default 9): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("⚠️  Shamir setup failed: failed to split secret: share directory " +
                           shares + " already holds share files"));
    ASSERT_TRUE(run.expect("Keep the master mnemonic in the bootstrap file instead? (yes/no)"));
    run.type(keep ? "yes\r" : "\r");
    // Either way the run goes on to the session (here: the address error).
    EXPECT_EQ(run.finish(), 1);
    EXPECT_FALSE(derivedUsername(run.output()).empty()) << run.output();
    if (keep) {
      EXPECT_NE(run.output().find("✅ Bootstrap data saved to " + file), std::string::npos);
      EXPECT_EQ(memberNames(readAll(file)),
                (std::vector<std::string>{"server_index", "user_index", "master_mnemonic",
                                          "created_at"}));
    } else {
      EXPECT_EQ(run.output().find("Bootstrap data saved"), std::string::npos) << run.output();
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

TEST_F(BootstrapRun, FailedSplitWithoutATerminalWritesNoMnemonic) {
  const std::string cfg = dir / "cfg";
  fs::create_directories(cfg + "/.bootstrap_0001000");
  writeAll(cfg + "/.bootstrap_0001000/.bootstrap_0001000.json.share1", "AAAA");
  // Every answer from a pipe: yes to sharing, the defaults, and a yes that
  // would keep the mnemonic if anything asked for it.
  const std::string cmd = "printf 'yes\\n\\n\\nyes\\n' | env -u MURL_TPM_TCTI '" + kMurl +
                          "' -server-idx 1000 -config-dir '" + cfg +
                          "' -secret abcdefgh -passphrase pp -no-knock -ssh no-port-here 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 1) << out;
  EXPECT_NE(out.find("⚠️  Shamir setup failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Keep the master mnemonic"), std::string::npos) << out;
  EXPECT_FALSE(derivedUsername(out).empty()) << out;
  EXPECT_FALSE(fs::exists(cfg + "/client_0001000_001.json"));
}

TEST_F(BootstrapRun, DeclinedSharingKeepsTheMnemonicInTheFile) {
  const std::string cfg = dir / "a/b/cfg";  // parents are created too
  const std::string file = cfg + "/client_0001000_001.json";
  std::string username;
  {
    // Three characters of three bytes each: 9 bytes pass the length check.
    MurlOnPty run(runArgs(cfg, {"-secret", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"}));
    ASSERT_TRUE(run.expect("Enter passphrase (optional, press Enter to skip): "));
    run.type("\r");
    ASSERT_TRUE(run.expect("Split master secret into shares? (yes/no): "));
    run.type("yeah\r");  // only y and yes count
    ASSERT_TRUE(run.expect("✅ Bootstrap data saved to " + file));
    EXPECT_EQ(run.finish(), 1);
    username = derivedUsername(run.output());
  }
  const std::string saved = readAll(file);
  EXPECT_EQ(memberNames(saved), (std::vector<std::string>{"server_index", "user_index",
                                                          "master_mnemonic", "created_at"}));
  EXPECT_EQ(saved.back(), '}');
  for (const std::string& d : {dir / "a", dir / "a/b", cfg}) EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_FALSE(fs::exists(cfg + "/.bootstrap_0001000"));

  MurlOnPty run(runArgs(cfg));
  ASSERT_TRUE(run.expect("✅ Loaded existing bootstrap for index 0001000 user 001\n"));
  ASSERT_TRUE(run.expect("📝 Using master mnemonic from bootstrap\n"));
  EXPECT_EQ(run.finish(), 1);
  EXPECT_EQ(derivedUsername(run.output()), username);
  EXPECT_EQ(run.output().find("Attempting to reconstruct"), std::string::npos);
}

TEST_F(BootstrapRun, SealedFileThatCannotBeUnsealedAsksForTheMnemonic) {
  const std::string cfg = dir / "cfg";
  fs::create_directories(cfg);
  // Sealed on another machine; the stored indices are not checked.
  const std::string sealed = R"({
  "server_index": 4242,
  "user_index": 7,
  "created_at": 1,
  "tpm_enabled": true,
  "tpm_keys": [{"encrypted_blob": "AQ==", "iv": "AQ==", "wrapped_key": "AQ==",
                "public_blob": "AQ==", "key_type": "master_mnemonic"}]
})";
  writeAll(cfg + "/client_0001000_001.json", sealed);
  auto expected = derive::deriveUsername(derive::splitWords(kMnemonic), 1);
  ASSERT_TRUE(expected.ok());

  // A TPM reached through a TCTI counts as present; nothing listens there.
  const std::string tcti = "swtpm:host=127.0.0.1,port=1";
  const struct {
    const char* what;
    std::string tcti;
    bool force;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"no TPM, -force-tpm has no effect", "", true, {}, {"TPM 2.0", "[TPM]", "Unsealing"}},
      {"TPM present but not opened without -force-tpm",
       tcti,
       false,
       {"✅ Hardware TPM 2.0 detected\n", "🔐 Unsealing master mnemonic from TPM...\n"},
       {"unsealed", "initialized"}},
      {"TPM that fails to open",
       tcti,
       true,
       {"✅ Hardware TPM 2.0 detected\n", "⚠️  Warning: Failed to initialize TPM: "},
       {"Unsealing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MurlOnPty run(
        runArgs(cfg, c.force ? std::vector<std::string>{"-force-tpm"} : std::vector<std::string>{}),
        c.tcti);
    for (const auto& line : c.shown) ASSERT_TRUE(run.expect(line));
    ASSERT_TRUE(run.expect("🔍 Attempting to reconstruct master mnemonic from Shamir shares...\n"));
    ASSERT_TRUE(run.expect("⚠️  No Shamir shares found and no TPM seal\n"));
    ASSERT_TRUE(run.expect("Enter master secret to continue: "));
    run.type("  abandon ability   able about above absent absorb abstract\tabsurd \r");
    ASSERT_TRUE(run.expect("✅ Loaded existing bootstrap for index 0001000 user 001\n"));
    EXPECT_EQ(run.finish(), 1);
    for (const auto& text : c.hidden) {
      EXPECT_EQ(run.output().find(text), std::string::npos) << text << " in:\n" << run.output();
    }
    // Typed words are taken as the mnemonic itself: no passphrase question.
    EXPECT_EQ(run.output().find("passphrase"), std::string::npos);
    EXPECT_EQ(derivedUsername(run.output()), *expected);
    EXPECT_EQ(readAll(cfg + "/client_0001000_001.json"), sealed);
  }
}

TEST_F(BootstrapRun, ShortSecretEndsTheBootstrap) {
  MurlOnPty run(runArgs(dir / "cfg", {"-secret", "1234567"}));
  ASSERT_TRUE(run.expect("❌ Bootstrap failed: master secret must be at least 8 characters"));
  EXPECT_EQ(run.finish(), 1);
  EXPECT_TRUE(std::regex_search(
      run.output(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ❌ Bootstrap failed)")));
  EXPECT_EQ(run.output().find("passphrase"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "cfg/client_0001000_001.json"));
}

TEST_F(BootstrapRun, SignalKeysAtTheSecretPromptLeaveEchoOn) {
  const struct {
    const char* key;
    const char* said;
  } cases[] = {{"\x03", "Received signal: interrupt."}, {"\x1c", "Received signal: quit."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    MurlOnPty run(runArgs(dir / "cfg"));
    ASSERT_TRUE(run.expect("Enter master secret: "));
    run.type(c.key);
    ASSERT_TRUE(run.expect(c.said));
    EXPECT_EQ(run.finish(), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(run.master(), &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_FALSE(fs::exists(dir / "cfg/client_0001000_001.json"));
  }
}

TEST_F(BootstrapRun, SecretReadFailsWhenStandardInputIsNoTerminal) {
  const std::string cmd = "env -u MURL_TPM_TCTI '" + kMurl + "' -server-idx 1000 -config-dir '" +
                          (dir / "cfg") + "' -no-knock -ssh x </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("❌ Bootstrap failed: failed to read master secret: inappropriate ioctl for "
                     "device"),
            std::string::npos)
      << out;
}

// --- in-process: the share dialogue ------------------------------------------

class ShareDialogue : public ::testing::Test {
 protected:
  // Runs setupShamir with the two answers typed on standard input.
  Status run(const std::string& kAnswer, const std::string& nAnswer,
             custody::BootstrapData& record) {
    return runInput(kAnswer + "\n" + nAnswer + "\n", record);
  }
  // The same with every line typed given, in a configuration directory.
  Status runInput(const std::string& input, custody::BootstrapData& record,
                  const std::string& configDir = "") {
    int p[2];
    if (::pipe(p) != 0) return Error("pipe");
    if (::write(p[1], input.data(), input.size()) != ssize_t(input.size())) return Error("write");
    ::close(p[1]);
    const int savedFd = stdinFd;
    stdinFd = p[0];
    MURLClient client(ClientConfig{}, 1000, 1);
    client.configDir = configDir.empty() ? dir.path() : configDir;
    client.mnemonic = SecretString(kMnemonic);
    record.MasterMnemonic = SecretString(kMnemonic);
    Status st = client.setupShamir(record);
    stdinFd = savedFd;
    ::close(p[0]);
    return st;
  }
  std::vector<std::string> shareFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / ".bootstrap_0001000")) {
      out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
};

TEST_F(ShareDialogue, AnswersGiveThresholdAndCount) {
  const struct {
    const char* k;
    const char* n;
    int wantK, wantN;
  } cases[] = {
      {"", "", 5, 9},
      {"abc", "", 5, 9},
      {"0", "", 5, 9},
      {"10", "", 5, 9},
      {"-3", "", 5, 9},
      {"9", "", 9, 9},
      {"3", "3", 3, 9},
      {"3", "2", 3, 9},
      {"3", "20", 3, 9},
      {"3", "x", 3, 9},
      {"3", "19", 3, 19},
      {"3", "4", 3, 4},
      {"+2", "  3 and more", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answers \"") + c.k + "\", \"" + c.n + "\"");
    fs::remove_all(dir / ".bootstrap_0001000");
    custody::BootstrapData record;
    ASSERT_TRUE(run(c.k, c.n, record).ok());
    EXPECT_TRUE(record.MasterMnemonic.empty());
    auto files = shareFiles();
    ASSERT_EQ(files.size(), size_t(c.wantN));
    // Exactly K shares rebuild the mnemonic.
    for (size_t i = size_t(c.wantK); i < files.size(); ++i) fs::remove(files[i]);
    auto m = custody::Manager::NewManager(dir.path(), 1000).WithThreshold(c.wantK);
    auto back = m.CombineString();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->view(), kMnemonic);
  }
}

TEST_F(ShareDialogue, ThresholdOfOneOrAboveTheTotalIsAskedAgain) {
  const struct {
    const char* input;
    int wantK, wantN;
    const char* refusal;
  } cases[] = {
      {"1\n3\n4\n", 3, 4, "⚠️  At least 2 shares must be needed"},
      {"4\n3\n0\n6\n", 4, 6, "⚠️  The total cannot be less than the 4 shares needed.\n"},
      // End of input after a refusal takes the defaults instead of asking again.
      {"1\n", 5, 9, "⚠️  At least 2 shares must be needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove_all(dir / ".bootstrap_0001000");
    custody::BootstrapData record;
    ::testing::internal::CaptureStdout();
    const Status st = runInput(c.input, record);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
    EXPECT_NE(out.find(format("You need %d of %d shares", c.wantK, c.wantN)), std::string::npos)
        << out;
    EXPECT_EQ(shareFiles().size(), size_t(c.wantN));
  }
}

TEST_F(ShareDialogue, FailuresKeepTheMnemonicInTheRecord) {
  custody::BootstrapData record;
  writeAll(dir / "plain-file", "");
  auto st = runInput("\n\n", record, dir / "plain-file");  // no share directory there
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to split secret: failed to create share directory " +
                                      dir / "plain-file" + "/.bootstrap_0001000: mkdir " +
                                      dir / "plain-file" + ": not a directory");
  EXPECT_EQ(record.MasterMnemonic.view(), kMnemonic);
  EXPECT_FALSE(fs::exists(dir / ".bootstrap_0001000"));

  ASSERT_TRUE(run("", "", record).ok());
  // A second split (another user of the same server) must not touch them.
  const std::string first = readAll(shareFiles()[0]);
  custody::BootstrapData second;
  st = run("2", "3", second);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(dir / ".bootstrap_0001000"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(second.MasterMnemonic.view(), kMnemonic);
  EXPECT_EQ(shareFiles().size(), 9u);
  EXPECT_EQ(readAll(shareFiles()[0]), first);
}

// --- in-process: loading ------------------------------------------------------

class LoadBootstrap : public ::testing::Test {
 protected:
  // loadBootstrap with `answers` on standard input; standard output and
  // error are captured.
  Result<custody::BootstrapData> load(const std::string& answers) {
    int p[2];
    if (::pipe(p) != 0) return Error("pipe");
    if (::write(p[1], answers.data(), answers.size()) != ssize_t(answers.size())) {
      return Error("write");
    }
    ::close(p[1]);
    const int savedFd = stdinFd;
    stdinFd = p[0];
    MURLClient client(ClientConfig{}, 1000, 1);
    client.configDir = dir.path();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto loaded = client.loadBootstrap();
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    stdinFd = savedFd;
    ::close(p[0]);
    return loaded;
  }
  std::string file() const { return dir / "client_0001000_001.json"; }
  std::string share(int k) const {
    return dir / (".bootstrap_0001000/.bootstrap_0001000.json.share" + std::to_string(k));
  }
  void writeFile(const std::string& text, unsigned mode) {
    writeAll(file(), text);
    ::chmod(file().c_str(), mode);
  }
  TempDir dir;
  std::string out, err;
};

const std::string kWithoutMnemonic = R"({"server_index": 1000, "user_index": 1, "created_at": 1})";

TEST_F(LoadBootstrap, RebuildThatIsNoMnemonicFailsAndOffersManualEntry) {
  const struct {
    const char* what;
    int threshold;
    std::vector<int> removed;
    int damaged;  // share whose first base64 character is changed, or 0
  } cases[] = {
      {"shares of a 7-of-9 split, five left", 7, {6, 7, 8, 9}, 0},
      {"a damaged share", 5, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / ".bootstrap_0001000");
    writeFile(kWithoutMnemonic, 0600);
    auto manager = custody::Manager::NewManager(dir.path(), 1000).WithThreshold(c.threshold);
    ASSERT_TRUE(manager.SplitString(kMnemonic).ok());
    for (int k : c.removed) fs::remove(share(k));
    if (c.damaged != 0) {
      std::string text = readAll(share(c.damaged));
      text[0] = text[0] == 'A' ? 'B' : 'A';
      writeAll(share(c.damaged), text);
    }
    auto loaded = load("no\n");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "failed to reconstruct master mnemonic from shares");
    EXPECT_NE(out.find("⚠️  Failed to reconstruct from shares: the rebuilt secret is not a "
                       "master mnemonic"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Would you like to enter master secret manually? (yes/no): "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Successfully reconstructed"), std::string::npos) << out;
  }
}

TEST_F(LoadBootstrap, SecretFilesOthersMayReadAreNamedWithTheFix) {
  const std::string mnemonicFile =
      R"({"server_index": 1000, "master_mnemonic": ")" + kMnemonic + R"(", "created_at": 1})";
  const struct {
    const char* what;
    std::string text;
    unsigned fileMode, shareMode;
    std::vector<std::string> named;  // files the warnings name, in order
  } cases[] = {
      {"mnemonic in a file the group may read", mnemonicFile, 0640, 0600, {file()}},
      {"mnemonic in a file others may write", mnemonicFile, 0602, 0600, {file()}},
      {"mnemonic in a private file", mnemonicFile, 0600, 0600, {}},
      {"no mnemonic in a readable file: the shares are private", kWithoutMnemonic, 0644, 0600, {}},
      {"a share others may read",
       kWithoutMnemonic,
       0600,
       0644,
       {share(1), share(2), share(3), share(4), share(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / ".bootstrap_0001000");
    writeFile(c.text, c.fileMode);
    ASSERT_TRUE(custody::Manager::NewManager(dir.path(), 1000)
                    .WithTotalShares(5)
                    .SplitString(kMnemonic)
                    .ok());
    for (int k = 1; k <= 5; ++k) ::chmod(share(k).c_str(), c.shareMode);
    auto loaded = load("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->MasterMnemonic.view(), kMnemonic);
    size_t at = 0;
    for (const auto& path : c.named) {
      const unsigned mode = path == file() ? c.fileMode : c.shareMode;
      const std::string holds = path == file() ? "the master mnemonic" : "a Shamir share";
      const std::string line = format(
          "⚠️ Warning: Permissions %04o on %s are too open: it holds "
          "%s. Run: chmod 600 %s\n",
          mode, path.c_str(), holds.c_str(), path.c_str());
      const size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\nnot in:\n" << err;
      at = found + line.size();
    }
    if (c.named.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(out.find("Warning"), std::string::npos) << "the warnings go to standard error";
  }
}

TEST(BootstrapPath, IsCleanedLexically) {
  const struct {
    const char* dir;
    int64_t server, user;
    const char* want;
  } cases[] = {
      {"config/murl-client", 1000, 1, "config/murl-client/client_0001000_001.json"},
      {"a//b/../c/", 9999999, 999, "a/c/client_9999999_999.json"},
      {"", 1000, 42, "client_0001000_042.json"},
      {"/tmp/./x", 1234567, 7, "/tmp/x/client_1234567_007.json"},
  };
  for (const auto& c : cases) {
    MURLClient client(ClientConfig{}, c.server, c.user);
    client.configDir = c.dir;
    EXPECT_EQ(client.getBootstrapPath(), c.want);
  }
}

TEST(SaveBootstrap, ReportsADirectoryThatCannotBeCreated) {
  TempDir dir;
  writeAll(dir / "plain-file", "");
  MURLClient client(ClientConfig{}, 1000, 1);
  client.configDir = dir / "plain-file/cfg";
  auto st = client.saveBootstrap(custody::BootstrapData{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create config directory: mkdir " +
                                      (dir / "plain-file") + ": not a directory");
}

}  // namespace
}  // namespace murl::client
