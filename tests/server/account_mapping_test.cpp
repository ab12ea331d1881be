// Which users a server serves once user indices map to local accounts, and
// SIGHUP reading the settings and the enrolment files again while the
// sessions already open run on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_harness.h"
#include "support/reference_server.h"

namespace murl::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kIo = 20s;

using testsupport::TempDir;

// Written under another name and renamed into place, so that a reload
// never reads half a file. The temporary name does not end in ".json".
void writePrivate(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".new";
  { std::ofstream(tmp, std::ios::binary) << text; }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(tmp, p);
}

// The account the server runs as (the test's own): one it may always map
// users to, given PermitRootLogin when that is root.
std::string ownAccount() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}
std::string permitRoot() {
  return ::geteuid() == 0 ? "PermitRootLogin yes\n" : "";
}

size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Waits until the log holds `needle` at least `count` times.
bool waitForCount(ServerProcess& server, std::string_view needle, size_t count) {
  return eventually([&] { return occurrences(server.log(), needle) >= count; }, kIo);
}

// A knock (unless the server takes none) and a login that the server
// answers with "Authentication successful!".
Status admitted(ServerProcess& server, const TestUser& user, bool knock = true) {
  if (knock) {
    if (Status s = knockAs(server.knockAddr, user); !s) return s;
  }
  auto cs = login(server.shellAddr, user);
  if (!cs) return cs.error();
  if (cs->authReply.find("Authentication successful!") == std::string::npos) {
    return errorf("login refused: %s", cs->authReply.c_str());
  }
  return {};
}

