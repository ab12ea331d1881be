// The reference server as a real process on loopback, driven through the
// channel library's client side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server_harness.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kIo = 20s;  // generous: the machine may be slow and loaded

// One server for most tests: users 1, 2 and 3, knocking required. Tests knock
// for users 1 and 2 only; user 3 is never knocked for, so the knock gate of
// 127.0.0.1 never admits user 3.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = ServerProcess::start({"--users=1-3"}).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }

  static ClientSession loginAfterKnock(int64_t user, int64_t padding) {
    EXPECT_TRUE(knockAs(server().knockAddr, testUser(user)).ok());
    LoginOptions opts;
    opts.padding = padding;
    auto cs = login(server().shellAddr, testUser(user), opts);
    EXPECT_TRUE(cs.ok()) << (cs.ok() ? "" : cs.error().message());
    return cs.ok() ? std::move(*cs) : ClientSession{};
  }

  static ServerProcess* server_;
};
ServerProcess* ServerTest::server_ = nullptr;

TEST_F(ServerTest, KnockWithTheUsersHashesIsAccepted) {
  auto reply = sendKnock(server().knockAddr, knockMessage(testUser(1)));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "Authorization successful\n");
  EXPECT_TRUE(server().waitForLog("for user 1: accepted", kIo));
}

TEST_F(ServerTest, KnockIsRefusedForWrongCredentialsOrMalformedMessages) {
  const TestUser& u1 = testUser(1);
  const TestUser& u2 = testUser(2);
  TestUser swapped = u1;  // user 1's name and index with user 2's hashes
  swapped.knockHashes = u2.knockHashes;
  TestUser reordered = u1;
  std::swap(reordered.knockHashes[0], reordered.knockHashes[11]);
  TestUser wrongName = u1;
  wrongName.username = u2.username;
  TestUser unserved = u1;
  unserved.index = 4;
  std::string upper = knockMessage(u1);
  for (size_t i = upper.size() - 65; i < upper.size() - 1; ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string extraLine = knockMessage(u1) + "x\n";
  std::string noFinalLf = knockMessage(u1);
  noFinalLf.pop_back();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hashes of another user", knockMessage(swapped)},
      {"hashes out of order", knockMessage(reordered)},
      {"username of another user", knockMessage(wrongName)},
      {"user index not served", knockMessage(unserved)},
      {"upper-case hash", upper},
      {"line after the hashes", extraLine},
      {"no line feed after the last hash", noFinalLf},
      {"garbage", std::string("\x00\xff garbage\n", 11)},
      {"empty message", ""},
  };
  for (const auto& [name, message] : cases) {
    auto reply = sendKnock(server().knockAddr, message);
    ASSERT_TRUE(reply.ok()) << name << ": " << reply.error().message();
    EXPECT_EQ(*reply, "Authorization failed\n") << name;
  }
}

TEST_F(ServerTest, OversizedKnockIsRefusedWithoutReadingItAll) {
  auto reply = sendKnock(server().knockAddr, std::string(64 * 1024, 'A'));
  // The server answers (or resets) as soon as the limit is passed.
  if (reply.ok()) {
    EXPECT_EQ(*reply, "Authorization failed\n");
  }
  EXPECT_TRUE(server().waitForLog("message longer than", kIo));
}

// The interactive round trip in every stream form the server grants.
TEST_F(ServerTest, ShellRoundTripInLegacyAndPaddedForms) {
  for (const int64_t padding : {0, 64, 4096}) {
    SCOPED_TRACE(padding);
    ClientSession cs = loginAfterKnock(1, padding);
    ASSERT_TRUE(cs.conn);
    EXPECT_NE(cs.authReply.find("Authentication successful!"), std::string::npos);
    EXPECT_TRUE(cs.ready);
    EXPECT_EQ(cs.session->GetPaddingSize(), padding);
    ASSERT_TRUE(cs.send("echo $((6*7))\n").ok());
    auto out = cs.readUntil("42", kIo);
    EXPECT_TRUE(out.ok()) << out.error().message();
  }
}

