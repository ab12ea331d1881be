// The configuration file and the settings around it: FILE:LINE problems, the
// command line over the file, the default file, the login password file and
// --check-config as the administrator runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "config_file.h"
#include "login_password.h"
#include "server_harness.h"
#include "server_options.h"
#include "support/root_only.h"

namespace murl::server {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murl-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string p = dir_ + "/" + name;
    ::unlink(p.c_str());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  // The settings from a file named on the command line, with `extra` after it.
  ParsedOptions collect(const std::string& conf, std::vector<std::string> extra = {}) {
    m_args = {"--config=" + conf};
    m_args.insert(m_args.end(), extra.begin(), extra.end());
    std::vector<std::string_view> views(m_args.begin(), m_args.end());
    return collectServerOptions(views, dir_ + "/no-default.conf");
  }

  static std::vector<std::string> messages(const ParsedOptions& p) {
    std::vector<std::string> out;
    for (const Error& e : p.problems) out.push_back(e.message());
    return out;
  }

  std::string dir_;
  std::vector<std::string> m_args;
};

TEST_F(ConfigTest, ProblemsAreNamedByFileAndLine) {
  const std::string base = "ServerIndex 1000\nUsers 1\n";
  const struct {
    std::string text;  // after the two lines of `base`
    std::string problem;
  } cases[] = {
      {"Foo bar\n", ":3: unknown keyword \"Foo\""},
      {"KnockWindow 5\nknockwindow 6\n", ":4: keyword KnockWindow given twice"},
      {"KnockWindow 0\n",
       ":3: invalid value 0 for KnockWindow: expected an integer from 1 to 86400"},
      {"\n# comment\n   Padding    # and no value\n", ":5: missing value for Padding"},
      {"Padding\n", ":3: missing value for Padding"},
      {"NoKnock true\n", ":3: NoKnock takes yes or no"},
      {"Ctrl YES\n", ":3: Ctrl takes yes or no"},
      {"Padding 2\n", ":3: Padding takes accept, legacy or a size: invalid value 2 for Padding"},
      {"Shell sh\n", ":3: Shell needs an absolute path"},
      {"PassEnv MURL_LOGIN_PASSWORD\n", ":3: PassEnv cannot pass MURL_LOGIN_PASSWORD"},
      {"MaxSessions 4097\n", ":3: invalid value 4097 for MaxSessions"},
      {"DetachTimeout -1\n", ":3: invalid value -1 for DetachTimeout"},
      {"ConnKey maybe\n", ":3: ConnKey takes off, offer, require, require-v2 or require-v3"},
      // Settings of the command line only have no keyword.
      {"Config /etc/other.conf\n", ":3: unknown keyword \"Config\""},
      {"Help yes\n", ":3: unknown keyword \"Help\""},
      {"KnockWindow#5\n", ":3: unknown keyword \"KnockWindow#5\""},
      {std::string("Command a\0b\n", 10), ":3: line holds a control character"},
      {"Command printf '\x1b[2J'\n", ":3: line holds a control character"},
  };
  for (const auto& c : cases) {
    const std::string conf = write("c.conf", base + c.text);
    const ParsedOptions p = collect(conf);
    ASSERT_EQ(p.problems.size(), 1u) << c.text << "\n" << ::testing::PrintToString(messages(p));
    EXPECT_EQ(p.problems[0].message().rfind(conf + c.problem, 0), 0u)
        << p.problems[0].message() << "\nexpected " << conf + c.problem;
  }

  // The same value on the command line meets the same check, named as given.
  const std::vector<std::string_view> args = {"--server-idx=1000", "--users=1", "--knock-window=0"};
  auto cmd = parseServerOptions(args, dir_ + "/no-default.conf");
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().message(),
            "invalid value 0 for --knock-window: expected an integer from 1 to 86400");
}

TEST_F(ConfigTest, EveryProblemIsReportedNotOnlyTheFirst) {
  const std::string conf =
      write("c.conf", "ServerIndex 1000\nUsers 1\nFoo 1\nMaxSessions 0\nUsers 2\n");
  const ParsedOptions p = collect(conf);
  EXPECT_EQ(messages(p), (std::vector<std::string>{
                             conf + ":3: unknown keyword \"Foo\"",
                             conf + ":4: invalid value 0 for MaxSessions: expected an integer "
                                    "from 1 to 4096",
                             conf + ":5: keyword Users given twice",
                         }));
}

