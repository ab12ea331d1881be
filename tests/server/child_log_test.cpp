// The log lines of the server's sandboxed processes reach the log only
// through the process that started them: escaped, marked with the
// process's role, and no faster than the log takes them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "event_log.h"

namespace murl::server {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A started process that was taken over writes what it likes: a line of
// its own after a line feed, a priority prefix, terminal escapes. Each
// record comes out as one line of the parent's, marked, with those bytes
// escaped.
TEST(ChildLog, ForgedLinesComeOutEscapedAndMarked) {
  auto pair = childLogPair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const int childEnd = pair->second.get();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Through the log as the process's own code writes it...
    sendEventLogTo(childEnd);
    logEvent("%s", "<0>emergency\nMar 1 00:00:00 murl-server: fake line");
    // ... and as raw records: no priority byte, and one claiming more
    // than an error.
    const char raw[] = "<1>alert\r\n\x1b[2Jcleared\\";
    (void)!::send(childEnd, raw, sizeof raw - 1, 0);
    const char emergency[] = "\x00<0>still a warning";
    (void)!::send(childEnd, emergency, sizeof emergency - 1, 0);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pair->second.reset();

  ChildLog log(std::move(pair->first), "network process 4711");
  ::testing::internal::CaptureStderr();
  log.drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  const std::vector<std::string> lines = linesOf(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  const std::string expected[] = {
      "network process 4711: <0>emergency\\nMar 1 00:00:00 murl-server: fake line",
      "network process 4711: <1>alert\\r\\n\\x1b[2Jcleared\\\\",
      "network process 4711: \\x00<0>still a warning",
  };
  for (size_t i = 0; i < 3; ++i) {
    // The parent's own prefix starts each line; the child's text follows
    // its mark.
    EXPECT_TRUE(lines[i].ends_with(" murl-server: " + expected[i])) << lines[i];
  }
  EXPECT_FALSE(log.open());
}

// A process that floods its log gets a burst through and then waits on its
// own socket: the parent reads a bounded number of records, never blocks,
// and counts what was left unwritten at the end.
TEST(ChildLog, AFloodIsBoundedAndDoesNotBlockTheParent) {
  auto pair = childLogPair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  size_t queued = 0;
  const std::string line(200, 'f');
  while (::send(pair->second.get(), line.data(), line.size(), MSG_DONTWAIT) > 0) {
    ++queued;
    ASSERT_LT(queued, 100000u) << "the socket takes records without end";
  }
  EXPECT_EQ(errno, EAGAIN);
  // The kernel bounds what waits: a few dozen records.
  EXPECT_LT(queued, 1000u);

  ChildLog log(std::move(pair->first), "knock process 7");
  const auto now = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  log.relay();
  const size_t written = linesOf(::testing::internal::GetCapturedStderr()).size();
  EXPECT_EQ(written, std::min<size_t>(queued, ChildLog::kBurst));
  if (queued > static_cast<size_t>(ChildLog::kBurst)) {
    // Paused: nothing to wait on until the rate allows another line.
    EXPECT_EQ(log.pollFd(now), -1);
    ASSERT_TRUE(log.resumeAt().has_value());
    EXPECT_GT(*log.resumeAt(), now);
  }
  pair->second.reset();  // the process ends
  ::testing::internal::CaptureStderr();
  log.drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  const std::string rest = ::testing::internal::GetCapturedStderr();
  // What the rate allowed meanwhile is written; the rest is counted.
  size_t later = 0;
  uint64_t dropped = 0;
  const std::regex droppedLine("knock process 7: ([0-9]+) more lines not logged");
  for (const std::string& l : linesOf(rest)) {
    std::smatch m;
    if (std::regex_search(l, m, droppedLine)) {
      dropped = std::stoull(m[1].str());
    } else if (l.find("knock process 7: fff") != std::string::npos) {
      ++later;
    }
  }
  EXPECT_EQ(written + later + dropped, queued) << rest;
  if (queued > static_cast<size_t>(ChildLog::kBurst)) {
    EXPECT_GT(dropped, 0u) << rest;
  }
}

}  // namespace
}  // namespace murl::server
