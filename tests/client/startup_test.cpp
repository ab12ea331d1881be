// The murl program as a user starts it: options, exit statuses, the dated
// fatal lines, the order of the index checks, and a run up to the address
// check with a stored mnemonic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "client/entry.h"
#include "custody/shamir.h"
#include "support/reference_server.h"
#include "support/root_only.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs murl with stdin from /dev/null in `dir`, collecting both outputs;
// gives up (and kills it) after a generous bound.
Outcome runMurl(const std::vector<std::string>& args,
                const fs::path& dir = fs::temp_directory_path(),
                const char* loginPassword = nullptr) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  const std::string bin = std::string(MURL_BIN_DIR) + "/murl";
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (loginPassword != nullptr) {
      setenv("MURL_LOGIN_PASSWORD", loginPassword, 1);
    } else {
      unsetenv("MURL_LOGIN_PASSWORD");
    }
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// The lines murl writes on standard error that are its own: without the
// terminal layer's note that standard input is not a terminal.
std::string ownErrors(const std::string& err) {
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.find("terminal state") == std::string::npos) out += line;
    start = end;
  }
  return out;
}

const std::regex kDated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "murl-startup-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Asked for, the listing goes to standard output (so that it can be paged).
TEST(StartUp, HelpListsEveryOptionOnStandardOutputAndExitsZero) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    const Outcome o = runMurl({flag});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(ownErrors(o.err), "") << flag;
    EXPECT_TRUE(o.out.starts_with("Usage: murl [options] [username]\n")) << o.out;
    for (const char* name :
         {"-server string", "-ssh string", "-shell string", "-padding int", "-pqc string",
          "-browser-auth", "-no-knock", "-server-idx int", "-user-idx int", "-secret string",
          "-passphrase string", "-insecure", "-debug", "-config-dir string", "-force-tpm",
          "-escape-char string", "-version"}) {
      EXPECT_NE(o.out.find("  " + std::string(name) + "\n"), std::string::npos) << name;
    }
    EXPECT_NE(o.out.find("Configuration directory (default \"config/murl-client\")"),
              std::string::npos);
    // Options kept for old command lines say that they do nothing.
    for (const char* name : {"-insecure", "-browser-auth"}) {
      const size_t at = o.out.find("  " + std::string(name) + "\n");
      ASSERT_NE(at, std::string::npos) << name;
      const size_t end = o.out.find("\n  -", at + 1);
      EXPECT_NE(o.out.substr(at, end - at).find("(no effect)"), std::string::npos) << name;
    }
  }
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The version is the project's (set in the build), and the man page names the same.
TEST(StartUp, VersionIsTheProjectsOnStandardOutput) {
  std::smatch m;
  const std::string cmake = readText(fs::path(MURL_SOURCE_DIR) / "CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(murl VERSION ([0-9.]+))")));
  const std::string version = m[1];
  const Outcome o = runMurl({"-version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "murl " + version + "\n");
  EXPECT_EQ(ownErrors(o.err), "");
  const std::string man = readText(fs::path(MURL_SOURCE_DIR) / "man" / "murl.1");
  EXPECT_NE(man.find("\"murl " + version + "\""), std::string::npos);
}

// Values that would only fail (or be dropped) later are refused before
// anything is asked or derived.
TEST(StartUp, ValuesOutOfRangeAreRefusedFirst) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-padding", "70000"},
       "invalid value \"70000\" for flag -padding: must be 0 to 65537 bytes"},
      {{"-padding", "-5"}, "invalid value \"-5\" for flag -padding: must be 0 to 65537 bytes"},
      {{"-padding=65538"}, "invalid value \"65538\" for flag -padding: must be 0 to 65537 bytes"},
      {{"-escape-char", "ab"},
       "invalid value \"ab\" for flag -escape-char: takes one character or none"},
      {{"-escape-char="}, "invalid value \"\" for flag -escape-char: takes one character or none"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-server-idx", "1000", "-config-dir", "cfg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runMurl(args, dir.path);
    EXPECT_EQ(o.status, 2) << c.line;
    const std::string err = ownErrors(o.err);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.line);
    EXPECT_EQ(o.out, "") << c.line;
    EXPECT_FALSE(fs::exists(dir.path / "cfg")) << c.line;
  }
}

TEST(StartUp, OptionErrorsExitTwoWithTheListing) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-server-idx", "12ab"}, "invalid value \"12ab\" for flag -server-idx: parse error"},
      {{"-server-idx=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -server-idx: value out of range"},
      {{"-no-knock=maybe"}, "invalid boolean value \"maybe\" for -no-knock: parse error"},
      {{"-server-idx"}, "flag needs an argument: -server-idx"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    const Outcome o = runMurl(c.args);
    EXPECT_EQ(o.status, 2) << c.line;
    const std::string err = ownErrors(o.err);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.line);
    EXPECT_NE(err.find("-server-idx int"), std::string::npos) << c.line;
  }
}

