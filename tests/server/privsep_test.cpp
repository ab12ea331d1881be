// The server's processes: the messages between them, the monitor's order,
// and what a session's network process is and holds while it runs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/encrypted_session.h"
#include "derive/enrolment.h"
#include "privsep_ipc.h"
#include "server_context.h"
#include "server_harness.h"
#include "session_monitor.h"
#include "support/root_only.h"

namespace murl::server::testing {
namespace {

using namespace std::chrono_literals;
using privsep::Type;

constexpr auto kIo = 20s;  // generous: the machine may be slow and loaded

std::vector<uint8_t> bodyOf(const privsep::Writer& w) {
  const auto b = w.bytes();
  return {b.begin() + 1, b.end()};
}

// Every message parses back to what was encoded, and refuses one byte less
// or one byte more: a field may not be cut short nor a field be added (say,
// a user index the network process would like to choose).
TEST(PrivsepMessages, ParseExactlyWhatWasEncoded) {
  privsep::IdentifyRequest id;
  id.version = 2;
  id.serverNonce.fill(1);
  id.clientNonce.fill(2);
  id.shared.assign(32, 3);
  id.th.fill(4);
  id.resumable = true;
  id.resume = channel::ResumeId{};
  id.record.assign(40, 5);
  privsep::TerminalRequest term{50, 132, 0, 0, "xterm"};
  privsep::ClaimRequest claim;
  claim.proof.fill(6);
  claim.clientReceived = 77;
  claim.protocolMode = "MURL/2.0-PQ-HYBRID";
  claim.unread.assign(10, 7);
  privsep::NetworkSettings settings;
  settings.offeredFeatures = {"ctrl", "resume"};
  settings.sandboxUser = "_murl";
  const privsep::HandOver handOver{"192.0.2.7", std::vector<int64_t>{3, 9}};

  const struct {
    const char* what;
    std::vector<uint8_t> body;
    std::function<bool(std::span<const uint8_t>)> parses;
  } cases[] = {
      {"IDENTIFY", bodyOf(privsep::encodeIdentify(id)),
       [&](auto b) {
         auto r = privsep::parseIdentify(b);
         return r.ok() && r->version == 2 && r->record == id.record && r->resume.has_value();
       }},
      {"START_SHELL", bodyOf(privsep::encodeTerminal(term)),
       [&](auto b) {
         auto r = privsep::parseTerminal(b);
         return r.ok() && r->cols == 132 && r->term == "xterm";
       }},
      {"CLAIM", bodyOf(privsep::encodeClaim(claim)),
       [&](auto b) {
         auto r = privsep::parseClaim(b);
         return r.ok() && r->clientReceived == 77 && r->unread == claim.unread;
       }},
      {"SETUP", bodyOf(privsep::encodeSetup(settings)),
       [&](auto b) {
         auto r = privsep::parseSetup(b);
         return r.ok() && r->offeredFeatures == settings.offeredFeatures &&
                r->sandboxUser == "_murl";
       }},
      {"CONNECTION", bodyOf(privsep::encodeConnection("127.0.0.1")),
       [&](auto b) {
         auto r = privsep::parseConnection(b);
         return r.ok() && *r == "127.0.0.1";
       }},
      {"HAND_OVER", bodyOf(privsep::encodeHandOver(handOver)),
       [&](auto b) {
         auto r = privsep::parseHandOver(b);
         return r.ok() && r->peer == handOver.peer && r->admitted == handOver.admitted;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.parses(c.body));
    std::vector<uint8_t> shorter(c.body.begin(), c.body.end() - 1);
    EXPECT_FALSE(c.parses(shorter));
    std::vector<uint8_t> longer = c.body;
    for (int i = 0; i < 8; ++i) longer.push_back(i == 7 ? 2 : 0);  // "user index 2"
    EXPECT_FALSE(c.parses(longer));
  }
}

// The monitor's side of a connection, driven by the test in the place of
// the network process.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto enrolment = derive::decodeEnrolment(enrolmentText(testUser(1)));
    ASSERT_TRUE(enrolment.ok()) << enrolment.error().message();
    std::vector<derive::Enrolment> enrolments;
    enrolments.push_back(std::move(*enrolment));
    auto users = UserTable::fromEnrolments(std::move(enrolments), kServerIndex, {});
    ASSERT_TRUE(users.ok()) << users.error().message();
    auto served = std::make_shared<Served>();
    served->options.noKnock = true;
    served->users = std::move(*users);
    m_ctx.options.noKnock = true;
    m_ctx.loginPassword = SecretString(kPassword);
    m_ctx.shellCommand.argv = {"/bin/sh"};
    m_ctx.shellCommand.env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
    m_ctx.shellCommand.workingDirectory = "/";
    m_ctx.served.replace(std::move(served));

    auto requests = privsep::socketPair();
    auto notices = privsep::socketPair();
    ASSERT_TRUE(requests.ok() && notices.ok());
    m_requests = std::move(requests->first);
    m_notices = std::move(notices->first);
    ::testing::internal::CaptureStderr();
    m_capturing = true;
    m_monitor = std::thread(
        [this, r = std::move(requests->second), n = std::move(notices->second)]() mutable {
          serveNetworkProcess(m_ctx, "127.0.0.1", std::move(r), std::move(n));
        });
    auto setup = privsep::receive(m_requests.get(), std::chrono::steady_clock::now() + kIo);
    ASSERT_TRUE(setup.ok()) << setup.error().message();
    EXPECT_EQ(setup->type, Type::Setup);
  }
  void TearDown() override {
    m_requests.reset();
    if (m_monitor.joinable()) m_monitor.join();
    if (m_capturing) m_log = ::testing::internal::GetCapturedStderr();
    m_capturing = false;
  }
  // Sends a request and returns the answer, or the error that ended the
  // monitor's side (EndOfStream: it closed the connection).
  Result<privsep::Message> ask(const privsep::Writer& w, int fd = -1) {
    if (Status s = privsep::send(m_requests.get(), w, fd); !s) return s.error();
    return privsep::receive(m_requests.get(), std::chrono::steady_clock::now() + kIo);
  }
  privsep::Writer firstRecord() {
    const TestUser& u = testUser(1);
    auto session = channel::EncryptedSession::create(u.keys.clientToServer, u.keys.serverToClient,
                                                     channel::Role::Client);
    privsep::IdentifyRequest id;
    auto body = (*session)->Encrypt(asBytes(u.username));
    id.record.assign(body->begin() + 4, body->end());  // without the length field
    return privsep::encodeIdentify(id);
  }
  std::string finish() {
    TearDown();
    return m_log;
  }