TEST_F(ServerTest, NegotiationGrantsTheRequestOrFallsBackToLegacy) {
  struct Case {
    int64_t request;
    std::string protocol;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {64, "MURL/2.0-PQ-ONLY",
       "PROTOCOL_ACCEPTED:MURL/2.0-PQ-ONLY\nPADDING_ACCEPTED:64\nREADY_FOR_SHELL"},
      {0, "MURL/2.0-PQ-HYBRID",
       "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL"},
      // Sizes the 16-bit length field cannot frame, and an unknown mode.
      {65552, "MURL/9",
       "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL"},
      {-16, "READY_FOR_SHELL\nPADDING_ACCEPTED:16",
       "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(knockAs(server().knockAddr, testUser(2)).ok());
    LoginOptions opts;
    opts.padding = c.request;
    opts.protocol = c.protocol;
    auto cs = login(server().shellAddr, testUser(2), opts);
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    EXPECT_EQ(cs->negotiationReply, c.reply);
  }
}

TEST_F(ServerTest, WrongPasswordOrUsernameFailsTheLogin) {
  struct Case {
    std::string name;
    std::string username;
    std::string password;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"wrong password", "", "murl-demo?", "wrong password"},
      {"password prefix", "", "murl-demo", "wrong password"},
      {"empty password", "", "", "wrong password"},
      {"username of user 2", testUser(2).username, std::string(kPassword), "wrong username"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(knockAs(server().knockAddr, testUser(1)).ok());
    LoginOptions opts;
    opts.username = c.username;
    opts.password = c.password;
    auto cs = login(server().shellAddr, testUser(1), opts);
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    EXPECT_EQ(cs->authReply, "Authentication failed\n");
    // Nothing follows the refusal but the end of the connection.
    cs->conn->setReadDeadline(std::chrono::steady_clock::now() + kIo);
    auto more = cs->session->ReadEncrypted(*cs->conn);
    ASSERT_FALSE(more.ok());
    EXPECT_TRUE(more.error().is(ErrorKind::EndOfStream)) << more.error().message();
    EXPECT_TRUE(server().waitForLog("failed: " + c.log, kIo));
  }
}

// The knock admits one user from an address, not every user the server has.
TEST_F(ServerTest, LoginAsAUserThatDidNotKnockIsDropped) {
  ASSERT_TRUE(knockAs(server().knockAddr, testUser(1)).ok());
  auto cs = login(server().shellAddr, testUser(3));
  ASSERT_FALSE(cs.ok());
  // Closed unanswered; a reset when the password record was still unread.
  EXPECT_TRUE(cs.error().is(ErrorKind::EndOfStream) || cs.error().is(ErrorKind::Reset))
      << cs.error().message();
  EXPECT_TRUE(server().waitForLog("opens under no admitted user's key", kIo));
}

TEST_F(ServerTest, ConcurrentSessionsAreIndependent) {
  constexpr int kSessions = 4;
  std::vector<ClientSession> sessions;
  for (int i = 0; i < kSessions; ++i)
    sessions.push_back(loginAfterKnock(1 + i % 2, i % 2 == 0 ? 0 : 128));
  for (auto& cs : sessions) ASSERT_TRUE(cs.conn);

  std::vector<std::thread> tasks;
  std::atomic<int> good{0};
  for (int i = 0; i < kSessions; ++i) {
    tasks.emplace_back([&, i] {
      ClientSession& cs = sessions[i];
      const std::string cmd = "echo S$((" + std::to_string(i) + "*1000+7))E\n";
      if (!cs.send(cmd).ok()) return;
      // Appended: "S" + std::to_string(...) draws a false -Wrestrict from GCC 12 at -O3.
      std::string want = "S";
      want += std::to_string(i * 1000 + 7);
      want += 'E';
      if (cs.readUntil(want, kIo).ok()) ++good;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good.load(), kSessions);
}

// A shell never sees the server's other connections or its secrets.
TEST_F(ServerTest, ShellInheritsNoSocketsAndNoPassword) {
  ClientSession other = loginAfterKnock(2, 0);  // keeps another connection open
  ClientSession cs = loginAfterKnock(1, 0);
  ASSERT_TRUE(other.conn && cs.conn);
  ASSERT_TRUE(cs.send("echo S$(ls -l /proc/$$/fd | grep -c socket)E P${MURL_LOGIN_PASSWORD}Q; echo "
                      "D$((1+1))\n")
                  .ok());
  auto out = cs.readUntil("D2", kIo);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_NE(out->find("S0E PQ"), std::string::npos) << *out;
}

TEST_F(ServerTest, ShellExitEndsTheConnectionAndTheShellIsReaped) {
  ClientSession cs = loginAfterKnock(1, 64);
  ASSERT_TRUE(cs.conn);
  ASSERT_TRUE(cs.send("echo by$((0))e; exit 3\n").ok());
  auto out = cs.readUntil("by0e", kIo);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Status end = cs.readToEnd(kIo);
  EXPECT_TRUE(end.ok()) << end.error().message();
  cs.conn->close();  // as the client does once the stream has ended
  EXPECT_TRUE(server().waitForLog("shell ended (exit 3)", kIo));
}

// Ctrl-D travels to the terminal like any byte: at an empty prompt it ends the shell.
TEST_F(ServerTest, ControlDReachesTheShell) {
  ClientSession cs = loginAfterKnock(2, 0);
  ASSERT_TRUE(cs.conn);
  ASSERT_TRUE(cs.send("echo up\n").ok());
  ASSERT_TRUE(cs.readUntil("up", kIo).ok());
  ASSERT_TRUE(cs.send("\x04").ok());
  Status end = cs.readToEnd(kIo);
  EXPECT_TRUE(end.ok()) << end.error().message();
}

TEST_F(ServerTest, ClientDisconnectHangsUpTheShell) {
  ClientSession cs = loginAfterKnock(1, 0);
  ASSERT_TRUE(cs.conn);
  // The shell's output, not the terminal's echo of the command: the shell
  // has run it before the client goes.
  ASSERT_TRUE(cs.send("echo start$((0))ed\n").ok());
  ASSERT_TRUE(cs.readUntil("start0ed", kIo).ok());
  cs.conn->close();
  cs = ClientSession{};
  // An orderly close, or a reset when the shell's prompt was still unread in
  // the client's socket at the close: either way the client has gone.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = server().log();
        return log.find("client closed the connection") != std::string::npos ||
               log.find("client stream: ") != std::string::npos;
      },
      kIo))
      << server().log();
  // Every shell of every finished session is gone, zombies included.
  EXPECT_TRUE(eventually([&] { return server().children().empty(); }, kIo));
}