TEST(StartUp, IndexChecksInOrderWithDatedLines) {
  const std::string server = "❌ Server index must be between 1000 and 9999999\n";
  const std::string user = "❌ User index must be between 1 and 999\n";
  const struct {
    std::vector<std::string> args;
    std::string message;  // empty: both indices accepted
  } cases[] = {
      {{}, server},  // no -server-idx: the default 0
      {{"-server-idx", "999"}, server},
      {{"-server-idx", "10000000"}, server},
      {{"-server-idx", "999", "-user-idx", "0"}, server},  // both wrong: only the first
      {{"-server-idx", "1000", "-user-idx", "0"}, user},
      {{"-server-idx", "9999999", "-user-idx", "1000"}, user},
      {{"-server-idx", "-1000"}, server},
      {{"-server-idx", "0x3e8", "-user-idx", "0b0"}, user},  // prefixed forms parse
  };
  for (const auto& c : cases) {
    const Outcome o = runMurl(c.args);
    const std::string err = ownErrors(o.err);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_TRUE(std::regex_search(err, kDated)) << err;
    EXPECT_EQ(err.substr(std::min<size_t>(20, err.size())), c.message);
  }
}

TEST(StartUp, AcceptedIndicesReachTheBootstrap) {
  TempDir dir;
  for (auto [s, u] : {std::pair{"1000", "1"}, std::pair{"9999999", "999"}}) {
    const Outcome o = runMurl({"-server-idx", s, "-user-idx", u, "-config-dir", "cfg"}, dir.path);
    EXPECT_EQ(o.err.find("index must be"), std::string::npos) << o.err;
  }
}

// A stored mnemonic skips the expensive derivation; the run then stops at
// the address check, before any knock.
class StoredMnemonicRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "cfg", ec);
    std::ofstream(dir.path / "cfg" / "client_0001000_001.json")
        << "{\"server_index\": 1000, \"user_index\": 1, \"master_mnemonic\": \"crew shaft master "
           "panda lazy negative charge final hope\", \"created_at\": 1}";
    fs::permissions(dir.path / "cfg" / "client_0001000_001.json",
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  TempDir dir;
  std::error_code ec;
};

TEST_F(StoredMnemonicRun, BannerDerivationsAndAddressError) {
  const Outcome o = runMurl({"-server-idx", "1000", "-config-dir", "cfg", "-ssh", "nohost"},
                            dir.path, "murl-demo!");
  EXPECT_EQ(o.status, 1);
  std::string rule = "\033[36m";
  for (int i = 0; i < 70; ++i) rule += "═";
  rule += "\033[0m\n";
  const std::string expected =
      "📝 Derived username from index 001: jehan.carrick:rubber-country.wexa\n" + rule +
      "\033[33m                 🔐 MURL CLIENT (STATELESS MODE)\033[0m\n" + rule +
      "Server Index: 0001000\n"
      "User Index:   001\n"
      "Username:     jehan.carrick:rubber-country.wexa\n"
      "Config Dir:   cfg\n"
      "\n🔐 Deriving credentials from master secret...\n"
      "✅ Derived 12 knock words\n"
      "✅ Derived pepper (32 bytes)\n";
  // The bootstrap's own lines come first; everything from the username on is ours.
  const size_t at = o.out.find("📝 Derived username");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(at), expected);
  EXPECT_EQ(ownErrors(o.err),
            "❌ Error: error parsing SSH address 'nohost': address nohost: missing port in "
            "address\n");
  EXPECT_EQ(o.out.find("murl-demo!"), std::string::npos);
  EXPECT_EQ(o.err.find("murl-demo!"), std::string::npos);
}

