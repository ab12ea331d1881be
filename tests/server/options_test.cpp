#include <gtest/gtest.h>

#include "server_options.h"

namespace murl::server {
namespace {

TEST(ServerOptions, UserLists) {
  EXPECT_EQ(*parseUserList("1"), (std::vector<int64_t>{1}));
  EXPECT_EQ(*parseUserList("3,1-2,2"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(parseUserList("1-999")->size(), 999u);
  for (const char* bad : {"", "0", "1000", "2-1", "1,,2", "a", "1-", "-3", "1.5", " 1"}) {
    EXPECT_FALSE(parseUserList(bad).ok()) << bad;
  }
}

TEST(ServerOptions, ParsesAndChecks) {
  const auto parse = [](std::vector<std::string_view> args) { return parseServerOptions(args); };
  auto o = parse({"--server-idx=1000", "--users=1,2", "--mnemonic-file=m", "--padding=64",
                  "--no-knock", "--ready=separate", "--knock-window=5"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->serverIndex, 1000);
  EXPECT_EQ(o->padding, PaddingPolicy::Fixed);
  EXPECT_EQ(o->fixedPadding, 64);
  EXPECT_TRUE(o->noKnock);
  EXPECT_TRUE(o->readySeparate);
  EXPECT_EQ(o->knockWindow, std::chrono::seconds(5));

  const std::vector<std::vector<std::string_view>> bad = {
      {"--users=1"},
      {"--server-idx=1000"},
      {"--server-idx=10000000", "--users=1"},
      {"--server-idx=1000", "--users=1", "--padding=1"},
      {"--server-idx=1000", "--users=1", "--padding=2"},
      {"--server-idx=1000", "--users=1", "--padding=65538"},
      {"--server-idx=1000", "--users=1", "--shell=sh"},
      {"--server-idx=1000", "--users=1", "--secret-file=a", "--mnemonic-file=b"},
      {"--server-idx=1000", "--users=1", "--mnemonic-file=b", "--passphrase-file=p"},
      {"--server-idx=1000", "--users=1", "--knock-window=0"},
      {"--server-idx=1000", "--users=1", "positional"},
      {"--server-idx=1000", "--users=1", "--max-sessions-per-address=0"},
      {"--server-idx=1000", "--users=1", "--max-knocks-per-address=4097"},
      {"--server-idx=1000", "--users=1", "--pass-env="},
      {"--server-idx=1000", "--users=1", "--pass-env=A,,B"},
      {"--server-idx=1000", "--users=1", "--pass-env=1ABC"},
      {"--server-idx=1000", "--users=1", "--pass-env=A=B"},
      {"--server-idx=1000", "--users=1", "--pass-env=MURL_LOGIN_PASSWORD"},
      {"--server-idx=1000", "--users=1", "--resume-buffer=1023"},
      {"--server-idx=1000", "--users=1", "--detach-timeout=-1"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse(args).ok()) << args.back();
}

// An enrolment directory replaces --users as a requirement and every
// master-secret source; it goes with none of them.
TEST(ServerOptions, EnrolmentDirectory) {
  const auto parse = [](std::vector<std::string_view> args) { return parseServerOptions(args); };
  auto o = parse({"--server-idx=1000", "--enrolment-dir=/etc/murl/enrolled"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->enrolmentDir, "/etc/murl/enrolled");
  EXPECT_TRUE(o->users.empty());
  o = parse({"--server-idx=1000", "--enrolment-dir=d", "--users=3,1"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->users, (std::vector<int64_t>{1, 3}));

  for (const std::string_view source :
       {"--secret-file=s", "--passphrase-file=p", "--mnemonic-file=m", "--prompt-mnemonic"}) {
    auto both = parse({"--server-idx=1000", "--enrolment-dir=d", source});
    ASSERT_FALSE(both.ok()) << source;
    EXPECT_NE(both.error().message().find("--enrolment-dir takes the place"), std::string::npos)
        << both.error().message();
  }
  EXPECT_FALSE(parse({"--server-idx=1000", "--enrolment-dir="}).ok());
  EXPECT_FALSE(parse({"--enrolment-dir=d"}).ok());
}

// Features offered with version-2 keys: session control unless --no-ctrl,
// resuming with it unless --detach-timeout=0.
TEST(ServerOptions, OfferedFeatures) {
  const struct {
    std::vector<std::string_view> extra;
    std::vector<std::string> offered;
  } cases[] = {
      {{}, {"ctrl", "resume"}},
      {{"--detach-timeout=0"}, {"ctrl"}},
      {{"--no-ctrl"}, {}},
      {{"--padding=8"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args = {"--server-idx=1000", "--users=1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto o = parseServerOptions(args);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->offeredFeatures, c.offered) << (c.extra.empty() ? "" : c.extra[0]);
  }
}

TEST(ServerOptions, PerAddressLimitsAndPassedVariables) {
  std::vector<std::string_view> args = {"--server-idx=1000", "--users=1"};
  auto defaults = parseServerOptions(args);
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  EXPECT_EQ(defaults->maxSessionsPerAddress, 8);
  EXPECT_EQ(defaults->maxKnocksPerAddress, 8);
  EXPECT_TRUE(defaults->passEnv.empty());

  args.insert(args.end(), {"--max-sessions-per-address=3", "--max-knocks-per-address=5",
                           "--pass-env=EDITOR,_X1", "--pass-env=TZ,EDITOR"});
  auto o = parseServerOptions(args);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->maxSessionsPerAddress, 3);
  EXPECT_EQ(o->maxKnocksPerAddress, 5);
  EXPECT_EQ(o->passEnv, (std::vector<std::string>{"EDITOR", "_X1", "TZ"}));
}

// A reload takes the users, their accounts and the limits; everything a
// listener, the knock gate, a handshake or the credential source was set up
// with keeps its running value and is named.
TEST(ServerOptions, ReloadTakesOnlyWhatARunningServerCanChange) {
  const auto parse = [](std::vector<std::string_view> args) {
    auto o = parseServerOptions(args);
    EXPECT_TRUE(o.ok()) << o.error().message();
    return o.ok() ? *o : ServerOptions{};
  };
  const ServerOptions running =
      parse({"--server-idx=1000", "--enrolment-dir=/e", "--user=1:alice", "--knock-window=5"});
  const ServerOptions reread =
      parse({"--server-idx=1000", "--enrolment-dir=/f", "--users=2", "--user=2:bob", "--use-pam=no",
             "--permit-root-login=yes", "--max-sessions=3", "--knock-window=6", "--padding=legacy",
             "--shell-listen=0.0.0.0:22"});
  std::vector<std::string> restartOnly;
  const ServerOptions next = reloadedOptions(running, reread, restartOnly);
  EXPECT_EQ(restartOnly, (std::vector<std::string>{"ShellListen", "KnockWindow", "Padding"}));
  EXPECT_EQ(next.enrolmentDir, "/f");
  EXPECT_EQ(next.users, (std::vector<int64_t>{2}));
  ASSERT_EQ(next.accounts.size(), 1u);
  EXPECT_EQ(next.accounts[0].account, "bob");
  EXPECT_EQ(next.usePam, std::optional<bool>(false));
  EXPECT_TRUE(next.permitRootLogin);
  EXPECT_EQ(next.maxSessions, 3);
  EXPECT_EQ(next.knockWindow, std::chrono::seconds(5));
  EXPECT_EQ(next.padding, PaddingPolicy::Accept);
  EXPECT_EQ(next.shellListen, running.shellListen);

  // The children of running sessions keep the account they switched to; the
  // word on stopping sessions is read when the listener stops.
  const ServerOptions plain = parse({"--server-idx=1000", "--users=1"});
  const ServerOptions changed =
      parse({"--server-idx=1000", "--users=1", "--privsep-user=nobody", "--stop-sessions"});
  restartOnly.clear();
  const ServerOptions after = reloadedOptions(plain, changed, restartOnly);
  EXPECT_EQ(restartOnly, (std::vector<std::string>{"PrivsepUser"}));
  EXPECT_EQ(after.privsepUser, "_murl");
  EXPECT_TRUE(after.stopSessions);
  restartOnly.clear();
  EXPECT_FALSE(reloadedOptions(changed, plain, restartOnly).stopSessions);

  // Credentials derived from a mnemonic stay those of the started users.
  const ServerOptions derived = parse({"--server-idx=1000", "--users=1", "--mnemonic-file=m"});
  const ServerOptions more = parse({"--server-idx=1000", "--users=1,2", "--mnemonic-file=m"});
  restartOnly.clear();
  EXPECT_EQ(reloadedOptions(derived, more, restartOnly).users, (std::vector<int64_t>{1}));
  EXPECT_EQ(restartOnly, (std::vector<std::string>{"Users"}));
}

// The account of the sandboxed children and what stopping does to the
// sessions: defaults, both given, and names that are no account name.
TEST(ServerOptions, PrivilegeSeparationAccountAndStoppingSessions) {
  std::vector<std::string_view> args = {"--server-idx=1000", "--users=1"};
  auto defaults = parseServerOptions(args);
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  EXPECT_EQ(defaults->privsepUser, "_murl");
  EXPECT_FALSE(defaults->stopSessions);

  args.insert(args.end(), {"--privsep-user=sshd-priv.x", "--stop-sessions"});
  auto o = parseServerOptions(args);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->privsepUser, "sshd-priv.x");
  EXPECT_TRUE(o->stopSessions);

  const struct {
    std::string arg;
    std::string problem;
  } bad[] = {
      {"--privsep-user=", "invalid account name \"\" for --privsep-user"},
      {"--privsep-user=Murl", "invalid account name \"Murl\" for --privsep-user"},
      {"--privsep-user=1murl", "invalid account name \"1murl\" for --privsep-user"},
      {"--privsep-user=a b", "invalid account name \"a b\" for --privsep-user"},
      {"--privsep-user=" + std::string(33, 'm'), "invalid account name"},
      {"--privsep-user", "option --privsep-user needs a value"},
      {"--stop-sessions=yes", "unknown option: --stop-sessions"},
  };
  for (const auto& c : bad) {
    const std::vector<std::string_view> badArgs = {"--server-idx=1000", "--users=1", c.arg};
    auto r = parseServerOptions(badArgs);
    ASSERT_FALSE(r.ok()) << c.arg;
    EXPECT_EQ(r.error().message().rfind(c.problem, 0), 0u) << r.error().message();
  }
}

// Mappings are needed to be served when the server runs as root or any
// mapping exists; the first mapping naming an index is the one used.
TEST(ServerOptions, AccountsRequiredAndFirstMappingWins) {
  ServerOptions o;
  EXPECT_FALSE(accountsRequired(o, false));
  EXPECT_TRUE(accountsRequired(o, true));
  o.accounts = {{1, 5, "alice", "f:1"}, {3, 3, "bob", "f:2"}};
  EXPECT_TRUE(accountsRequired(o, false));
  ASSERT_NE(accountFor(o, 3), nullptr);
  EXPECT_EQ(accountFor(o, 3)->account, "alice");
  EXPECT_EQ(accountFor(o, 6), nullptr);
  EXPECT_EQ(mappingOrigin(o.accounts[1]), "f:2");
  o.accounts[1].origin.clear();
  EXPECT_EQ(mappingOrigin(o.accounts[1]), "--user=3:bob");
}

}  // namespace
}  // namespace murl::server