TEST_F(ConfigTest, KeywordsInAnyCaseCommentsAndBlanks) {
  const std::string conf = write("c.conf",
                                 "# murl-server settings\n"
                                 "\n"
                                 "   # indented comment\n"
                                 "SERVERINDEX\t1234   # after a value\n"
                                 "users 1-3,7\r\n"
                                 "mnemonicfile /etc/murl/mnemonic\n"
                                 "KnockListen   0.0.0.0:2020\n"
                                 "NoKnock yes\n"
                                 "Ctrl no\n"
                                 "Command   echo a#b c  # the # in the value stays\n"
                                 "PassEnv EDITOR,TZ\n"
                                 "Padding legacy\n"
                                 "Ready separate\n"
                                 "ConnKey require-v2\n"
                                 "HandshakeTimeout 3\n"
                                 "MaxSessionsPerAddress 2\n"
                                 "MaxKnocksPerAddress 3\n"
                                 "ResumeBuffer 2048\n"
                                 "DetachTimeout 0\n"
                                 "LoginPasswordFile /run/pw\n");
  const ParsedOptions p = collect(conf);
  ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  const ServerOptions& o = p.options;
  EXPECT_EQ(o.serverIndex, 1234);
  EXPECT_EQ(o.users, (std::vector<int64_t>{1, 2, 3, 7}));
  EXPECT_EQ(o.mnemonicFile, "/etc/murl/mnemonic");
  EXPECT_EQ(o.knockListen, "0.0.0.0:2020");
  EXPECT_TRUE(o.noKnock);
  EXPECT_FALSE(o.offerControl);
  EXPECT_TRUE(o.offeredFeatures.empty());
  EXPECT_EQ(o.command, "echo a#b c");
  EXPECT_EQ(o.passEnv, (std::vector<std::string>{"EDITOR", "TZ"}));
  EXPECT_EQ(o.padding, PaddingPolicy::Legacy);
  EXPECT_TRUE(o.readySeparate);
  EXPECT_EQ(o.connKey, ConnKeyPolicy::RequireV2);
  EXPECT_EQ(o.handshakeTimeout, std::chrono::seconds(3));
  EXPECT_EQ(o.maxSessionsPerAddress, 2);
  EXPECT_EQ(o.maxKnocksPerAddress, 3);
  EXPECT_EQ(o.resumeBuffer, 2048);
  EXPECT_EQ(o.detachTimeout, std::chrono::seconds(0));
  EXPECT_EQ(o.loginPasswordFile, "/run/pw");
  EXPECT_EQ(p.origins.at("mnemonic-file"), conf + ":6");
}

TEST_F(ConfigTest, CommandLineOverridesTheFile) {
  const std::string conf = write("c.conf",
                                 "ServerIndex 1000\nUsers 1\nKnockWindow 5\nMaxSessions 3\n"
                                 "PassEnv A,B\nNoKnock no\nCtrl yes\nSecretFile /s\n");
  const ParsedOptions p = collect(conf, {"--knock-window=7", "--pass-env=C", "--pass-env=D",
                                         "--no-knock", "--no-ctrl", "--secret-file=/t"});
  ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  EXPECT_EQ(p.options.knockWindow, std::chrono::seconds(7));
  EXPECT_EQ(p.options.maxSessions, 3);
  EXPECT_EQ(p.options.passEnv, (std::vector<std::string>{"C", "D"}));
  EXPECT_TRUE(p.options.noKnock);
  EXPECT_FALSE(p.options.offerControl);
  EXPECT_EQ(p.options.secretFile, "/t");
  EXPECT_EQ(p.origins.count("secret-file"), 0u);  // from the command line now
  EXPECT_EQ(p.origins.count("knock-window"), 0u);
  EXPECT_EQ(p.origins.at("max-sessions"), conf + ":4");

  // A bad value in the file is a problem even when the command line sets it.
  const ParsedOptions bad =
      collect(write("b.conf", "ServerIndex 1000\nUsers 1\nKnockWindow 0\n"), {"--knock-window=7"});
  EXPECT_EQ(bad.problems.size(), 1u);
}

