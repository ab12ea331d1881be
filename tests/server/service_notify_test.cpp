// The server under a service manager: the readiness protocol on
// $NOTIFY_SOCKET, checked on the real murl-server process against a socket
// in the service manager's role.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <regex>
#include <sstream>

#include "server_harness.h"
#include "support/reference_server.h"
#include "util/fd.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kIo = 20s;
// Start-up derives the users' credentials: allow for a slow, loaded machine.
constexpr auto kStartUp = 120s;

// A datagram socket in the role of the service manager's: bound to a fresh
// path, or to an abstract name; `address` is what $NOTIFY_SOCKET says.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(bool abstract) {
    m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
      address = "@murl-notify-test-" + std::to_string(::getpid());
      std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    } else {
      address = (m_dir.path / "notify").string();
      std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
      length = static_cast<socklen_t>(sizeof addr);
    }
    if (::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      address.clear();
    }
  }

  // The next datagram's lines, or none when nothing came in time.
  std::vector<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd pfd{m_fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[4096];
    const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return {};
    std::vector<std::string> lines;
    std::istringstream in(std::string(buf, static_cast<size_t>(n)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string address;

 private:
  testsupport::TempDir m_dir{"murl-notify"};
  UniqueFd m_fd;
};

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The addresses of the "ready:" line.
std::pair<std::string, std::string> readyAddresses(const std::string& log) {
  std::smatch m;
  const std::regex ready(R"(ready: knock=(\S+) shell=(\S+))");
  if (!std::regex_search(log, m, ready)) return {};
  return {m[1], m[2]};
}

// READY=1 comes when both listeners take connections; a reload is framed by
// RELOADING=1 and READY=1; a shutdown starts with STOPPING=1. For a socket
// path and for an abstract socket name alike.
TEST(ServiceNotify, ReadyAfterBothListenersThenReloadAndStop) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket name" : "socket path");
    NotifyReceiver manager(abstract);
    ASSERT_FALSE(manager.address.empty());
    SpawnOptions notifying;
    notifying.env = {"NOTIFY_SOCKET=" + manager.address};
    auto server = ServerProcess::spawn(standardServerArgs({"--users=1"}), true, notifying);
    ASSERT_NE(server, nullptr);

    const std::vector<std::string> ready = manager.receive(kStartUp);
    ASSERT_TRUE(has(ready, "READY=1")) << server->log();
    // The "ready:" line is written before the notification is sent.
    ASSERT_TRUE(server->waitForLog("ready: ", kIo)) << server->log();
    const auto [knock, shell] = readyAddresses(server->log());
    for (const std::string& addr : {knock, shell}) {
      auto conn = dialFrom(addr, "");
      EXPECT_TRUE(conn.ok()) << addr << ": " << (conn.ok() ? "" : conn.error().message());
    }

    server->signal(SIGHUP);
    const std::vector<std::string> reloading = manager.receive(kIo);
    EXPECT_TRUE(has(reloading, "RELOADING=1")) << server->log();
    EXPECT_TRUE(std::any_of(reloading.begin(), reloading.end(), [](const std::string& l) {
      return std::regex_match(l, std::regex("MONOTONIC_USEC=[1-9][0-9]*"));
    }));
    EXPECT_TRUE(has(manager.receive(kIo), "READY=1")) << server->log();

    server->signal(SIGTERM);
    EXPECT_TRUE(has(manager.receive(kIo), "STOPPING=1")) << server->log();
    const auto status = server->waitExit(kIo);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

// A service manager that cannot be reached costs a warning, not the server.
TEST(ServiceNotify, UnreachableSocketLeavesTheServerServing) {
  testsupport::TempDir dir("murl-notify");
  const std::string missing = (dir.path / "nobody-listens").string();
  SpawnOptions notifying;
  notifying.env = {"NOTIFY_SOCKET=" + missing};
  auto server = ServerProcess::start({"--users=1"}, notifying);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->waitForLog("cannot notify the service manager at " + missing, kIo))
      << server->log();
  EXPECT_TRUE(knockAs(server->knockAddr, testUser(1)).ok());
}

}  // namespace
}  // namespace murl::server::testing
