// A server that runs as root with "User" lines: each session runs under
// its local account, through PAM, or is refused as a wrong password is.
// The accounts are real, made here with useradd and removed afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "server_harness.h"
#include "support/reference_server.h"
#include "support/root_only.h"
#include "support/test_accounts.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kIo = 20s;

// Throwaway accounts, one of each kind, and the server with "User" lines
// for them.
class AccountLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURL_SKIP_UNLESS_ROOT("needs root: creates accounts");
    accounts_.emplace();
    ASSERT_TRUE(accounts_->locked());
    ASSERT_TRUE(accounts_->ensurePamService());
    normal_ = testsupport::TestAccounts::uniqueName("n");
    nologin_ = testsupport::TestAccounts::uniqueName("x");
    locked_ = testsupport::TestAccounts::uniqueName("l");
    expired_ = testsupport::TestAccounts::uniqueName("e");
    missing_ = testsupport::TestAccounts::uniqueName("none");
    homeless_ = testsupport::TestAccounts::uniqueName("h");
    fresh_ = testsupport::TestAccounts::uniqueName("f");
    ASSERT_TRUE(accounts_->add(normal_, "-s /bin/bash -G audio"));
    ASSERT_TRUE(accounts_->add(nologin_, "-s /usr/sbin/nologin"));
    ASSERT_TRUE(accounts_->add(locked_, "-s /bin/bash"));
    ASSERT_TRUE(testsupport::TestAccounts::run("usermod -L " + locked_));
    ASSERT_TRUE(accounts_->add(expired_, "-s /bin/bash"));
    ASSERT_TRUE(testsupport::TestAccounts::run("chage -E 0 " + expired_));
    ASSERT_TRUE(accounts_->add(homeless_, "-s /bin/sh"));
    fs::remove_all("/home/" + homeless_);
    // As an administrator makes one: no password set ("!").
    ASSERT_TRUE(accounts_->addFresh(fresh_, "-s /bin/bash"));

    conf_ = fs::temp_directory_path() / ("murl-accounts-" + std::to_string(::getpid()) + ".conf");
    std::ofstream conf(conf_);
    conf << "User 1 " << normal_ << "\nUser 2 " << nologin_ << "\nUser 3 " << locked_ << "\nUser 4 "
         << expired_ << "\nUser 5 root\nUser 6 " << missing_ << "\nUser 8 " << homeless_
         << "\nUsePAM yes\nPermitRootLogin no\nUser 9 " << fresh_ << "\n";
    ASSERT_TRUE(conf.good());
  }

  void TearDown() override {
    // The server first: its sessions' processes keep the accounts in use.
    server_.reset();
    accounts_.reset();
    if (!conf_.empty()) fs::remove(conf_);
    if (!limitsFile_.empty()) fs::remove(limitsFile_);
  }

  void startServer() {
    SpawnOptions spawn;
    spawn.env = {"MURL_TEST_MARKER=1"};
    spawn.mapUsersWhenRoot = false;  // the file's User lines are the mapping
    server_ =
        ServerProcess::start({"--users=1-9", "--no-knock", "--config=" + conf_.string()}, spawn);
    ASSERT_NE(server_, nullptr);
  }

  std::optional<testsupport::TestAccounts> accounts_;
  std::string normal_, nologin_, locked_, expired_, missing_, homeless_, fresh_;
  fs::path conf_;
  fs::path limitsFile_;  // a pam_limits rule for the normal account, when one is made
  std::unique_ptr<ServerProcess> server_;
};

