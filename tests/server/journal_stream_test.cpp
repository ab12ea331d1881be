// The server's log on a journal stream: syslog priorities on each line
// exactly when standard error is the stream $JOURNAL_STREAM names, checked
// on the real murl-server process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "server_harness.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kIo = 20s;

// The line of the log that contains `needle`, or an empty string.
std::string lineWith(const std::string& log, std::string_view needle) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return {};
}

// Lines carry a syslog priority only when $JOURNAL_STREAM names the stream
// that standard error really is; a variable inherited by a process whose
// standard error went elsewhere leaves the lines as they are.
TEST(JournalStream, PriorityPrefixOnlyOnTheJournalsStream) {
  struct Case {
    std::string name;
    std::string journalStream;  // shell words that set JOURNAL_STREAM, or unset it
    bool prefixed;
  };
  const std::vector<Case> cases = {
      {"standard error is the named stream",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); export JOURNAL_STREAM", true},
      {"another stream is named",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null); export JOURNAL_STREAM", false},
      {"not set", "unset JOURNAL_STREAM", false},
  };
  const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} murl-server: .*)");
  const auto expectLine = [&](const Case& c, const std::string& line, const char* priority) {
    if (c.prefixed) {
      EXPECT_TRUE(line.starts_with(priority)) << line;
      EXPECT_FALSE(std::regex_search(line, std::regex(R"(\d{4}/\d{2}/\d{2})"))) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, dated)) << line;
    }
  };
  SpawnOptions viaShell;
  viaShell.program = "/bin/sh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell measures its own standard error, the pipe the server inherits.
    const auto wrapped = [&](std::vector<std::string> args) {
      args.insert(args.begin(),
                  {"-c", c.journalStream + "; exec \"$0\" \"$@\"", MURL_BIN_DIR "/murl-server"});
      return args;
    };
    {
      auto server = ServerProcess::startWith(wrapped(standardServerArgs({"--users=1"})), viaShell);
      ASSERT_NE(server, nullptr);
      auto refused = sendKnock(server->knockAddr, "garbage\n");
      ASSERT_TRUE(refused.ok()) << refused.error().message();
      ASSERT_TRUE(knockAs(server->knockAddr, testUser(1)).ok());
      LoginOptions wrong;
      wrong.password = "murl-demo?";
      auto cs = login(server->shellAddr, testUser(1), wrong);
      ASSERT_TRUE(cs.ok()) << cs.error().message();
      EXPECT_EQ(cs->authReply, "Authentication failed\n");
      ASSERT_TRUE(server->waitForLog("failed: wrong password", kIo)) << server->log();
      ASSERT_TRUE(server->waitForLog(": refused: ", kIo)) << server->log();

      const std::string log = server->log();
      expectLine(c, lineWith(log, "ready: knock="), "<6>");
      expectLine(c, lineWith(log, "for user 1: accepted"), "<6>");
      expectLine(c, lineWith(log, ": refused: "), "<4>");
      expectLine(c, lineWith(log, "failed: wrong password"), "<4>");
    }
    {
      std::vector<std::string> args = standardServerArgs({"--users=1"});
      args.push_back("--mnemonic-file=/nonexistent/mnemonic");
      auto failing = ServerProcess::spawn(wrapped(args), true, viaShell);
      ASSERT_NE(failing, nullptr);
      const auto status = failing->waitExit(kIo);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
      ASSERT_TRUE(failing->waitForLog("fatal: ", kIo)) << failing->log();
      expectLine(c, lineWith(failing->log(), "fatal: "), "<3>");
    }
  }
}

}  // namespace
}  // namespace murl::server::testing
