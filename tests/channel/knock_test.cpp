// The port knock against a scripted knock server on loopback TCP.
#include "channel/knock.h"

#include <future>

#include "channel/channel_test_support.h"

namespace murl::channel {
namespace {

using namespace testing;

KnockRequest request(const std::string& address) {
  KnockRequest r;
  r.address = address;
  r.username = "ada.lovelace:apple-river.wexa";
  r.userIndex = 7;
  r.shellType = "vesh";
  for (int i = 0; i < 12; ++i) r.hashes.push_back(std::string(64, "0123456789abcdef"[i]));
  r.settleDelay = 0ms;
  r.ioTimeout = 5s;
  return r;
}

// Accepts one knock, records the message up to the half-close, then replies.
struct KnockServer {
  Listener listener;
  std::string received;
  bool sawEnd = false;
  std::promise<void> release;
  std::unique_ptr<Peer> peer;

  explicit KnockServer(std::string reply, bool closeAfterReply = true) {
    peer = std::make_unique<Peer>([this, reply, closeAfterReply] {
      auto c = listener.accept();
      ASSERT_NE(c, nullptr);
      received = readAll(*c);  // ends at the client's half-close
      sawEnd = true;
      if (!reply.empty()) sendRaw(*c, reply);
      // Hold the connection open until the test is done with the client.
      if (!closeAfterReply) (void)release.get_future().wait_for(10s);
    });
  }
};

TEST(Knock, SendsTheExactMessageThenHalfCloses) {
  KnockServer server("Authorization successful\n");
  Captured out;
  auto st = performKnock(request(server.listener.address()), out.file());
  ASSERT_TRUE(st.ok()) << st.error().message();
  server.peer->join();
  ASSERT_TRUE(server.sawEnd);
  std::string want =
      "USER:ada.lovelace:apple-river.wexa\n"
      "USER-INDEX:7\n"
      "SHELL:vesh\n";
  for (int i = 0; i < 12; ++i) want += std::string(64, "0123456789abcdef"[i]) + "\n";
  EXPECT_EQ(server.received, want);
  EXPECT_EQ(server.received.size(), 5u + 29 + 1 + 11 + 1 + 1 + 6 + 4 + 1 + 12 * 65);
  EXPECT_EQ(out.text(), "[1/3] Performing port knock on " + server.listener.address() +
                            "...\n"
                            "\n📤 Sending knock sequence:\n"
                            "   USER:ada.lovelace:apple-river.wexa\n"
                            "   USER-INDEX:7\n"
                            "   SHELL:vesh\n"
                            "   Using HMAC-SHA256 with derived pepper\n"
                            "   Total hashes sent: 12\n"
                            "📥 Server response: \"Authorization successful\"\n"
                            "✅ Knock successful. Connecting to SSH port...\n");
}

TEST(Knock, JudgesOnlyTheFirstTrimmedLine) {
  struct Case {
    const char* reply;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"Authorization successful\n", nullptr},
      {"  Authorization successful  \r\n", nullptr},
      {"authorization successful\n", "knock failed: authorization successful"},
      {"Access denied\nAuthorization successful\n", "knock failed: Access denied"},
      {"\n", "knock failed: "},
      // Text from an unauthenticated peer never reaches the terminal raw.
      {"Denied\x1b]0;pwned\x07\x1b[2J\xff\n", "knock failed: Denied\\x1b]0;pwned\\a\\x1b[2J\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    KnockServer server(c.reply);
    Captured out;
    auto st = performKnock(request(server.listener.address()), out.file());
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(out.text().find("✅"), std::string::npos);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  }
}

TEST(Knock, ReadFailures) {
  {
    // The success text without a line feed, then the server closes.
    KnockServer server("Authorization successful");
    Captured out;
    auto st = performKnock(request(server.listener.address()), out.file());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "failed to read knock response: unexpected EOF");
  }
  {
    // No reply at all within the time allowed.
    KnockServer server("", /*closeAfterReply=*/false);
    auto req = request(server.listener.address());
    req.ioTimeout = 100ms;
    Captured out;
    auto st = performKnock(req, out.file());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(ErrorKind::Timeout));
    EXPECT_EQ(st.error().message().rfind("failed to read knock response: read tcp ", 0), 0u);
    EXPECT_NE(st.error().message().find("i/o timeout"), std::string::npos);
    server.release.set_value();
  }
}

// A host that drops the connection request: the kernel drops SYNs to a
// listener whose accept queue is full.
TEST(Knock, ConnectHasADeadline) {
  EXPECT_EQ(KnockRequest{}.connectTimeout, 5s);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd.get(), 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Fill the queue; connections that complete stay unaccepted.
  std::vector<std::unique_ptr<Conn>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto c = Conn::dial(address, 300ms);
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  auto req = request(address);
  req.connectTimeout = 300ms;
  Captured out;
  const auto start = std::chrono::steady_clock::now();
  auto st = performKnock(req, out.file());
  ASSERT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().message();
  EXPECT_EQ(st.error().message(),
            "failed to connect for port knock: dial tcp " + address + ": i/o timeout");
}

TEST(Knock, UnreachableServer) {
  DeadPort dead;
  Captured out;
  auto st = performKnock(request(dead.address()), out.file());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to connect for port knock: dial tcp " + dead.address() +
                                      ": connect: connection refused");
  EXPECT_EQ(out.text(), "[1/3] Performing port knock on " + dead.address() + "...\n");
}

}  // namespace
}  // namespace murl::channel