TEST_F(ConfigTest, AccountMappingAndLoginSettings) {
  const std::string base = "ServerIndex 1000\nUsers 1\n";
  using Mappings = std::vector<std::tuple<int64_t, int64_t, std::string, int>>;
  const struct {
    std::string text;   // after the two lines of `base`
    Mappings accounts;  // first, last, account, line
    std::optional<bool> usePam;
    bool permitRootLogin;
  } good[] = {
      {"User 1 alice\n", {{1, 1, "alice", 3}}, std::nullopt, false},
      {"user 2-5\t bob_2\nUSER 7 alice\nUser 1-999 svc.murl-x$\n",
       {{2, 5, "bob_2", 3}, {7, 7, "alice", 4}, {1, 999, "svc.murl-x$", 5}},
       std::nullopt,
       false},
      // A repeated index is left to --check-config; the first line wins.
      {"User 3 alice\nUser 3 bob\n", {{3, 3, "alice", 3}, {3, 3, "bob", 4}}, std::nullopt, false},
      {"User 999-999 " + std::string(32, 'a') + "\n",
       {{999, 999, std::string(32, 'a'), 3}},
       std::nullopt,
       false},
      {"User 4 _x\nUsePAM no\nPermitRootLogin yes\n", {{4, 4, "_x", 3}}, false, true},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const std::string conf = write("c.conf", base + c.text);
    const ParsedOptions p = collect(conf);
    ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
    Mappings got;
    for (const AccountMapping& m : p.options.accounts) {
      ASSERT_EQ(m.origin.rfind(conf + ":", 0), 0u) << m.origin;
      got.emplace_back(m.first, m.last, m.account, std::stoi(m.origin.substr(conf.size() + 1)));
    }
    EXPECT_EQ(got, c.accounts);
    EXPECT_EQ(p.options.usePam, c.usePam);
    EXPECT_EQ(p.options.permitRootLogin, c.permitRootLogin);
  }
  const ParsedOptions first = collect(write("c.conf", base + "User 3 alice\nUser 2-4 bob\n"));
  ASSERT_NE(accountFor(first.options, 3), nullptr);
  EXPECT_EQ(accountFor(first.options, 3)->account, "alice");
  EXPECT_EQ(accountFor(first.options, 4)->account, "bob");
  EXPECT_EQ(accountFor(first.options, 5), nullptr);

  const struct {
    std::string text;
    std::string problem;
  } bad[] = {
      {"User 0 alice\n", ":4: invalid user index or range \"0\" for User"},
      {"User 1000 alice\n", ":4: invalid user index or range \"1000\" for User"},
      {"User 5-3 alice\n", ":4: invalid user index or range \"5-3\" for User"},
      {"User 1,2 alice\n", ":4: invalid user index or range \"1,2\" for User"},
      {"User -3 alice\n", ":4: invalid user index or range \"-3\" for User"},
      {"User 2- alice\n", ":4: invalid user index or range \"2-\" for User"},
      {"User alice\n", ":4: User takes an index or a range FIRST-LAST, then an account"},
      {"User 1:alice\n", ":4: User takes an index or a range"},
      {"User 1\n", ":4: User takes an index or a range"},
      {"User\n", ":4: missing value for User"},
      {"User 1 Alice\n", ":4: invalid account name \"Alice\" for User"},
      {"User 1 9lives\n", ":4: invalid account name \"9lives\" for User"},
      {"User 1 -x\n", ":4: invalid account name \"-x\" for User"},
      {"User 1 a$b\n", ":4: invalid account name \"a$b\" for User"},
      {"User 1 $\n", ":4: invalid account name \"$\" for User"},
      {"User 1 alice bob\n", ":4: invalid account name \"alice bob\" for User"},
      {"User 1 " + std::string(33, 'a') + "\n", ":4: invalid account name"},
      {"UsePAM true\n", ":4: UsePAM takes yes or no"},
      {"UsePAM yes\nusepam no\n", ":5: keyword UsePAM given twice"},
      {"PermitRootLogin Yes\n", ":4: PermitRootLogin takes yes or no"},
      {"PermitRootLogin\n", ":4: missing value for PermitRootLogin"},
  };
  for (const auto& c : bad) {
    const std::string conf = write("c.conf", base + "User 9 ok\n" + c.text);
    const ParsedOptions p = collect(conf);
    ASSERT_EQ(p.problems.size(), 1u) << c.text << "\n" << ::testing::PrintToString(messages(p));
    EXPECT_EQ(p.problems[0].message().rfind(conf + c.problem, 0), 0u)
        << p.problems[0].message() << "\nexpected " << conf + c.problem;
  }

  // The command line: its --user options replace the file's User lines.
  const std::string conf =
      write("c.conf", base + "User 1 alice\nUser 2 bob\nUsePAM yes\nPermitRootLogin yes\n");
  ParsedOptions p = collect(
      conf, {"--user=3-4:carol", "--user=1:dave", "--use-pam=no", "--permit-root-login=no"});
  ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  ASSERT_EQ(p.options.accounts.size(), 2u);
  EXPECT_EQ(p.options.accounts[0].account, "carol");
  EXPECT_EQ(p.options.accounts[0].first, 3);
  EXPECT_EQ(p.options.accounts[0].last, 4);
  EXPECT_EQ(p.options.accounts[0].origin, "");
  EXPECT_EQ(mappingOrigin(p.options.accounts[0]), "--user=3-4:carol");
  EXPECT_EQ(p.options.accounts[1].account, "dave");
  EXPECT_EQ(p.options.usePam, std::optional<bool>(false));
  EXPECT_FALSE(p.options.permitRootLogin);
  // Without --user the file's lines stay.
  p = collect(conf, {"--use-pam=no"});
  ASSERT_EQ(p.options.accounts.size(), 2u);
  EXPECT_EQ(mappingOrigin(p.options.accounts[1]), conf + ":4");
  EXPECT_EQ(p.options.usePam, std::optional<bool>(false));
  EXPECT_TRUE(p.options.permitRootLogin);

  const struct {
    std::string arg;
    std::string problem;
  } badArgs[] = {
      {"--user=1 alice", "--user takes INDEX:ACCOUNT or FIRST-LAST:ACCOUNT"},
      {"--user=1", "--user takes INDEX:ACCOUNT"},
      {"--user=0:alice", "invalid user index or range \"0\" for --user"},
      {"--user=2-1:alice", "invalid user index or range \"2-1\" for --user"},
      {"--user=1:", "invalid account name \"\" for --user"},
      {"--user=1:al:ice", "invalid account name \"al:ice\" for --user"},
      {"--user=1:ALICE", "invalid account name \"ALICE\" for --user"},
      {"--use-pam=on", "--use-pam takes yes or no"},
      {"--use-pam", "option --use-pam needs a value"},
      {"--permit-root-login=1", "--permit-root-login takes yes or no"},
  };
  for (const auto& c : badArgs) {
    const std::vector<std::string_view> args = {"--server-idx=1000", "--users=1", c.arg};
    auto o = parseServerOptions(args, dir_ + "/no-default.conf");
    ASSERT_FALSE(o.ok()) << c.arg;
    EXPECT_EQ(o.error().message().rfind(c.problem, 0), 0u) << o.error().message();
  }
}