// With a mapping given, an index without one is refused at the knock and
// at the login, like an index the server does not know.
TEST(AccountMapping, UnmappedUsersAreRefusedAtKnockAndLogin) {
  const std::string own = ownAccount();
  ASSERT_FALSE(own.empty());
  for (const bool knock : {true, false}) {
    SCOPED_TRACE(knock ? "with knocks" : "without knocks");
    std::vector<std::string> args = {"--users=1,2", "--user=1:" + own};
    if (::geteuid() == 0) args.emplace_back("--permit-root-login=yes");
    if (!knock) args.emplace_back("--no-knock");
    auto server = ServerProcess::start(args);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->waitForLog("user 2 has no account mapping: not served", kIo))
        << server->log();
    EXPECT_EQ(server->log().find("user 1 has no account mapping"), std::string::npos)
        << server->log();

    if (knock) {
      const Status refused = knockAs(server->knockAddr, testUser(2));
      EXPECT_FALSE(refused.ok());
      EXPECT_TRUE(server->waitForLog("for user 2: refused: user index not served", kIo))
          << server->log();
    }
    ASSERT_TRUE(admitted(*server, testUser(1), knock).ok()) << server->log();
    if (!knock) {
      // No knock to stop it: the login itself is refused, as an unknown
      // user's is, its first record opening under no served user's keys.
      EXPECT_FALSE(admitted(*server, testUser(2), false).ok());
      EXPECT_TRUE(eventually(
          [&] {
            std::istringstream lines(server->log());
            for (std::string line; std::getline(lines, line);) {
              if (line.find("login from 127.0.0.1") != std::string::npos &&
                  line.find(" failed: ") != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          kIo))
          << server->log();
      EXPECT_EQ(server->log().find("as user 2 accepted"), std::string::npos) << server->log();
    }
  }
}

// SIGHUP: a new enrolment and mapping admit their user, a removed mapping
// refuses its user from then on, a broken configuration or enrolment set
// changes nothing, and a session opened before any of it keeps working.
TEST(AccountMapping, HangUpRereadsUsersAndMappingsWithoutDroppingSessions) {
  const std::string own = ownAccount();
  ASSERT_FALSE(own.empty());
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path enrolled = dir.path / "enrolled";
  fs::create_directories(enrolled);
  writePrivate(enrolled / "user001.json", enrolmentText(testUser(1)));
  const fs::path conf = dir.path / "murl-server.conf";
  const auto settings = [&](const std::string& enrolmentDir, const std::string& rest) {
    return "ServerIndex " + std::to_string(kServerIndex) + "\nEnrolmentDir " + enrolmentDir +
           "\nKnockListen 127.0.0.1:0\nShellListen 127.0.0.1:0\nShell /bin/sh\nConnKey offer\n" +
           permitRoot() + rest;
  };
  writePrivate(conf, settings(enrolled.string(), "User 1 " + own + "\n"));

  SpawnOptions spawn;
  spawn.mapUsersWhenRoot = false;  // the file holds the mapping
  auto server = ServerProcess::startWith({"--config=" + conf.string()}, spawn);
  ASSERT_NE(server, nullptr);

  ASSERT_TRUE(knockAs(server->knockAddr, testUser(1)).ok()) << server->log();
  auto before = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_TRUE(before->ready) << before->authReply;
  ASSERT_TRUE(before->send("echo before-$((1+1))\n").ok());
  ASSERT_TRUE(before->readUntil("before-2", kIo).ok()) << server->log();
  const auto sessionStillWorks = [&](int n) {
    const std::string marker = "still-" + std::to_string(n * 1000 + 7);
    ASSERT_TRUE(before->send("echo still-$((" + std::to_string(n) + "*1000+7))\n").ok());
    auto out = before->readUntil(marker, kIo);
    EXPECT_TRUE(out.ok()) << out.error().message() << "\n" << server->log();
  };

  EXPECT_FALSE(knockAs(server->knockAddr, testUser(2)).ok());

  // User 2 enrols and is mapped; a setting that needs a restart changes too.
  writePrivate(enrolled / "user002.json", enrolmentText(testUser(2)));
  writePrivate(conf, settings(enrolled.string(),
                              "User 1 " + own + "\nUser 2 " + own + "\nPadding legacy\n"));
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("; serving 2 users, 2 account mappings", kIo)) << server->log();
  EXPECT_TRUE(
      server->waitForLog("changed settings that take effect only at the next start: Padding", kIo))
      << server->log();
  EXPECT_TRUE(admitted(*server, testUser(2)).ok()) << server->log();
  sessionStillWorks(1);

  // User 1's mapping goes: refused from now on, while its session runs on.
  writePrivate(conf, settings(enrolled.string(), "User 2 " + own + "\n"));
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("; serving 1 users, 1 account mappings", kIo)) << server->log();
  EXPECT_TRUE(server->waitForLog("user 1 has no account mapping: not served", kIo))
      << server->log();
  EXPECT_FALSE(knockAs(server->knockAddr, testUser(1)).ok());
  sessionStillWorks(2);

  const struct {
    std::string name;
    std::string text;
    std::string logged;  // after "configuration not reloaded: "
  } broken[] = {
      {"an unknown keyword", settings(enrolled.string(), "User 2 " + own + "\nFoo bar\n"),
       conf.string() + ":" + std::to_string(::geteuid() == 0 ? 9 : 8) +
           ": unknown keyword \"Foo\""},
      {"a bad account name", settings(enrolled.string(), "User 2 Not-A-Name\n"),
       conf.string() + ":" + std::to_string(::geteuid() == 0 ? 8 : 7) +
           ": invalid account name \"Not-A-Name\" for User"},
      {"a missing enrolment directory",
       settings((dir.path / "missing").string(), "User 2 " + own + "\n"),
       "cannot read enrolment directory"},
      {"a listed user without enrolment",
       settings(enrolled.string(), "Users 2,3\nUser 2-3 " + own + "\n"),
       "enrolment directory " + enrolled.string() +
           ": user 003 is to be served but has no enrolment"},
      {"no mapped user left", settings(enrolled.string(), "User 3 " + own + "\n"),
       "no user to serve"},
  };
  // Each broken set is refused with one line.
  size_t refusals = 0;
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    writePrivate(conf, c.text);
    server->signal(SIGHUP);
    ASSERT_TRUE(waitForCount(*server, "configuration not reloaded: ", ++refusals)) << server->log();
    EXPECT_NE(server->log().find("configuration not reloaded: " + c.logged), std::string::npos)
        << server->log();
    // The running set stays: user 2 in, user 1 out.
    EXPECT_TRUE(admitted(*server, testUser(2)).ok()) << server->log();
    EXPECT_FALSE(knockAs(server->knockAddr, testUser(1)).ok());
  }
  EXPECT_EQ(occurrences(server->log(), "configuration not reloaded: "), refusals) << server->log();
  sessionStillWorks(3);
  EXPECT_EQ(occurrences(server->log(), "configuration reloaded: "), 2u) << server->log();
}

}  // namespace
}  // namespace murl::server::testing