  ServerContext m_ctx{
      .options = {}, .gate = KnockGate(30s), .loginPassword = {}, .shellCommand = {}};
  UniqueFd m_requests;
  UniqueFd m_notices;
  std::thread m_monitor;
  bool m_capturing = false;
  std::string m_log;
};

// A request out of order, or one the monitor has no form for, ends the
// connection, with a line in the log.
TEST_F(MonitorTest, OutOfOrderRequestsCloseTheConnection) {
  privsep::Writer password(Type::Password);
  password.raw(asBytes(kPassword));
  privsep::Writer becomeUser2(static_cast<Type>(0x7f));
  becomeUser2.u64(2);
  privsep::IdentifyRequest id;
  id.record.assign(40, 0);
  privsep::Writer identifyNamingAUser = privsep::encodeIdentify(id);
  identifyNamingAUser.u64(2);

  const struct {
    const char* what;
    const privsep::Writer& request;
    const char* logged;
  } cases[] = {
      {"a password before the first record", password, "sent PASSWORD out of order"},
      {"a shell before the login", privsep::encodeTerminal({}), "sent START_SHELL out of order"},
      {"a hang-up with no shell", privsep::Writer(Type::Hangup), "sent HANGUP out of order"},
      {"a request that names a user", becomeUser2, "(an unknown request)"},
      {"a first record with a user index after it", identifyNamingAUser, "IDENTIFY: malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto answer = ask(c.request);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(ErrorKind::EndOfStream)) << answer.error().message();
    EXPECT_NE(finish().find(c.logged), std::string::npos) << m_log;
  }
}

// In order, the monitor answers: this user's connection keys for the first
// record, the login, a shell whose terminal comes with the answer, its end.
// After a refused login nothing more is answered.
TEST_F(MonitorTest, AnswersALoginInOrder) {
  auto identified = ask(firstRecord());
  ASSERT_TRUE(identified.ok()) << identified.error().message();
  ASSERT_EQ(identified->type, Type::Identified);
  privsep::Reader rd(identified->body);
  EXPECT_EQ(rd.u64(), 1u);
  const SecretBytes c2s = rd.secret(32);
  EXPECT_TRUE(std::equal(c2s.begin(), c2s.end(), testUser(1).keys.clientToServer.begin()));

  privsep::Writer password(Type::Password);
  password.raw(asBytes(kPassword));
  auto loggedIn = ask(password);
  ASSERT_TRUE(loggedIn.ok()) << loggedIn.error().message();
  ASSERT_EQ(loggedIn->type, Type::LoggedIn);

  auto shell = ask(privsep::encodeTerminal({30, 100, 0, 0, "dumb"}));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_EQ(shell->type, Type::ShellStarted);
  EXPECT_TRUE(shell->fd.valid());
  auto status = ask(privsep::Writer(Type::Hangup));
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(status->type, Type::Status);
  EXPECT_EQ(status->body[0], 1) << "the shell is reaped";

  TearDown();
  SetUp();
  ASSERT_TRUE(ask(firstRecord()).ok());
  privsep::Writer wrong(Type::Password);
  wrong.raw(asBytes(std::string_view("not the password")));
  auto refused = ask(wrong);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->type, Type::Refused);
  auto after = ask(privsep::encodeTerminal({}));
  EXPECT_FALSE(after.ok());
  EXPECT_NE(finish().find("wrong password"), std::string::npos) << m_log;
}

// The network process of each session, from the server's log.
std::vector<pid_t> networkProcesses(ServerProcess& server) {
  std::vector<pid_t> pids;
  const std::string log = server.log();
  static const std::regex line("network process ([0-9]+)\n");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    pids.push_back(static_cast<pid_t>(std::stoi((*it)[1].str())));
  }
  return pids;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a /proc status line ("Uid:\t0\t0\t0\t0" gives "0 0 0 0").
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(name + ":")) continue;
    std::string v = l.substr(name.size() + 1);
    std::string out;
    std::istringstream words(v);
    for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  return {};
}