// PrivsepUser names an account as User lines do; StopSessions is a switch
// like the others, and the command line wins over both.
TEST_F(ConfigTest, PrivilegeSeparationSettings) {
  const std::string base = "ServerIndex 1000\nUsers 1\n";
  const struct {
    std::string text;  // after the two lines of `base`
    std::string privsepUser;
    bool stopSessions;
    bool privsepUserFromFile;
  } good[] = {
      {"", "_murl", false, false},
      {"PrivsepUser murl-priv\n", "murl-priv", false, true},
      {"privsepuser _x.1\nSTOPSESSIONS yes\n", "_x.1", true, true},
      {"StopSessions no\n", "_murl", false, false},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const std::string conf = write("c.conf", base + c.text);
    const ParsedOptions p = collect(conf);
    ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
    EXPECT_EQ(p.options.privsepUser, c.privsepUser);
    EXPECT_EQ(p.options.stopSessions, c.stopSessions);
    EXPECT_EQ(p.origins.count("privsep-user"), c.privsepUserFromFile ? 1u : 0u);
  }
  EXPECT_EQ(collect(write("c.conf", base + "PrivsepUser murl-priv\n")).origins.at("privsep-user"),
            dir_ + "/c.conf:3");

  const struct {
    std::string text;
    std::string problem;
  } bad[] = {
      {"PrivsepUser\n", ":3: missing value for PrivsepUser"},
      {"PrivsepUser Murl\n", ":3: invalid account name \"Murl\" for PrivsepUser"},
      {"PrivsepUser a b\n", ":3: invalid account name \"a b\" for PrivsepUser"},
      {"PrivsepUser -x\n", ":3: invalid account name \"-x\" for PrivsepUser"},
      {"PrivsepUser a\nPrivsepUser b\n", ":4: keyword PrivsepUser given twice"},
      {"StopSessions true\n", ":3: StopSessions takes yes or no"},
      {"StopSessions\n", ":3: missing value for StopSessions"},
  };
  for (const auto& c : bad) {
    const std::string conf = write("c.conf", base + c.text);
    const ParsedOptions p = collect(conf);
    ASSERT_EQ(p.problems.size(), 1u) << c.text << "\n" << ::testing::PrintToString(messages(p));
    EXPECT_EQ(p.problems[0].message().rfind(conf + c.problem, 0), 0u)
        << p.problems[0].message() << "\nexpected " << conf + c.problem;
  }

  const std::string conf = write("c.conf", base + "PrivsepUser murl-priv\nStopSessions no\n");
  const ParsedOptions p = collect(conf, {"--privsep-user=other", "--stop-sessions"});
  ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  EXPECT_EQ(p.options.privsepUser, "other");
  EXPECT_TRUE(p.options.stopSessions);
  EXPECT_EQ(p.origins.count("privsep-user"), 0u);
}

TEST_F(ConfigTest, DefaultFileIsReadWithoutConfigOrServerIndex) {
  const std::string def = write("default.conf", "ServerIndex 1001\nUsers 2\n");
  const std::string missing = dir_ + "/missing.conf";
  const auto run = [](std::vector<std::string_view> args, const std::string& defaultFile) {
    return collectServerOptions(args, defaultFile);
  };

  ParsedOptions p = run({"--users=5"}, def);
  ASSERT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  EXPECT_EQ(p.options.serverIndex, 1001);
  EXPECT_EQ(p.options.users, (std::vector<int64_t>{5}));
  EXPECT_EQ(p.options.configFile, def);

  // No default file: the error says which file was looked for, and nothing else.
  p = run({}, missing);
  ASSERT_EQ(p.problems.size(), 1u) << ::testing::PrintToString(messages(p));
  EXPECT_NE(p.problems[0].message().find("default configuration file"), std::string::npos);
  EXPECT_NE(p.problems[0].message().find("cannot open " + missing), std::string::npos);

  // A server index on the command line, or a file named, leaves the default alone.
  p = run({"--server-idx=1000", "--users=1"}, missing);
  EXPECT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  EXPECT_TRUE(p.options.configFile.empty());
  const std::string other = write("other.conf", "ServerIndex 1002\nUsers 1\n");
  const std::string arg = "--config=" + other;
  p = run({arg}, def);
  EXPECT_TRUE(p.problems.empty()) << ::testing::PrintToString(messages(p));
  EXPECT_EQ(p.options.serverIndex, 1002);

  // --help reads no file at all.
  p = run({"--help"}, missing);
  EXPECT_TRUE(p.problems.empty());
  EXPECT_TRUE(p.options.help);
}

