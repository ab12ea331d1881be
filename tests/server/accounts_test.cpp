// The checks of a login under a local account and the world its shell
// starts in, without root: the account files are stand-ins written here.
#include "accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace murl::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShells =
    "# /etc/shells: valid login shells\n/bin/sh\n  /bin/bash  \n/usr/bin/zsh\r\n\n#/bin/csh\n";

TEST(Accounts, ShellMustBeAListedLine) {
  const struct {
    std::string_view shell;
    bool listed;
  } cases[] = {
      {"/bin/sh", true},      {"/bin/bash", true},
      {"/usr/bin/zsh", true}, {"/usr/sbin/nologin", false},
      {"/bin/csh", false},    {"/bin/ba", false},
      {"bash", false},        {"", false},
      {"/bin/bash ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shellListed(c.shell, kShells), c.listed) << c.shell;
}

TEST(Accounts, ShadowEntryLocksOrExpires) {
  constexpr long kToday = 20000;
  const struct {
    ShadowState shadow;
    std::string_view refusal;  // empty: admitted
  } cases[] = {
      {{"$y$j9T$abc", -1}, ""},
      {{"*", -1}, ""},  // no password, but not locked: other ways in stay open
      {{"", -1}, ""},
      {{"!$y$j9T$abc", -1}, "account is locked"},
      {{"!", -1}, ""},                    // useradd's "no password set": murl does not use it
      {{"!!", -1}, "account is locked"},  // usermod -L of such an account
      {{"!*", kToday + 10}, "account is locked"},
      {{"!", kToday - 1}, "account has expired"},
      {{"$y$j9T$abc", 0}, "account has expired"},  // chage -E 0
      {{"$y$j9T$abc", kToday - 1}, "account has expired"},
      {{"$y$j9T$abc", kToday}, "account has expired"},
      {{"$y$j9T$abc", kToday + 1}, ""},
  };
  for (const auto& c : cases) {
    const Status s = checkShadow(c.shadow, kToday);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << c.shadow.passwordField << " " << c.shadow.expireDay;
    } else {
      ASSERT_FALSE(s.ok()) << c.shadow.passwordField << " " << c.shadow.expireDay;
      EXPECT_EQ(s.error().message(), c.refusal);
    }
  }
}

class AccountCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "murl-accounts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "shells") << kShells;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AccountCheckTest, RootShellAndNologinInThatOrder) {
  const Account alice{"alice", 1001, 1001, "/home/alice", "/bin/bash"};
  const Account root{"root", 0, 0, "/root", "/bin/bash"};
  const Account daemon{"daemon", 1, 1, "/usr/sbin", "/usr/sbin/nologin"};
  const Account rootNologin{"toor", 0, 0, "/root", "/usr/sbin/nologin"};
  const struct {
    Account account;
    bool permitRoot;
    bool nologinFile;
    std::string_view shells;  // "missing": no shells file
    std::string refusal;      // empty: admitted
  } cases[] = {
      {alice, false, false, kShells, ""},
      {root, false, false, kShells, "uid 0 and PermitRootLogin is not yes"},
      {root, true, false, kShells, ""},
      // The nologin file keeps everyone out but root.
      {alice, false, true, kShells, (dir_ / "nologin").string() + " exists"},
      {root, true, true, kShells, ""},
      {daemon, false, false, kShells,
       "login shell /usr/sbin/nologin is not listed in " + (dir_ / "shells").string()},
      // Root's permission comes first: a refused root login says so.
      {rootNologin, false, false, kShells, "uid 0 and PermitRootLogin is not yes"},
      {alice, false, false, "missing",
       "login shell /bin/bash is not listed in " + (dir_ / "shells").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.name + (c.nologinFile ? " with nologin" : ""));
    fs::remove(dir_ / "nologin");
    if (c.nologinFile) std::ofstream(dir_ / "nologin") << "maintenance\n";
    fs::remove(dir_ / "shells");
    if (c.shells != "missing") std::ofstream(dir_ / "shells") << c.shells;
    LoginPolicy policy;
    policy.permitRootLogin = c.permitRoot;
    policy.shellsFile = dir_ / "shells";
    policy.nologinFile = dir_ / "nologin";
    const Status s = checkAccount(c.account, policy);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.refusal);
    }
  }
}

TEST(Accounts, UnknownAccountIsRefused) {
  auto a = lookUpAccount("murl-no-such-account-x");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "no such account");
  auto root = lookUpAccount("root");
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_FALSE(root->shell.empty());
}

TEST(Accounts, LoginShellArgv) {
  const struct {
    std::string shell;
    std::string command;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/bash", "", {"-bash"}},
      {"/usr/bin/zsh", "", {"-zsh"}},
      {"/bin/sh", "tmux new -A", {"sh", "-c", "tmux new -A"}},
      {"/usr/bin/zsh", "echo hi", {"zsh", "-c", "echo hi"}},
  };
  for (const auto& c : cases) {
    const Account a{"alice", 1001, 1001, "/home/alice", c.shell};
    EXPECT_EQ(loginArgv(a, c.command), c.argv) << c.shell << " " << c.command;
  }
}

TEST(Accounts, EnvironmentIsBuiltFromNothing) {
  const Account alice{"alice", 1001, 1001, "/home/alice", "/bin/bash"};
  const Account root{"root", 0, 0, "/root", "/bin/zsh"};
  const struct {
    Account account;
    LoginEnvironmentParts parts;
    std::vector<std::string> env;
  } cases[] = {
      {alice,
       {"xterm-256color", {}, {}},
       {"HOME=/home/alice", "USER=alice", "LOGNAME=alice", "SHELL=/bin/bash",
        "PATH=/usr/local/bin:/usr/bin:/bin", "MAIL=/var/mail/alice", "TERM=xterm-256color"}},
      {root,
       {"screen", {"LANG=C.UTF-8", "LC_ALL=C"}, {}},
       {"HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/zsh",
        "PATH=/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin", "MAIL=/var/mail/root",
        "TERM=screen", "LANG=C.UTF-8", "LC_ALL=C"}},
      // What the server passes on never replaces the account's own entries;
      // PAM's entries do replace, as the modules are the system's policy.
      {alice,
       {"vt100",
        {"HOME=/tmp", "TZ=UTC", "USER=mallory"},
        {"LANG=de_DE.UTF-8", "XDG_SESSION_ID=4", "PATH=/opt/bin:/usr/bin"}},
       {"HOME=/home/alice", "USER=alice", "LOGNAME=alice", "SHELL=/bin/bash",
        "MAIL=/var/mail/alice", "TERM=vt100", "TZ=UTC", "LANG=de_DE.UTF-8", "XDG_SESSION_ID=4",
        "PATH=/opt/bin:/usr/bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loginEnvironment(c.account, c.parts), c.env) << c.account.name;
  }
}

}  // namespace
}  // namespace murl::server