TEST_F(ServerTest, GarbageAfterTheModeLineCostsOnlyThatConnection) {
  ASSERT_TRUE(knockAs(server().knockAddr, testUser(1)).ok());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length below 8", std::string("\x00\x00\x00\x07", 4)},
      {"huge length", std::string("\x7f\xff\xff\xff", 4)},
      {"record that opens under no key",
       std::string("\x00\x00\x00\x20", 4) + std::string(0x20, 'x')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto conn = connectAndReadModeLine(server().shellAddr, nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE((*conn)->writeAll(asBytes(bytes)).ok());
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + kIo);
    uint8_t b = 0;
    auto n = (*conn)->read({&b, 1});
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream) || n.error().is(ErrorKind::Reset))
        << n.error().message();
  }
  ClientSession cs = loginAfterKnock(1, 0);
  ASSERT_TRUE(cs.conn);
  ASSERT_TRUE(cs.send("echo $((6*7))\n").ok());
  EXPECT_TRUE(cs.readUntil("42", kIo).ok());
}

TEST_F(ServerTest, LogHoldsNoSecrets) {
  const std::string log = server().log();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kMnemonic), std::string::npos);
  EXPECT_EQ(log.find(testUser(1).knockHashes[0]), std::string::npos);
}

// Servers with options of their own.

TEST(ServerKnockGate, ShellPortIsClosedUntilTheAddressKnocks) {
  auto server = ServerProcess::start({"--users=1"});
  ASSERT_NE(server, nullptr);
  auto refused = connectAndReadModeLine(server->shellAddr, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(server->waitForLog("refused: no knock", kIo));

  ASSERT_TRUE(knockAs(server->knockAddr, testUser(1)).ok());
  auto cs = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  EXPECT_NE(cs->authReply.find("Authentication successful!"), std::string::npos);
}

TEST(ServerNoKnock, ForcedLegacyAndSeparateReadyRecord) {
  auto server =
      ServerProcess::start({"--users=1,2", "--no-knock", "--padding=legacy", "--ready=separate"});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->knockAddr, "off");
  // Without knocking, the key that opens the first record picks the user.
  for (const int64_t user : {2, 1}) {
    LoginOptions opts;
    opts.padding = 256;
    auto cs = login(server->shellAddr, testUser(user), opts);
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    EXPECT_EQ(cs->negotiationReply,
              "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:LEGACY");
    EXPECT_TRUE(cs->ready);
    EXPECT_EQ(cs->session->GetPaddingSize(), 0);
    ASSERT_TRUE(cs->send("echo $((6*7))\n").ok());
    EXPECT_TRUE(cs->readUntil("42", kIo).ok());
  }
}

TEST(ServerNoKnock, ForcedPaddingSizeIsGrantedWhateverTheRequest) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--padding=4096"});
  ASSERT_NE(server, nullptr);
  auto cs = login(server->shellAddr, testUser(1));  // asks for 0
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  EXPECT_EQ(cs->session->GetPaddingSize(), 4096);
  ASSERT_TRUE(cs->send("echo $((6*7))\n").ok());
  EXPECT_TRUE(cs->readUntil("42", kIo).ok());
}