// Whether any readable mapping of the process holds `needle`. Regions are
// read a piece at a time; the huge reservations a sanitizer's runtime
// makes (its shadow memory) are passed over.
bool memoryHolds(pid_t pid, std::span<const uint8_t> needle) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  std::ifstream mem(base + "/mem", std::ios::binary);
  const std::string wanted(reinterpret_cast<const char*>(needle.data()), needle.size());
  constexpr unsigned long kPiece = 1 << 20;
  constexpr unsigned long kLargest = 1ul << 30;
  std::string buf;
  for (std::string l; std::getline(maps, l);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(l.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (to - from > kLargest || l.find("[vvar]") != std::string::npos) continue;
    for (unsigned long at = from; at < to; at += kPiece) {
      // Each piece starts a needle's length early, so that no match is cut.
      const unsigned long start = at > from + wanted.size() ? at - wanted.size() : from;
      const unsigned long end = std::min(to, at + kPiece);
      buf.assign(end - start, '\0');
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(start));
      if (!mem.read(buf.data(), static_cast<std::streamsize>(buf.size()))) continue;
      if (buf.find(wanted) != std::string::npos) return true;
    }
  }
  return false;
}

// As root, each session's network process runs as the unprivileged
// account, in the empty directory, without privileges or new ones, under
// the system call filter, and holds none of the secrets it has no need of.
TEST(PrivsepProcess, NetworkProcessIsSandboxedAndHoldsNoOtherSecrets) {
  MURL_SKIP_UNLESS_ROOT("the sandbox's account and root change need root");
  const passwd* account = ::getpwnam("nobody");  // the harness's unprivileged account
  ASSERT_NE(account, nullptr);
  auto server = ServerProcess::start({"--users=1,2", "--no-knock"});
  ASSERT_NE(server, nullptr);
  auto session = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(session.ok()) << session.error().message() << "\n" << server->log();
  ASSERT_TRUE(session->send("echo SB-$((2*3))\n").ok());
  ASSERT_TRUE(session->readUntil("SB-6", kIo).ok()) << server->log();
  const std::vector<pid_t> pids = networkProcesses(*server);
  ASSERT_EQ(pids.size(), 1u) << server->log();
  const pid_t child = pids.front();

  const std::string uid = std::to_string(account->pw_uid);
  const std::string gid = std::to_string(account->pw_gid);
  EXPECT_EQ(statusField(child, "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(statusField(child, "Gid"), gid + " " + gid + " " + gid + " " + gid);
  EXPECT_EQ(statusField(child, "Groups"), gid);
  EXPECT_EQ(statusField(child, "NoNewPrivs"), "1");
  EXPECT_EQ(statusField(child, "Seccomp"), "2");
  EXPECT_EQ(statusField(child, "CapEff"), "0000000000000000");
  EXPECT_EQ(statusField(child, "CapPrm"), "0000000000000000");
  char root[256] = {};
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(child) + "/root").c_str(), root, sizeof root - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(root, static_cast<size_t>(n)), std::string(kPrivsepDirectory));

  // The mnemonic the server derived its users from, the login password,
  // and the other user's session keys are nowhere in its memory.
  std::string mnemonic = fileText(mnemonicFile());
  while (!mnemonic.empty() && (mnemonic.back() == '\n')) mnemonic.pop_back();
  const TestUser& other = testUser(2);
  EXPECT_FALSE(memoryHolds(child, asBytes(mnemonic)));
  EXPECT_FALSE(memoryHolds(child, asBytes(kPassword)));
  EXPECT_FALSE(memoryHolds(child, other.keys.clientToServer));
  EXPECT_FALSE(memoryHolds(child, other.keys.serverToClient));
  // The search does find what the process does hold: its protocol's texts.
  EXPECT_TRUE(memoryHolds(child, asBytes(std::string_view("SERVER_MODE:"))));
  ASSERT_TRUE(session->send("exit\n").ok());
  EXPECT_TRUE(session->readToEnd(kIo).ok());
}