// -enrol stops at the file: a username beside it is an option error, and a
// file that cannot be created fails the run; neither leaves a file behind.
TEST_F(StoredMnemonicRun, EnrolmentRefusals) {
  const struct {
    std::vector<std::string> extra;
    int status;
    std::string error;
  } cases[] = {
      {{"-enrol", "u.json", "someone"}, 2, "-enrol takes no username"},
      {{"-enrol", "missing/u.json"},
       1,
       "❌ Enrolment failed: create missing/u.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-server-idx", "1000", "-config-dir", "cfg"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = runMurl(args, dir.path);
    EXPECT_EQ(o.status, c.status) << c.error;
    EXPECT_NE(ownErrors(o.err).find(c.error), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("✅ Enrolment"), std::string::npos) << o.out;
  }
  EXPECT_FALSE(fs::exists(dir.path / "u.json"));
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// A secret given for a run that does not need one is named as unused.
TEST_F(StoredMnemonicRun, UnusedSecretOptionsAreNamed) {
  const Outcome o = runMurl({"-server-idx", "1000", "-config-dir", "cfg", "-ssh", "nohost",
                             "-secret", "never used here 42"},
                            dir.path, "murl-demo!");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(
      o.out.find("ℹ️  -secret and -passphrase are not used: the master mnemonic comes from "
                 "cfg/client_0001000_001.json\n"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("never used here"), std::string::npos);
  EXPECT_EQ(o.err.find("never used here"), std::string::npos);
}

// A first run stops before its first question when the configuration
// directory cannot hold the bootstrap file.
TEST(FirstRun, UnusableConfigDirectoryStopsBeforeAnyPrompt) {
  TempDir dir;
  std::ofstream(dir.path / "a-file") << "not a directory\n";
  const Outcome o = runMurl({"-server-idx", "1000", "-config-dir", "a-file"}, dir.path);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.find("Enter master secret"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("First time setup"), std::string::npos) << o.out;
  EXPECT_NE(ownErrors(o.err).find(
                "❌ Bootstrap failed: configuration directory a-file cannot hold the bootstrap "
                "file: "),
            std::string::npos)
      << o.err;
}

// A configuration directory that another user could write to, or that sits
// below one, is refused before anything is asked: the mnemonic would be
// theirs to take or replace. The fix is named.
TEST(FirstRun, ConfigDirectoryOthersCanWriteToIsRefusedBeforeAnyPrompt) {
  const struct {
    std::string name;
    std::string made;  // made beforehand, with `mode`
    unsigned mode;
    std::string configDir;  // as given to -config-dir
    std::string open;       // the directory named in the refusal
    std::string problem;
  } cases[] = {
      {"group-writable", "cfg", 0770, "cfg", "cfg",
       "is writable by its group (mode 0770), who can replace what lies below it"},
      {"below a directory anyone may write to", "shared", 0777, "shared/cfg", "shared",
       "is writable by group and others (mode 0777), who can replace what lies below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path / c.made);
    fs::permissions(dir.path / c.made, static_cast<fs::perms>(c.mode));
    const Outcome o = runMurl({"-server-idx", "1000", "-config-dir", c.configDir}, dir.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.find("Enter master secret"), std::string::npos) << o.out;
    const std::string open = (dir.path / c.open).string();
    EXPECT_NE(ownErrors(o.err).find("❌ Bootstrap failed: configuration directory " + c.configDir +
                                    " cannot hold the bootstrap file: " + open + " " + c.problem +
                                    ": run chmod go-w " + open + "\n"),
              std::string::npos)
        << o.err;
    // Nothing was written in it.
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
  }
}

// Share files left behind, but fewer than a rebuild needs: the count is named.
TEST(FirstRun, TooFewSharesAreCounted) {
  TempDir dir;
  const fs::path shares = dir.path / "cfg" / ".bootstrap_0001000";
  fs::create_directories(shares);
  std::ofstream(dir.path / "cfg" / "client_0001000_001.json")
      << "{\"server_index\": 1000, \"user_index\": 1, \"created_at\": 1}";
  for (int k = 1; k <= 4; ++k) {
    std::ofstream(shares / (".bootstrap_0001000.json.share" + std::to_string(k))) << "AAAA\n";
  }
  const Outcome o = runMurl({"-server-idx", "1000", "-config-dir", "cfg"}, dir.path);
  EXPECT_NE(o.out.find("⚠️  Only 4 Shamir share files found in cfg/.bootstrap_0001000; 5 are "
                       "needed (no TPM seal)\n"),
            std::string::npos)
      << o.out << o.err;
  EXPECT_EQ(o.out.find("No Shamir shares found"), std::string::npos);
}

// A first run that chose 3 of 4 shares: a later run rebuilds from the four
// files although the default needs five.
TEST(LaterRun, SharesOfAChosenSmallerSplitRebuildTheMnemonic) {
  TempDir dir;
  const std::string mnemonic = "crew shaft master panda lazy negative charge final hope";
  ASSERT_TRUE(murl::custody::Manager::NewManager((dir.path / "cfg").string(), 1000)
                  .WithThreshold(3)
                  .WithTotalShares(4)
                  .SplitString(mnemonic)
                  .ok());
  std::ofstream(dir.path / "cfg" / "client_0001000_001.json")
      << "{\"server_index\": 1000, \"user_index\": 1, \"created_at\": 1}";
  const Outcome o =
      runMurl({"-server-idx", "1000", "-config-dir", "cfg", "-ssh", "nohost"}, dir.path);
  EXPECT_NE(o.out.find("✅ Successfully reconstructed master mnemonic from Shamir shares\n"),
            std::string::npos)
      << o.out << o.err;
  EXPECT_NE(o.out.find("Username:     jehan.carrick:rubber-country.wexa\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("Enter master secret"), std::string::npos) << o.out;
}

TEST_F(StoredMnemonicRun, PositionalUsernameIsNotDerived) {
  // Options after the username are not options: "-ssh" here is ignored.
  const Outcome o = runMurl(
      {"-server-idx", "1000", "-config-dir", "cfg", "-ssh", "host:", "alice", "-ssh", "x:1"},
      dir.path);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.find("Derived username"), std::string::npos);
  EXPECT_NE(o.out.find("Username:     alice\n"), std::string::npos);
  EXPECT_EQ(ownErrors(o.err),
            "❌ Error: error parsing SSH address 'host:': address host:: missing port in address\n");
}

// --- refused logins against the real server --------------------------------
//
// The client keeps its mnemonic from an earlier run (the bootstrap file) and
// logs in to murl-server. Where the knock or the server's reply proves the
// mnemonic right, the hint after the error names the login password and the
// server's log, never the secret; where the secret may be wrong, it names
// the files to move aside, and that a user the server does not serve looks
// the same.

constexpr const char* kServedMnemonic =
    "abandon ability able about above absent absorb abstract absurd";
constexpr const char* kLoginPassword = "murl-demo!";
const std::string kSecretHint = "Hint: if the secret typed at the first run was wrong";
const std::string kKeysRightHint =
    "Hint: the server answered under this user's keys, so the master secret is right: the "
    "login was refused for another reason. ";
const std::string kCheckPasswordHint =
    "Check that MURL_LOGIN_PASSWORD holds the deployment's login password; otherwise the "
    "server's administrator can see the reason in its log (for example a user index mapped to "
    "an account that does not exist)";

class LoginRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    fs::create_directories(dir.path / "cfg");
    for (int user : {1, 2}) {
      const fs::path file =
          dir.path / "cfg" / ("client_0001000_00" + std::to_string(user) + ".json");
      std::ofstream(file) << "{\"server_index\": 1000, \"user_index\": " << user
                          << ", \"master_mnemonic\": \"" << kServedMnemonic
                          << "\", \"created_at\": 1}";
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::ofstream(dir.path / "mnemonic") << kServedMnemonic << "\n";
    fs::permissions(dir.path / "mnemonic", fs::perms::owner_read | fs::perms::owner_write);
  }

  // A server of user 1 only, with or without the knock.
  void startServer(murl::testsupport::ReferenceServer& server, const std::string& name,
                   std::vector<std::string> extra = {}) {
    fs::create_directories(dir.path / name);
    std::vector<std::string> args = {
        "--server-idx=1000", "--mnemonic-file=" + (dir.path / "mnemonic").string(), "--users=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.start(dir.path / name, kLoginPassword, args, std::chrono::seconds(120)))
        << server.log();
  }

  Outcome client(const murl::testsupport::ReferenceServer& server, int user, bool knock,
                 const char* password) {
    std::vector<std::string> args = {
        "-server-idx", "1000", "-user-idx", std::to_string(user), "-config-dir", "cfg",
        "-knock-wait", "0",    "-ssh",      server.shell};
    if (knock) {
      args.insert(args.end(), {"-server", server.knock});
    } else {
      args.emplace_back("-no-knock");
    }
    return runMurl(args, dir.path, password);
  }

  murl::testsupport::TempDir dir{"murl-refusal"};
};

TEST_F(LoginRefusal, HintNamesTheSecretOnlyWhereItMayBeWrong) {
  murl::testsupport::ReferenceServer knocking, direct;
  ASSERT_NO_FATAL_FAILURE(startServer(knocking, "knocking"));
  ASSERT_NO_FATAL_FAILURE(startServer(direct, "direct", {"--no-knock"}));
  const struct {
    std::string name;
    bool knock;
    int user;
    const char* password;  // nullptr: not set
    std::string error;
    std::vector<std::string> hints;  // each a whole line, in this order
  } cases[] = {
      {"wrong login password after a knock",
       true,
       1,
       "wrong-pass",
       "authentication failed",
       {kKeysRightHint + kCheckPasswordHint}},
      {"wrong login password without a knock",
       false,
       1,
       "wrong-pass",
       "authentication failed",
       {kKeysRightHint + kCheckPasswordHint}},
      {"no login password",
       true,
       1,
       nullptr,
       "authentication failed",
       {kKeysRightHint +
        "MURL_LOGIN_PASSWORD is empty or not set: export the deployment's login password; "
        "otherwise the server's administrator can see the reason in its log (for example a "
        "user index mapped to an account that does not exist)"}},
      {"a user the knock server does not serve",
       true,
       2,
       kLoginPassword,
       "knock failed: Authorization failed",
       {"Hint: the knock server refused the credentials: either the master secret is wrong or "
        "the server does not serve user index 002 (the server's administrator can see which in "
        "its log)",
        kSecretHint + ", move cfg/client_0001000_002.json and cfg/.bootstrap_0001000 aside and "
                      "run again to set up anew"}},
      {"a user the shell server does not serve",
       false,
       2,
       kLoginPassword,
       "authentication failed",
       {"Hint: the shell server did not answer the login under this user's keys: either the "
        "master secret is wrong or the server does not serve user index 002 (the server's "
        "administrator can see which in its log)",
        kSecretHint + ", move cfg/client_0001000_002.json and cfg/.bootstrap_0001000 aside and "
                      "run again to set up anew"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = client(c.knock ? knocking : direct, c.user, c.knock, c.password);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    std::string expected;
    if (c.password == nullptr) {
      expected +=
          "⚠️  MURL_LOGIN_PASSWORD is empty or not set: the shell server will refuse "
          "the login (export the deployment's login password)\n";
    }
    expected += "❌ Error: " + c.error + "\n";
    for (const std::string& h : c.hints) expected += h + "\n";
    EXPECT_EQ(ownErrors(o.err), expected) << o.out;
  }
  // What the hints send the user to: the server's log says why.
  EXPECT_NE(knocking.log().find("failed: wrong password"), std::string::npos) << knocking.log();
  EXPECT_NE(direct.log().find("failed: wrong password"), std::string::npos) << direct.log();
  EXPECT_NE(knocking.log().find("refused: user index not served"), std::string::npos)
      << knocking.log();
}

// The missing password is said before the client connects: here the shell
// server is not even there.
TEST_F(LoginRefusal, MissingLoginPasswordIsSaidBeforeConnecting) {
  const Outcome o = runMurl(
      {"-server-idx", "1000", "-config-dir", "cfg", "-no-knock", "-ssh", "127.0.0.1:1"}, dir.path);
  EXPECT_EQ(o.status, 1);
  const std::string err = ownErrors(o.err);
  EXPECT_TRUE(
      err.starts_with("⚠️  MURL_LOGIN_PASSWORD is empty or not set: the shell server "
                      "will refuse the login (export the deployment's login "
                      "password)\n❌ Error: failed to connect to SSH server after 5 "
                      "attempts: "))
      << err;
  EXPECT_NE(o.out.find("[2/3] Connecting to SSH server at 127.0.0.1:1"), std::string::npos)
      << o.out;
  EXPECT_EQ(err.find("Hint:"), std::string::npos) << err;
}

// A user index mapped to an account that does not exist: the server refuses
// the login as it refuses a wrong password, after a reply the keys open.
TEST_F(LoginRefusal, UnknownAccountIsNotBlamedOnTheSecret) {
  MURL_SKIP_UNLESS_ROOT("only a server running as root maps users to accounts");
  murl::testsupport::ReferenceServer server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "mapped", {"--user=1:murl-no-such-account"}));
  const Outcome o = client(server, 1, true, kLoginPassword);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(ownErrors(o.err),
            "❌ Error: authentication failed\n" + kKeysRightHint + kCheckPasswordHint + "\n")
      << o.out;
  EXPECT_NE(server.log().find("no such account"), std::string::npos) << server.log();
}

}  // namespace

namespace {

TEST(SSHAddress, Normalisation) {
  const struct {
    const char* in;
    const char* out;  // nullptr: error
  } cases[] = {
      {":2222", "localhost:2222"},
      {"[::1]:2222", "[::1]:2222"},
      {"[]:22", "localhost:22"},
      {"example.org:ssh", "example.org:ssh"},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22"},
      {"10.0.0.1:22", "10.0.0.1:22"},
      {"nohost", nullptr},
      {"host:", nullptr},
      {"::1:22", nullptr},
      {"[::1]", nullptr},
      {"[::1:22", nullptr},
  };
  for (const auto& c : cases) {
    auto r = murl::client::normalizeAddress(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