// Whether the session stack of the murl-server PAM service, with the files
// and services it includes, runs pam_limits.
bool pamServiceSetsLimits() {
  std::vector<std::string> pending{"murl-server"};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    std::istringstream in(testsupport::readFile("/etc/pam.d/" + name));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string type, control, module;
      fields >> type >> control >> module;
      if (type == "@include") {
        pending.push_back(control);
      } else if (type == "session" || type == "-session") {
        if (control == "include" || control == "substack") {
          pending.push_back(module);
        } else if (line.find("pam_limits.so") != std::string::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

// The "@NAME=value" lines a shell script printed, by name.
std::map<std::string, std::string> markedAnswers(const std::string& out) {
  std::map<std::string, std::string> answers;
  const std::regex line(R"(@([A-Z]+)=([^\r\n]*))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    answers[(*it)[1]] = (*it)[2];
  }
  return answers;
}

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

TEST_F(AccountLoginTest, SessionRunsAsTheMappedAccountWithALoginsWorld) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const passwd* pw = ::getpwnam(normal_.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid);
  const std::string gid = std::to_string(pw->pw_gid);
  const std::string home = pw->pw_dir;

  // PAM's session modules run in the server: whatever limits they set are
  // the shell's, never the server's. Where the service runs pam_limits (the
  // shipped one does), this account gets an open-files limit of its own.
  const std::string serverLimits =
      testsupport::readFile("/proc/" + std::to_string(server_->pid()) + "/limits");
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const bool pamLimits = pamServiceSetsLimits();
  const rlim_t accountFiles = std::min<rlim_t>(files.rlim_max, 777);
  if (pamLimits) {
    limitsFile_ = "/etc/security/limits.d/murl-test-" + std::to_string(::getpid()) + ".conf";
    std::ofstream limits(limitsFile_);
    limits << normal_ << " - nofile " << accountFiles << "\n";
    limits.close();
    ASSERT_TRUE(limits.good()) << limitsFile_;
  }

  auto cs = login(server_->shellAddr, testUser(1));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  ASSERT_EQ(cs->authReply, "Authentication successful!\n") << server_->log();
  ASSERT_TRUE(cs->ready);
  ASSERT_TRUE(server_->waitForLog("accepted (account " + normal_ + ")", kIo)) << server_->log();

  // Each answer is a line "@KEY=value"; the echo of the command shows the
  // "\100" escape instead of the "@", so only the answers match.
  const std::string script =
      "printf '\\100UN=%s\\n' \"$(id -un)\"; "
      "printf '\\100G=%s\\n' \"$(id -G)\"; "
      "printf '\\100GA=%s\\n' \"$(id -G " +
      normal_ +
      ")\"; "
      "printf '\\100ST=%s\\n' \"$(grep -E '^(Uid|Gid|CapEff|CapPrm)' /proc/self/status | "
      "tr -s '\\t' ' ' | tr '\\n' ';')\"; "
      "printf '\\100PWD=%s\\n' \"$(pwd)\"; "
      "printf '\\100TTY=%s\\n' \"$(stat -c '%U %G %a' $(tty))\"; "
      "printf '\\100PS=%s\\n' \"$(ps -o args= -p $$)\"; "
      "printf '\\100ENV=%s\\n' \"$(env | tr '\\n' ';')\"; "
      "printf '\\100NOFILE=%s\\n' \"$(ulimit -n)\"; "
      "printf '\\100END\\n'\n";
  ASSERT_TRUE(cs->send(script).ok());
  auto out = cs->readUntil("@END", kIo);
  ASSERT_TRUE(out.ok()) << out.error().message() << "\n" << server_->log();

  std::map<std::string, std::string> answers = markedAnswers(*out);
  EXPECT_EQ(answers["UN"], normal_);
  EXPECT_EQ(words(answers["G"]), words(answers["GA"]));
  EXPECT_EQ(words(answers["G"]).count("0"), 0u) << answers["G"];
  EXPECT_EQ(words(answers["G"]).size(), 2u) << answers["G"];  // its own group and audio
  EXPECT_EQ(answers["ST"], "Uid: " + uid + " " + uid + " " + uid + " " + uid + ";Gid: " + gid +
                               " " + gid + " " + gid + " " + gid +
                               ";CapPrm: 0000000000000000;CapEff: 0000000000000000;");
  EXPECT_EQ(answers["PWD"], home);
  EXPECT_EQ(answers["TTY"], normal_ + " tty 620");
  EXPECT_TRUE(answers["PS"].starts_with("-bash")) << answers["PS"];
  const std::string env = ";" + answers["ENV"];
  for (const std::string& want : std::vector<std::string>{
           ";HOME=" + home + ";", ";USER=" + normal_ + ";", ";LOGNAME=" + normal_ + ";",
           ";SHELL=/bin/bash;", ";MAIL=/var/mail/" + normal_ + ";"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << " in " << env;
  }
  for (const std::string_view unwanted : {"MURL_TEST_MARKER", "MURL_LOGIN_PASSWORD"}) {
    EXPECT_EQ(env.find(unwanted), std::string::npos) << unwanted << " in " << env;
  }
  // The shell has the account's limit from pam_limits, or else the server's
  // (the test's: it started the server); the server keeps its own either way.
  EXPECT_EQ(answers["NOFILE"], std::to_string(pamLimits ? accountFiles : files.rlim_cur))
      << (pamLimits ? "with" : "without") << " pam_limits in the PAM service ("
      << (accounts_->madePamService() ? "made by the test" : "the system's") << ")\n"
      << server_->log();
  // (Raising its hard limit back takes CAP_SYS_RESOURCE, which a container
  // may withhold even from root: the server then says so in its log.)
  if (server_->log().find("stays lowered") == std::string::npos) {
    EXPECT_EQ(testsupport::readFile("/proc/" + std::to_string(server_->pid()) + "/limits"),
              serverLimits);
  }
}

// A home folder that is gone: the shell starts in / and says why.
TEST_F(AccountLoginTest, MissingHomeIsReportedAndTheShellStartsAtTheRoot) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto cs = login(server_->shellAddr, testUser(8));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  ASSERT_EQ(cs->authReply, "Authentication successful!\n") << server_->log();
  auto said = cs->readUntil(
      "Could not chdir to home directory /home/" + homeless_ + ": No such file or directory", kIo);
  ASSERT_TRUE(said.ok()) << said.error().message();
  ASSERT_TRUE(cs->send("printf '\\100PWD=%s\\n' \"$(pwd)\"\n").ok());
  auto out = cs->readUntil("@PWD=/\r", kIo);
  EXPECT_TRUE(out.ok()) << out.error().message();
}

TEST_F(AccountLoginTest, RefusedLoginsLookLikeAWrongPasswordAndTheLogSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // A mapping to an account that does not exist is told at every load, not
  // only when its user logs in.
  const std::string unknown =
      conf_.string() + ":6: unknown account \"" + missing_ + "\": its users cannot log in";
  EXPECT_TRUE(server_->waitForLog(unknown, kIo)) << server_->log();
  server_->signal(SIGHUP);
  EXPECT_TRUE(server_->waitForLog("configuration reloaded", kIo)) << server_->log();
  const std::string log = server_->log();
  EXPECT_NE(log.find(unknown, log.find(unknown) + 1), std::string::npos) << log;
  const struct {
    int64_t user;
    std::string logLine;
  } cases[] = {
      {2, "login refused for user 2 (account " + nologin_ +
              "): login shell /usr/sbin/nologin is not listed in /etc/shells"},
      {3, "login refused for user 3 (account " + locked_ + "): account is locked"},
      {4, "login refused for user 4 (account " + expired_ + "): account has expired"},
      {5, "login refused for user 5 (account root): uid 0 and PermitRootLogin is not yes"},
      {6, "login refused for user 6 (account " + missing_ + "): no such account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto cs = login(server_->shellAddr, testUser(c.user));
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    EXPECT_EQ(cs->authReply, "Authentication failed\n");
    EXPECT_TRUE(server_->waitForLog(c.logLine, kIo)) << server_->log();
  }
  // An index no User line maps is not served at all: its login fails as an
  // unknown user's does.
  EXPECT_TRUE(server_->waitForLog("user 7 has no account mapping: not served", kIo))
      << server_->log();
  auto unmapped = login(server_->shellAddr, testUser(7));
  EXPECT_TRUE(!unmapped.ok() || unmapped->authReply != "Authentication successful!\n");
  // No shell was started for any of them.
  EXPECT_EQ(server_->log().find("started: mode"), std::string::npos) << server_->log();
}

// An account made with "useradd -m" has no password ("!"): murl never uses
// Unix passwords, so it is not locked and its user logs in.
TEST_F(AccountLoginTest, AccountWithoutAPasswordLogsIn) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_EQ(
      testsupport::TestAccounts::run("getent shadow " + fresh_ + " | grep -q '^" + fresh_ + ":!:'"),
      true)
      << "useradd did not leave \"!\"";
  auto cs = login(server_->shellAddr, testUser(9));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  EXPECT_EQ(cs->authReply, "Authentication successful!\n") << server_->log();
  EXPECT_TRUE(server_->waitForLog("accepted (account " + fresh_ + ")", kIo)) << server_->log();
}

// --check-config names every mapped account a login would refuse, with
// the reason the server logs at that login; the accounts that log in are
// not named.
TEST_F(AccountLoginTest, CheckConfigNamesEachAccountALoginRefuses) {
  const std::string cmd = "env -u CREDENTIALS_DIRECTORY MURL_LOGIN_PASSWORD=pw " +
                          std::string(MURL_BIN_DIR) +
                          "/murl-server --check-config --server-idx=1000 --users=1-9 "
                          "--privsep-user=nobody --config=" +
                          conf_.string() + " </dev/null 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  for (size_t n = 0; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = ::pclose(f);
  // The unknown account and root without PermitRootLogin are settings the
  // server refuses; the others are warnings, since everyone else is served.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  const std::string conf = conf_.string();
  const std::string expected[] = {
      conf + ":5: account \"root\" has uid 0: mapping a user to it takes PermitRootLogin yes",
      conf + ":6: unknown account \"" + missing_ + "\"",
      "warning: " + conf + ":2: a login as \"" + nologin_ +
          "\" is refused: login shell /usr/sbin/nologin is not listed in /etc/shells",
      "warning: " + conf + ":3: a login as \"" + locked_ + "\" is refused: account is locked",
      "warning: " + conf + ":4: a login as \"" + expired_ + "\" is refused: account has expired",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\nin\n" << out;
  }
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), std::size(expected))
      << out;
}