TEST_F(ConfigTest, RefusesOversizedAndNonRegularFiles) {
  const std::string settings = "ServerIndex 1000\nUsers 1\n";
  std::string full = settings + std::string(kMaxConfigFileSize - settings.size() - 1, '#') + "\n";
  ASSERT_EQ(full.size(), kMaxConfigFileSize);
  EXPECT_TRUE(collect(write("full.conf", full)).problems.empty());

  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {write("big.conf", full + "\n"), "larger than 1048576 bytes"},
      {dir_, "is not a regular file"},
      {dir_ + "/none.conf", "cannot open"},
  };
  for (const auto& c : cases) {
    const ParsedOptions p = collect(c.path, {"--server-idx=1000", "--users=1"});
    ASSERT_EQ(p.problems.size(), 1u) << c.path;
    EXPECT_NE(p.problems[0].message().find(c.problem), std::string::npos)
        << p.problems[0].message();
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every keyword is in the manual page and in the shipped example, and each
// default the example shows is a valid value.
TEST_F(ConfigTest, ManualPageAndExampleListEveryKeyword) {
  std::set<std::string> table;
  for (const std::string_view k : configKeywords()) table.emplace(k);

  const std::string page = readText(std::string(MURL_SOURCE_DIR) + "/man/murl-server.conf.5");
  const std::string keywords = page.substr(page.find(".SH KEYWORDS"));
  std::set<std::string> documented;
  const std::regex entry(R"(\n\.TP\n\.B[IR] ([A-Za-z]+))");
  for (std::sregex_iterator it(keywords.begin(), keywords.end(), entry), end; it != end; ++it) {
    documented.insert((*it)[1]);
  }
  EXPECT_EQ(documented, table);

  std::set<std::string> shown;
  std::istringstream example(readText(std::string(MURL_SOURCE_DIR) + "/data/murl-server.conf"));
  const std::regex setting(R"(#([A-Z][A-Za-z]+) (.+))");
  std::smatch m;
  for (std::string line; std::getline(example, line);) {
    if (!std::regex_match(line, m, setting)) continue;
    shown.insert(m[1]);
    if (m[1] == "ServerIndex" || m[1] == "Users") continue;
    const ParsedOptions p =
        collect(write("c.conf", "ServerIndex 1000\nUsers 1\n" + line.substr(1)));
    EXPECT_TRUE(p.problems.empty()) << line << ": " << ::testing::PrintToString(messages(p));
  }
  EXPECT_EQ(shown, table);
}

// The environment is the process's: each case sets what it needs.
class LoginPasswordTest : public ConfigTest {
 protected:
  void TearDown() override {
    ::unsetenv("MURL_LOGIN_PASSWORD");
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ConfigTest::TearDown();
  }
};

TEST_F(LoginPasswordTest, ComesFromTheFileWithoutItsFinalLineFeed) {
  ServerOptions o;
  o.loginPasswordFile = write("pw", "pass word \n");
  ::setenv("MURL_LOGIN_PASSWORD", "from-env", 1);
  auto pw = takeLoginPassword(o);
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(pw->view(), "pass word ");
  // The environment's copy is gone even though the file won.
  EXPECT_EQ(::getenv("MURL_LOGIN_PASSWORD"), nullptr);

  o.loginPasswordFile = write("pw2", "two\n\n");
  pw = takeLoginPassword(o);
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(pw->view(), "two\n");
}

TEST_F(LoginPasswordTest, FilesOthersMayReadOrEmptyFilesAreRefused) {
  ServerOptions o;
  for (const mode_t mode : {0644, 0640, 0602}) {
    o.loginPasswordFile = write("pw", "secret-pw\n", mode);
    auto pw = takeLoginPassword(o);
    ASSERT_FALSE(pw.ok()) << std::oct << mode;
    EXPECT_NE(pw.error().message().find(o.loginPasswordFile), std::string::npos);
    EXPECT_NE(pw.error().message().find("too open"), std::string::npos);
    EXPECT_EQ(pw.error().message().find("secret-pw"), std::string::npos);
  }
  o.loginPasswordFile = write("pw", "\n");
  EXPECT_FALSE(takeLoginPassword(o).ok());
}

TEST_F(LoginPasswordTest, DefaultsToTheCredentialsDirectoryThenTheEnvironment) {
  ServerOptions o;
  write("login-password", "from-credentials\n");
  ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
  ::setenv("MURL_LOGIN_PASSWORD", "from-env", 1);
  EXPECT_EQ(loginPasswordPath(o), dir_ + "/login-password");
  auto pw = takeLoginPassword(o);
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(pw->view(), "from-credentials");

  ::unsetenv("CREDENTIALS_DIRECTORY");
  ::setenv("MURL_LOGIN_PASSWORD", "from-env", 1);
  EXPECT_EQ(loginPasswordPath(o), "");
  pw = takeLoginPassword(o);
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(pw->view(), "from-env");
  EXPECT_FALSE(takeLoginPassword(o).ok());  // taken: no longer in the environment
}

// murl-server --check-config as a process: its output and exit status.
class CheckConfigTest : public ConfigTest {
 protected:
  // Exit status and everything printed, with no password in the environment
  // and nothing to type on standard input. `extra` goes on the command line;
  // by default it names an account every system has as the privilege
  // separation account, since the test machine need not have the package's.
  std::pair<int, std::string> check(const std::string& conf,
                                    const std::string& extra = "--privsep-user=nobody") {
    const std::string cmd =
        "env -u MURL_LOGIN_PASSWORD -u CREDENTIALS_DIRECTORY " + std::string(MURL_BIN_DIR) +
        "/murl-server --check-config --config=" + conf + " " + extra + " </dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {-1, ""};
    std::string out;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int status = ::pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
};

TEST_F(CheckConfigTest, GoodConfigurationIsOk) {
  // A master secret file: checked, never derived from.
  const std::string secret = write("secret", "a master secret\n");
  const std::string pw = write("pw", "login\n");
  const std::string conf = write("c.conf", "ServerIndex 1000\nUsers 1-3\nSecretFile " + secret +
                                               "\nLoginPasswordFile " + pw + "\n");
  const auto [status, out] = check(conf);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "configuration OK\n");
}

TEST_F(CheckConfigTest, EveryProblemIsNamed) {
  const std::string mnemonic = write("mnemonic", "words\n", 0644);
  const std::string conf =
      write("c.conf", "ServerIndex 1000\nUsers 1\nFoo bar\nMnemonicFile " + mnemonic +
                          "\nLoginPasswordFile " + dir_ + "/none\n");
  const auto [status, out] = check(conf);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find(conf + ":3: unknown keyword \"Foo\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find(conf + ":4: permissions 0644 of " + mnemonic + " are too open"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(conf + ":5: cannot open " + dir_ + "/none"), std::string::npos) << out;
  EXPECT_EQ(out.find("configuration OK"), std::string::npos) << out;
  EXPECT_EQ(out.find("words"), std::string::npos) << out;
}

// A server running as root switches its sandboxed children to the privilege
// separation account: the check names one that does not exist or is root,
// by the line that gave it, or plainly when it comes from the command line
// or the default.
TEST_F(CheckConfigTest, PrivilegeSeparationAccountMustExistAsRoot) {
  MURL_SKIP_UNLESS_ROOT("only a server running as root switches accounts");
  const std::string pw = write("pw", "login\n");
  const std::string base = "ServerIndex 1000\nUsers 1\nLoginPasswordFile " + pw + "\n";
  const struct {
    std::string text;     // after the three lines of `base`
    std::string extra;    // on the command line
    std::string problem;  // empty: "configuration OK"
  } cases[] = {
      {"PrivsepUser nobody\n", "", ""},
      {"", "--privsep-user=nobody", ""},
      {"PrivsepUser no-such-account-x\n", "--privsep-user=nobody", ""},
      {"PrivsepUser no-such-account-x\n", "",
       "CONF:4: privilege separation account \"no-such-account-x\" does not exist"},
      {"", "--privsep-user=no-such-account-x",
       "privilege separation account \"no-such-account-x\" does not exist"},
      {"PrivsepUser root\n", "",
       "CONF:4: privilege separation account \"root\" has uid 0: it must be an unprivileged "
       "account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + c.extra);
    const std::string conf = write("c.conf", base + c.text);
    const auto [status, out] = check(conf, c.extra);
    if (c.problem.empty()) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "configuration OK\n");
      continue;
    }
    std::string expected = c.problem;
    if (expected.starts_with("CONF")) expected.replace(0, 4, conf);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out, expected + "\n");
  }

  // Without a setting the package's account is the one checked.
  if (::getpwnam("_murl") == nullptr) {
    const auto [status, out] = check(write("c.conf", base), "");
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out, "privilege separation account \"_murl\" does not exist\n");
  }
}