TEST(ServerLimits, SilentClientsAreDroppedAndTheSessionCapIsReleased) {
  auto server = ServerProcess::start(
      {"--users=1", "--no-knock", "--max-sessions=1", "--handshake-timeout=3"});
  ASSERT_NE(server, nullptr);
  // A client that connects and says nothing holds the only slot...
  auto silent = connectAndReadModeLine(server->shellAddr, nullptr);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  // ...so the next one is turned away at once, without a mode line.
  auto turnedAway = connectAndReadModeLine(server->shellAddr, nullptr);
  EXPECT_FALSE(turnedAway.ok());
  // The silent one is dropped after the handshake time-out.
  (*silent)->setReadDeadline(std::chrono::steady_clock::now() + kIo);
  uint8_t b = 0;
  auto n = (*silent)->read({&b, 1});
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::EndOfStream)) << n.error().message();
  // And its slot becomes free again.
  EXPECT_TRUE(eventually(
      [&] {
        auto cs = login(server->shellAddr, testUser(1));
        return cs.ok() && cs->authReply.find("Authentication successful!") != std::string::npos;
      },
      kIo));
}

// A base-protocol client that stops reading while its shell writes: each
// send waits for room at most the handshake time-out, then the session ends
// and the shell is hung up, instead of the relay waiting for ever.
TEST(ServerLimits, AClientThatStopsReadingLosesItsSessionWithinTheSendLimit) {
  auto server = ServerProcess::start({"--users=1", "--no-knock", "--handshake-timeout=2"});
  ASSERT_NE(server, nullptr);
  auto cs = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  ASSERT_TRUE(cs->send("echo running\n").ok());
  ASSERT_TRUE(cs->readUntil("running", kIo).ok());
  ASSERT_EQ(server->children().size(), 1u);
  // Output without end, and nobody reads it.
  ASSERT_TRUE(cs->send("yes flood\n").ok());
  EXPECT_TRUE(server->waitForLog("send to client failed", 20s)) << server->log();
  EXPECT_TRUE(eventually([&] { return server->children().empty(); }, kIo));
}

TEST(ServerLifecycle, TerminationHangsUpSessionsAndExitsCleanly) {
  auto server = ServerProcess::start({"--users=1", "--no-knock"});
  ASSERT_NE(server, nullptr);
  auto cs = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  ASSERT_TRUE(cs->send("echo running\n").ok());
  ASSERT_TRUE(cs->readUntil("running", kIo).ok());
  ASSERT_EQ(server->children().size(), 1u);

  server->signal(SIGTERM);
  const auto status = server->waitExit(kIo);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(cs->readToEnd(kIo).ok());
}

TEST(ServerStartup, RefusesToStartWithoutItsSettings) {
  const std::string mn = "--mnemonic-file=" + mnemonicFile();
  // A login password file beside the mnemonic that others may read.
  const std::string openPassword =
      mnemonicFile().substr(0, mnemonicFile().rfind('/')) + "/open-password";
  {
    const int fd = ::open(openPassword.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "pw\n", 3), 3);
    ::close(fd);
    ASSERT_EQ(::chmod(openPassword.c_str(), 0644), 0);
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool password;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no password",
       {"--server-idx=1000", "--users=1", mn},
       false,
       1,
       "MURL_LOGIN_PASSWORD is not set"},
      {"unknown option",
       {"--server-idx=1000", "--users=1", mn, "--secret=abc"},
       true,
       2,
       "unknown option"},
      {"no users", {"--server-idx=1000", mn}, true, 2, "--users is required"},
      {"configuration file missing",
       {"--config=/nonexistent/murl-server.conf", "--server-idx=1000", "--users=1", mn},
       true,
       2,
       "cannot read the configuration: cannot open /nonexistent/murl-server.conf"},
      {"login password file others may read",
       {"--server-idx=1000", "--users=1", mn, "--login-password-file=" + openPassword},
       true,
       1,
       "permissions 0644 of " + openPassword + " are too open"},
      {"server index out of range", {"--server-idx=999", "--users=1", mn}, true, 2, "--server-idx"},
      {"missing mnemonic file",
       {"--server-idx=1000", "--users=1", "--mnemonic-file=/nonexistent/m"},
       true,
       1,
       "cannot open"},
      {"no terminal to prompt on",
       {"--server-idx=1000", "--users=1"},
       true,
       1,
       "failed to read master secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ServerProcess::spawn(c.args, c.password);
    ASSERT_NE(p, nullptr);
    const auto status = p->waitExit(kIo);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_TRUE(p->waitForLog(c.message, kIo)) << p->log();
  }
}

}  // namespace
}  // namespace murl::server::testing