// A network process that crashes costs its own session and nothing else:
// the other session and the listener go on.
TEST(PrivsepProcess, ACrashedNetworkProcessEndsOnlyItsSession) {
  auto server = ServerProcess::start({"--users=1,2", "--no-knock"});
  ASSERT_NE(server, nullptr);
  auto a = login(server->shellAddr, testUser(1));
  auto b = login(server->shellAddr, testUser(2));
  ASSERT_TRUE(a.ok() && b.ok()) << server->log();
  ASSERT_TRUE(a->send("echo A-$((1+1))\n").ok());
  ASSERT_TRUE(a->readUntil("A-2", kIo).ok()) << server->log();
  ASSERT_TRUE(b->send("echo B-$((2+2))\n").ok());
  ASSERT_TRUE(b->readUntil("B-4", kIo).ok()) << server->log();
  const std::vector<pid_t> pids = networkProcesses(*server);
  ASSERT_EQ(pids.size(), 2u) << server->log();

  ASSERT_EQ(::kill(pids[0], SIGSEGV), 0);
  const Status ended = a->readToEnd(kIo);  // closed or reset: either way it ends
  EXPECT_TRUE(ended.ok() || !ended.error().is(ErrorKind::Timeout)) << "still open";
  // By SIGSEGV, or, under a sanitizer whose report the sandbox cuts short, SIGSYS.
  EXPECT_TRUE(server->waitForLog("ended by signal ", kIo)) << server->log();
  ASSERT_TRUE(b->send("echo STILL-$((3+3))\n").ok());
  EXPECT_TRUE(b->readUntil("STILL-6", kIo).ok()) << server->log();
  auto c = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(c.ok()) << server->log();
  ASSERT_TRUE(c->send("echo NEW-$((4+4))\nexit\n").ok());
  EXPECT_TRUE(c->readUntil("NEW-8", kIo).ok()) << server->log();
  ASSERT_TRUE(b->send("exit\n").ok());
  EXPECT_TRUE(b->readToEnd(kIo).ok());
}

// Stopping the listener leaves running sessions alone: after a restart on
// the same addresses both still work and end normally, and a new session
// goes to the new listener.
TEST(PrivsepProcess, SessionsOutliveARestartOfTheListener) {
  SpawnOptions keep;
  keep.stopSessions = false;
  auto first = ServerProcess::start({"--users=1,2", "--no-knock"}, keep);
  ASSERT_NE(first, nullptr);
  auto a = login(first->shellAddr, testUser(1));
  auto b = login(first->shellAddr, testUser(2));
  ASSERT_TRUE(a.ok() && b.ok()) << first->log();
  const std::string address = first->shellAddr;
  first->signal(SIGTERM);
  ASSERT_EQ(first->waitExit(kIo), std::optional<int>(0)) << first->log();
  // The last line may still be on its way through the log pipe.
  EXPECT_TRUE(first->waitForLog("2 sessions go on", kIo)) << first->log();

  auto second = ServerProcess::start({"--users=1,2", "--no-knock", "--shell-listen=" + address});
  ASSERT_NE(second, nullptr);
  for (auto* s : {&*a, &*b}) {
    ASSERT_TRUE(s->send("echo ALIVE-$((5*5))\n").ok());
    EXPECT_TRUE(s->readUntil("ALIVE-25", kIo).ok()) << first->log();
  }
  auto c = login(second->shellAddr, testUser(1));
  ASSERT_TRUE(c.ok()) << second->log();
  ASSERT_TRUE(c->send("echo NEW-$((6*6))\n").ok());
  EXPECT_TRUE(c->readUntil("NEW-36", kIo).ok()) << second->log();
  for (auto* s : {&*a, &*b, &*c}) {
    ASSERT_TRUE(s->send("exit\n").ok());
    EXPECT_TRUE(s->readToEnd(kIo).ok());
  }
}

}  // namespace
}  // namespace murl::server::testing