// The account mappings against the password database and the enrolment
// files. The server's own account can always be mapped (with
// PermitRootLogin yes when that is root); the cases that depend on whether
// the server runs as root say what is expected either way.
TEST_F(CheckConfigTest, AccountMappingProblemsAreNamed) {
  const bool root = ::geteuid() == 0;
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string own = self->pw_name;
  const std::string enrolled = dir_ + "/enrolled";
  ASSERT_EQ(::mkdir(enrolled.c_str(), 0700), 0);
  write("enrolled/user001.json", testing::enrolmentText(testing::testUser(1)));
  write("enrolled/user002.json", testing::enrolmentText(testing::testUser(2)));
  const auto unmapped = [&](int user) {
    return format(
        "warning: enrolment file %s/user%03d.json: user %d has no account mapping: not served",
        enrolled.c_str(), user, user);
  };
  const std::string notOwn =
      "the server does not run as root, so its sessions run as its own user \"" + own +
      "\", not as ";

  const struct {
    std::string name;
    std::string users;  // the User lines, from line 4 on
    bool permitRoot;    // "PermitRootLogin yes" after them when the server is root
    mode_t passwordMode;
    std::vector<std::string> asRoot;  // ":LINE: ..." for a line of the file
    std::vector<std::string> notRoot;
  } cases[] = {
      {"every enrolled user mapped",
       "User 1 " + own + "\nUser 2 " + own + "\n",
       true,
       0600,
       {},
       {}},
      {"an index mapped twice",
       "User 1-2 " + own + "\nUser 2 " + own + "\n",
       true,
       0600,
       {":5: user 2 is already mapped by CONF:4, which is the one used"},
       {":5: user 2 is already mapped by CONF:4, which is the one used"}},
      {"an unknown account",
       "User 1 " + own + "\nUser 2 no-such-account-x\n",
       true,
       0600,
       {":5: unknown account \"no-such-account-x\""},
       {":5: unknown account \"no-such-account-x\""}},
      {"uid 0 without PermitRootLogin",
       "User 1-2 root\n",
       false,
       0600,
       {":4: account \"root\" has uid 0: mapping a user to it takes PermitRootLogin yes"},
       {":4: account \"root\" has uid 0: mapping a user to it takes PermitRootLogin yes",
        ":4: " + notOwn + "\"root\""}},
      {"a mapped index without enrolment",
       "User 1-2 " + own + "\nUser 3 " + own + "\n",
       true,
       0600,
       {"warning: :5: user 3 is mapped but has no enrolment in " + enrolled},
       {"warning: :5: user 3 is mapped but has no enrolment in " + enrolled}},
      {"a mapped range without any enrolment",
       "User 1-2 " + own + "\nUser 5-9 " + own + "\n",
       true,
       0600,
       {"warning: :5: users 5-9 are mapped but none has an enrolment in " + enrolled},
       {"warning: :5: users 5-9 are mapped but none has an enrolment in " + enrolled}},
      {"an enrolment without mapping",
       "User 1 " + own + "\n",
       true,
       0600,
       {unmapped(2)},
       {unmapped(2)}},
      {"no User lines",
       "",
       true,
       0600,
       {unmapped(1), unmapped(2),
        "no user to serve: no user index has an account mapping (User lines, --user)"},
       {}},
      {"another account than the server's, one a login refuses",
       "User 1 " + own + "\nUser 2 daemon\n",
       true,
       0600,
       {"warning: :5: a login as \"daemon\" is refused: login shell /usr/sbin/nologin is not "
        "listed in /etc/shells"},
       {":5: " + notOwn + "\"daemon\""}},
      {"a login password file others may read",
       "User 1-2 " + own + "\n",
       true,
       0640,
       {":3: permissions 0640 of PW are too open"},
       {":3: permissions 0640 of PW are too open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pw = write("pw", "login\n", c.passwordMode);
    const std::string conf =
        write("c.conf", "ServerIndex 1000\nEnrolmentDir " + enrolled + "\nLoginPasswordFile " + pw +
                            "\n" + c.users + (root && c.permitRoot ? "PermitRootLogin yes\n" : ""));
    const auto [status, out] = check(conf);
    const std::vector<std::string>& expected = root ? c.asRoot : c.notRoot;
    if (expected.empty()) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "configuration OK\n");
      continue;
    }
    // Warnings alone leave the configuration usable: the server serves
    // everyone else.
    const bool warningsOnly = std::all_of(expected.begin(), expected.end(), [](const auto& line) {
      return line.starts_with("warning: ");
    });
    EXPECT_EQ(status, warningsOnly ? 0 : 1) << out;
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')),
              expected.size() + (warningsOnly ? 1 : 0))
        << out;
    EXPECT_EQ(out.find("configuration OK") != std::string::npos, warningsOnly) << out;
    const std::pair<std::string, std::string> names[] = {{"CONF", conf}, {"PW", pw}};
    for (std::string line : expected) {
      if (line.starts_with(":")) line = conf + line;
      if (line.starts_with("warning: :")) line.insert(9, conf);
      for (const auto& [name, path] : names) {
        if (const size_t at = line.find(name); at != std::string::npos) {
          line.replace(at, name.size(), path);
        }
      }
      EXPECT_NE(out.find(line), std::string::npos) << "expected " << line << "\nin\n" << out;
    }
  }
}

