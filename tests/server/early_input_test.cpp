// Keystrokes a client sends before its first window size are kept only up
// to a bound: a client that floods them cannot grow the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel/frames.h"
#include "connkey_support.h"

namespace murl::server::testing {
namespace {

// The resident size of a process, in KiB. Not the peak: the server's
// start-up derivations peak far above what a session needs.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(EarlyInput, AFloodBeforeTheWindowSizeDoesNotGrowTheServer) {
  // A shell that swallows its input as fast as it comes, its terminal raw:
  // the flood runs through the whole session, and only what the server
  // holds on the way can grow it.
  char dirTemplate[] = "/tmp/murl-early-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string shell = dir + "/shell";
  {
    std::ofstream out(shell);
    out << "#!/bin/sh\nstty raw -echo\nexec cat >/dev/null\n";
  }
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  auto server = ServerProcess::start(
      {"--users=1", "--no-knock", "--connkey=require", "--detach-timeout=0", "--shell=" + shell});
  ASSERT_NE(server, nullptr);
  const long before = residentKiB(server->pid());
  ASSERT_GT(before, 0);

  Client a;
  connect(a, server->shellAddr, testUser(1), 2, 0, [](channel::HandshakeConfig& cfg) {
    cfg.wantedFeatures = {std::string(channel::kControlFeature)};
  });
  ASSERT_TRUE(a.result.ok()) << a.error();
  channel::FrameLink link(*a.cs.conn, *a.cs.session, channel::FrameSender::Client);
  // 400 MB without a window size, as fast as the server takes them; a send
  // that makes no progress for two seconds means the server has stopped
  // taking them. The server's size is taken while the session still runs.
  const std::vector<uint8_t> chunk(link.dataBodyLimit(), '#');
  const uint64_t total = 400'000'000;
  uint64_t sent = 0;
  while (sent < total) {
    a.cs.conn->setWriteDeadline(std::chrono::steady_clock::now() + 2s);
    if (!link.sendData(chunk)) break;
    sent += chunk.size();
  }
  ASSERT_TRUE(server->waitForLog("control on", kIo)) << server->log();
  const long after = residentKiB(server->pid());
  EXPECT_LT(after - before, 64 * 1024)
      << sent << " bytes sent; " << before << " KiB before, " << after << " KiB after";
  std::printf("early input: %llu bytes sent, resident size %ld KiB -> %ld KiB\n",
              static_cast<unsigned long long>(sent), before, after);
  a.cs.conn->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murl::server::testing