// What PAM sets for a session is the shell's: the groups pam_group adds at
// pam_setcred and the umask pam_umask sets in the session.
TEST_F(AccountLoginTest, ShellKeepsTheGroupsAndUmaskPamSets) {
  if (!fs::exists("/lib/x86_64-linux-gnu/security/pam_group.so") &&
      !fs::exists("/usr/lib/x86_64-linux-gnu/security/pam_group.so") &&
      !fs::exists("/lib/security/pam_group.so")) {
    GTEST_SKIP() << "pam_group is not installed (libpam-modules)";
  }
  if (!accounts_->writePamService("auth optional pam_group.so\n"
                                  "@include common-account\n"
                                  "@include common-session\n"
                                  "session optional pam_umask.so umask=0027\n")) {
    GTEST_SKIP() << "the system has a PAM service murl-server of its own: not replaced";
  }
  const group* floppy = ::getgrnam("floppy");
  if (floppy == nullptr) GTEST_SKIP() << "no group floppy to grant";
  const std::string granted = std::to_string(floppy->gr_gid);
  ASSERT_TRUE(accounts_->addGroupRule("murl-server;*;" + normal_ + ";Al0000-2400;floppy"));
  ASSERT_NO_FATAL_FAILURE(startServer());

  auto cs = login(server_->shellAddr, testUser(1));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  ASSERT_EQ(cs->authReply, "Authentication successful!\n") << server_->log();
  ASSERT_TRUE(cs->send("printf '\\100G=%s\\n' \"$(id -G)\"; printf '\\100U=%s\\n' "
                       "\"$(umask)\"; printf '\\100END\\n'\n")
                  .ok());
  auto out = cs->readUntil("@END", kIo);
  ASSERT_TRUE(out.ok()) << out.error().message() << "\n" << server_->log();
  std::map<std::string, std::string> answers = markedAnswers(*out);
  const std::set<std::string> groups = words(answers["G"]);
  EXPECT_EQ(groups.count(granted), 1u) << answers["G"];
  EXPECT_EQ(groups.count("0"), 0u) << answers["G"];
  // Its own group and audio from the group database, floppy from PAM.
  EXPECT_EQ(groups.size(), 3u) << answers["G"];
  EXPECT_EQ(answers["U"], "0027");
  // PAM's modules ran in the session's monitor: it has its own groups and
  // umask back, the listener's.
  const auto field = [](const std::string& status, const std::string& name) {
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? std::string()
                                   : status.substr(at, status.find('\n', at + 1) - at);
  };
  const std::string own = readProcFile("/proc/" + std::to_string(server_->pid()) + "/status");
  ASSERT_NE(field(own, "Umask"), "");
  const std::vector<pid_t> monitors = server_->children();
  EXPECT_FALSE(monitors.empty());
  for (const pid_t pid : monitors) {
    const std::string status = readProcFile("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) continue;
    EXPECT_EQ(field(status, "Umask"), field(own, "Umask")) << pid;
    EXPECT_EQ(field(status, "Groups"), field(own, "Groups")) << pid;
  }
}

}  // namespace
}  // namespace murl::server::testing