// One user's refused enrolment file does not stop the service: the check
// names it as a warning, in the words the server logs it with, and the
// server serves everyone else.
TEST_F(CheckConfigTest, ARefusedEnrolmentFileIsAWarningInTheServersWords) {
  const bool root = ::geteuid() == 0;
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string enrolled = dir_ + "/enrolled";
  ASSERT_EQ(::mkdir(enrolled.c_str(), 0700), 0);
  write("enrolled/user001.json", testing::enrolmentText(testing::testUser(1)));
  const std::string open =
      write("enrolled/user002.json", testing::enrolmentText(testing::testUser(2)), 0644);
  const std::string broken = write("enrolled/user003.json", "not JSON\n");
  const std::string pw = write("pw", "login\n");
  const std::string conf = write(
      "c.conf", "ServerIndex 1000\nEnrolmentDir " + enrolled + "\nLoginPasswordFile " + pw +
                    "\nUser 1-3 " + self->pw_name + "\nKnockListen 127.0.0.1:0\nShellListen " +
                    "127.0.0.1:0\n" + (root ? "PermitRootLogin yes\n" : ""));
  const std::string refusedOpen = "enrolment file " + open +
                                  " refused: permissions 0644 are too open: the file must be "
                                  "mode 0600";
  const std::string refusedBroken = "enrolment file " + broken + " refused: ";

  const auto [status, out] = check(conf);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("warning: " + refusedOpen + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("warning: " + refusedBroken), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("configuration OK\n")) << out;

  testing::SpawnOptions spawn;
  spawn.mapUsersWhenRoot = false;  // the file's User line is the mapping
  auto server = testing::ServerProcess::startWith({"--config=" + conf}, spawn);
  ASSERT_NE(server, nullptr);
  const std::string log = server->log();
  EXPECT_NE(log.find(refusedOpen), std::string::npos) << log;
  // The same reason, word for word, in the check and in the log.
  const size_t at = out.find(refusedBroken);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find(out.substr(at, out.find('\n', at) - at)), std::string::npos) << log;
  EXPECT_NE(log.find("serving 1 enrolled users"), std::string::npos) << log;
}

