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