// The configuration file and the enrolment directory decide which
// credentials and accounts are used: nobody but root or the server's user
// may have written them. The check and the server refuse alike.
TEST_F(CheckConfigTest, ConfigFileAndEnrolmentDirectoryBelongToTheServer) {
  const std::string enrolled = dir_ + "/enrolled";
  ASSERT_EQ(::mkdir(enrolled.c_str(), 0700), 0);
  write("enrolled/user001.json", testing::enrolmentText(testing::testUser(1)));
  const std::string pw = write("pw", "login\n");
  const std::string text =
      "ServerIndex 1000\nEnrolmentDir " + enrolled + "\nLoginPasswordFile " + pw + "\nUsers 1\n";
  {
    const std::string conf = write("c.conf", text, 0664);
    const auto [status, out] = check(conf);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(conf + " is writable by group or others (mode 0664): chmod go-w " + conf),
              std::string::npos)
        << out;
  }
  const std::string conf = write("c.conf", text, 0644);
  {
    ASSERT_EQ(::chmod(enrolled.c_str(), 0770), 0);
    const auto [status, out] = check(conf);
    EXPECT_EQ(status, 1) << out;
    const std::string refusal = "enrolment directory " + enrolled +
                                " is writable by group or others (mode 0770): make it mode 0700";
    EXPECT_NE(out.find(refusal), std::string::npos) << out;
    auto server = testing::ServerProcess::spawn({"--config=" + conf}, true);
    ASSERT_NE(server, nullptr);
    const auto exit = server->waitExit(std::chrono::seconds(20));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 1) << server->log();
    EXPECT_NE(server->log().find(refusal), std::string::npos) << server->log();
    ASSERT_EQ(::chmod(enrolled.c_str(), 0700), 0);
  }
  if (::geteuid() == 0) {
    // Only root can give them away.
    ASSERT_EQ(::chown(enrolled.c_str(), 65534, 65534), 0);
    auto [status, out] = check(conf);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("enrolment directory " + enrolled + " is owned by uid 65534"),
              std::string::npos)
        << out;
    ASSERT_EQ(::chown(enrolled.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(conf.c_str(), 65534, 65534), 0);
    std::tie(status, out) = check(conf);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(conf + " is owned by uid 65534: it must belong to root"), std::string::npos)
        << out;
  }
}

TEST_F(CheckConfigTest, KnockAndShellOnOneAddressIsAProblem) {
  const std::string secret = write("secret", "a master secret\n");
  const std::string pw = write("pw", "login\n");
  const std::string base =
      "ServerIndex 1000\nUsers 1\nSecretFile " + secret + "\nLoginPasswordFile " + pw + "\n";
  const struct {
    std::string text;
    bool problem;
  } cases[] = {
      {"KnockListen 127.0.0.1:2300\nShellListen 127.0.0.1:2300\n", true},
      {"KnockListen 127.0.0.1:2300\nShellListen 127.0.0.1:2301\n", false},
      {"KnockListen 127.0.0.1:0\nShellListen 127.0.0.1:0\n", false},  // two free ports
      {"KnockListen 127.0.0.1:2300\nShellListen 127.0.0.1:2300\nNoKnock yes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string conf = write("c.conf", base + c.text);
    const auto [status, out] = check(conf);
    if (!c.problem) {
      EXPECT_EQ(status, 0) << out;
      continue;
    }
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out, conf +
                       ":6: KnockListen and ShellListen are both 127.0.0.1:2300: the knock server "
                       "and the shell server need an address each\n");
  }
}

// Without any login password the check says where it looked and how to
// name the file.
TEST_F(CheckConfigTest, MissingLoginPasswordSaysWhereItLookedAndWhatToSet) {
  const std::string secret = write("secret", "a master secret\n");
  const std::string conf =
      write("c.conf", "ServerIndex 1000\nUsers 1\nSecretFile " + secret + "\n");
  const auto [status, out] = check(conf);
  EXPECT_EQ(status, 1) << out;
  for (const std::string& said :
       {std::string("no login password: LoginPasswordFile is not set"),
        std::string("CREDENTIALS_DIRECTORY is not set (systemd sets it for "
                    "LoadCredential=login-password:FILE)"),
        std::string("MURL_LOGIN_PASSWORD is not in the environment"),
        "name it with \"LoginPasswordFile FILE\" in " + conf +
            " (or --login-password-file=FILE)"}) {
    EXPECT_NE(out.find(said), std::string::npos) << said << "\nin\n" << out;
  }
}

// SIGHUP reads the settings again: the connection limits change at once, a
// broken file is logged and the running settings stay.
TEST_F(ConfigTest, HangUpReloadsTheLimitsAndKeepsThemOnABrokenFile) {
  using testing::ServerProcess;
  constexpr auto kIo = std::chrono::seconds(20);
  const std::string conf = write("c.conf", "MaxSessionsPerAddress 3\n");
  auto server = ServerProcess::start({"--config=" + conf, "--users=1", "--no-knock"});
  ASSERT_NE(server, nullptr);

  write("c.conf", "MaxSessionsPerAddress 1\nMaxSessions 5\n");
  server->signal(SIGHUP);
  ASSERT_TRUE(
      server->waitForLog("configuration reloaded: max-sessions=5 max-sessions-per-address=1", kIo))
      << server->log();

  write("c.conf", "MaxSessionsPerAddress 1\nFoo 2\n");
  server->signal(SIGHUP);
  ASSERT_TRUE(
      server->waitForLog("configuration not reloaded: " + conf + ":2: unknown keyword", kIo))
      << server->log();

  // Still serving, with the reloaded limit of one connection per address.
  auto first = testing::login(server->shellAddr, testing::testUser(1));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->ready) << first->authReply;
  // The second connection from 127.0.0.1 is closed at once.
  std::string modeLine;
  auto second = testing::connectAndReadModeLine(server->shellAddr, &modeLine);
  EXPECT_FALSE(second.ok() && !modeLine.empty()) << modeLine;
  EXPECT_TRUE(server->waitForLog("refused: 1 connections open from this address", kIo))
      << server->log();
}

}  // namespace
}  // namespace murl::server
