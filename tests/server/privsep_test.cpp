// The server's processes: the messages between them, the monitor's order,
// and what a session's network process is and holds while it runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/encrypted_session.h"
#include "derive/enrolment.h"
#include "knock_service.h"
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

UserTable enrolledUsers(std::initializer_list<int64_t> indices) {
  std::vector<derive::Enrolment> enrolments;
  for (const int64_t i : indices) {
    auto e = derive::decodeEnrolment(enrolmentText(testUser(i)));
    if (!e) ADD_FAILURE() << e.error().message();
    if (e) enrolments.push_back(std::move(*e));
  }
  auto users = UserTable::fromEnrolments(std::move(enrolments), kServerIndex, {});
  if (!users) ADD_FAILURE() << users.error().message();
  return users ? std::move(*users) : UserTable();
}

// A knock process has one knock checked. One that was taken over and
// sends a second knock after its first (here a good one after a bad one)
// gets the first verdict and a closed socket: the second opens no window.
TEST(PrivsepKnock, TheListenerTakesOneKnockPerProcess) {
  const UserTable users = enrolledUsers({1});
  KnockGate gate(30s);
  auto pair = privsep::socketPair();
  ASSERT_TRUE(pair.ok());
  UniqueFd listenerEnd = std::move(pair->first);
  const UniqueFd child = std::move(pair->second);
  auto good = parseKnockMessage(knockMessage(testUser(1)));
  ASSERT_TRUE(good.ok()) << good.error().message();
  KnockMessage bad = *good;
  bad.hashes[3] = std::string(64, '0');
  ASSERT_TRUE(privsep::send(child.get(), encodeKnockFields(bad)).ok());
  ASSERT_TRUE(privsep::send(child.get(), encodeKnockFields(*good)).ok());

  // As the listener's loop does: the socket is answered while it is open.
  int decided = 0;
  for (int round = 0; round < 4 && listenerEnd.valid(); ++round) {
    answerKnockProcess(listenerEnd, "127.0.0.1", users, gate, [&] { ++decided; });
  }
  EXPECT_FALSE(listenerEnd.valid()) << "the socket stays open after the verdict";
  EXPECT_EQ(decided, 1);
  EXPECT_TRUE(gate.usersFor("127.0.0.1").empty()) << "the second knock opened a window";
  // The process hears the refusal, then the end of its socket; a socket
  // closed with the second knock unread may end (reset) before the verdict
  // is read.
  for (;;) {
    auto m = privsep::receive(child.get(), std::chrono::steady_clock::now() + kIo);
    if (!m) {
      EXPECT_TRUE(m.error().is(ErrorKind::EndOfStream)) << m.error().message();
      break;
    }
    EXPECT_EQ(m->type, Type::KnockVerdict);
    EXPECT_EQ(m->body.size() == 1 ? m->body[0] : 2, 0);
  }
}

// Whether `needle` occurs anywhere in `haystack`.
bool holds(std::span<const uint8_t> haystack, std::span<const uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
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
    served->options.connKey = m_policy;
    served->options.offerPq = m_offerPq;
    served->options.handshakeTimeout = m_handshakeTimeout;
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
    // The monitor's nonces for the offers, before the network process
    // would send its mode line.
    auto nonces = privsep::receive(m_requests.get(), std::chrono::steady_clock::now() + kIo);
    ASSERT_TRUE(nonces.ok()) << nonces.error().message();
    ASSERT_EQ(nonces->type, Type::Nonces);
    auto parsed = privsep::parseNonces(nonces->body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    m_nonces = *parsed;
  }
  // A new monitor, with the ConnKey setting `policy`.
  void restart(ConnKeyPolicy policy) {
    TearDown();
    m_policy = policy;
    SetUp();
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
  // What the network process of user 1's connection sends as IDENTIFY:
  // the first record keyed with key-exchange `version` under `serverNonce`
  // (and a client nonce, X25519 result and transcript hash of its own), and
  // the connection keys the monitor should answer with.
  struct KeyedRecord {
    privsep::Writer identify{Type::Identify};
    SecretBytes clientToServer;
    SecretBytes serverToClient;
  };
  static KeyedRecord keyedRecord(int version, const channel::ConnKeyNonce& serverNonce) {
    const TestUser& u = testUser(1);
    KeyedRecord out;
    out.clientToServer = u.keys.clientToServer;
    out.serverToClient = u.keys.serverToClient;
    privsep::IdentifyRequest id;
    id.version = version;
    if (version > 0) {
      channel::ConnKeyAgreement agreement;
      agreement.version = version;
      agreement.nonces.server = serverNonce;
      EXPECT_TRUE(crypto::randomBytes(agreement.nonces.client).ok());
      if (version >= 2) {
        agreement.shared.resize(32);
        EXPECT_TRUE(crypto::randomBytes(agreement.shared).ok());
        EXPECT_TRUE(crypto::randomBytes(agreement.th).ok());
      }
      auto keys = channel::deriveConnectionKeys(out.clientToServer, out.serverToClient, agreement);
      EXPECT_TRUE(keys.ok());
      out.clientToServer = std::move(keys->clientToServer);
      out.serverToClient = std::move(keys->serverToClient);
      id.serverNonce = serverNonce;
      id.clientNonce = agreement.nonces.client;
      id.shared = agreement.shared;
      id.th = agreement.th;
    }
    auto session = channel::EncryptedSession::create(out.clientToServer, out.serverToClient,
                                                     channel::Role::Client);
    auto body = (*session)->Encrypt(asBytes(u.username));
    id.record.assign(body->begin() + 4, body->end());  // without the length field
    out.identify = privsep::encodeIdentify(id);
    return out;
  }
  // User 1's first record as a client that took this monitor's version-2
  // offer sends it.
  privsep::Writer firstRecord() { return keyedRecord(2, m_nonces.v2).identify; }
  std::string finish() {
    TearDown();
    return m_log;
  }

  ServerContext m_ctx{
      .options = {}, .gate = KnockGate(30s), .loginPassword = {}, .shellCommand = {}};
  ConnKeyPolicy m_policy = ConnKeyPolicy::Require;
  bool m_offerPq = true;
  std::chrono::seconds m_handshakeTimeout{10};
  privsep::OfferNonces m_nonces{};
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
  const KeyedRecord record = keyedRecord(2, m_nonces.v2);
  auto identified = ask(record.identify);
  ASSERT_TRUE(identified.ok()) << identified.error().message();
  ASSERT_EQ(identified->type, Type::Identified);
  privsep::Reader rd(identified->body);
  EXPECT_EQ(rd.u64(), 1u);
  // This connection's keys, never the user's long-term session keys.
  const SecretBytes c2s = rd.secret(32);
  const SecretBytes s2c = rd.secret(32);
  EXPECT_EQ(c2s, record.clientToServer);
  EXPECT_EQ(s2c, record.serverToClient);
  EXPECT_FALSE(holds(identified->body, testUser(1).keys.clientToServer));
  EXPECT_FALSE(holds(identified->body, testUser(1).keys.serverToClient));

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

// A network process that asks and never reads the answers must not leave
// its monitor stuck in a send: that monitor would answer nothing else, nor
// stop when told to. It ends the connection instead, with a log line.
TEST_F(MonitorTest, ANetworkProcessThatReadsNoAnswersIsCutOff) {
  ASSERT_EQ(ask(firstRecord())->type, Type::Identified);
  privsep::Writer password(Type::Password);
  password.raw(asBytes(kPassword));
  ASSERT_EQ(ask(password)->type, Type::LoggedIn);
  auto shell = ask(privsep::encodeTerminal({24, 80, 0, 0, "dumb"}));
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  ASSERT_EQ(shell->type, Type::ShellStarted);

  // Requests, as fast as they go, and not one answer read.
  const uint8_t request = static_cast<uint8_t>(Type::ShellStatus);
  const auto floodEnd = std::chrono::steady_clock::now() + 10s;
  int blocked = 0;
  for (int i = 0; i < 20000 && blocked < 100 && std::chrono::steady_clock::now() < floodEnd; ++i) {
    if (::send(m_requests.get(), &request, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
      blocked = 0;
      continue;
    }
    if (errno != EAGAIN) break;  // the monitor has closed the connection
    ++blocked;
    // Until there is room again, or the monitor hangs up.
    pollfd room{m_requests.get(), POLLOUT, 0};
    (void)::poll(&room, 1, 10);
  }
  pollfd p{m_requests.get(), POLLRDHUP, 0};
  EXPECT_TRUE(eventually(
      [&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0; }, kIo))
      << "the monitor still holds the connection";
  EXPECT_NE(finish().find("connection closed"), std::string::npos) << m_log;
}

// A network process that never logs its client in (one taken over before
// the login, say) is ended by its monitor, whatever it does itself, rather
// than holding a connection slot for ever.
TEST_F(MonitorTest, ANetworkProcessThatNeverLogsInIsEnded) {
  m_handshakeTimeout = 1s;
  restart(m_policy);
  pollfd p{m_requests.get(), POLLRDHUP, 0};
  EXPECT_TRUE(eventually(
      [&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0; }, kIo))
      << "the monitor still holds the connection";
  EXPECT_NE(finish().find("no login within 2 s: connection closed"), std::string::npos) << m_log;
}

// The monitor keys a connection only as the ConnKey setting allows, whatever
// the network process names: a compromised one cannot have the long-term
// session keys sent where the server requires connection keys.
TEST_F(MonitorTest, KeysAConnectionOnlyAsTheConnKeySettingAllows) {
  const struct {
    ConnKeyPolicy policy;
    int version;
    bool allowed;
  } cases[] = {
      {ConnKeyPolicy::Require, 0, false},   {ConnKeyPolicy::RequireV2, 0, false},
      {ConnKeyPolicy::RequireV2, 1, false}, {ConnKeyPolicy::Off, 1, false},
      {ConnKeyPolicy::Off, 2, false},       {ConnKeyPolicy::Off, 0, true},
      {ConnKeyPolicy::Offer, 0, true},      {ConnKeyPolicy::Offer, 1, true},
      {ConnKeyPolicy::Require, 1, true},    {ConnKeyPolicy::RequireV2, 2, true},
      {ConnKeyPolicy::Off, 3, false},       {ConnKeyPolicy::RequireV3, 0, false},
      {ConnKeyPolicy::RequireV3, 1, false}, {ConnKeyPolicy::RequireV3, 2, false},
      {ConnKeyPolicy::Offer, 3, true},      {ConnKeyPolicy::Require, 3, true},
      {ConnKeyPolicy::RequireV2, 3, true},  {ConnKeyPolicy::RequireV3, 3, true},
  };
  for (const auto& c : cases) {
    static const char* const kNames[] = {"off", "offer", "require", "require-v2", "require-v3"};
    SCOPED_TRACE(std::string(kNames[static_cast<int>(c.policy)]) + ", version " +
                 std::to_string(c.version));
    restart(c.policy);
    const KeyedRecord record = keyedRecord(c.version, c.version == 1   ? m_nonces.v1
                                                      : c.version == 2 ? m_nonces.v2
                                                                       : m_nonces.v3);
    auto answer = ask(record.identify);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    if (c.allowed) {
      ASSERT_EQ(answer->type, Type::Identified);
      privsep::Reader rd(answer->body);
      (void)rd.u64();
      EXPECT_EQ(rd.secret(32), record.clientToServer);
      EXPECT_EQ(rd.secret(32), record.serverToClient);
      continue;
    }
    EXPECT_EQ(answer->type, Type::Refused);
    EXPECT_FALSE(holds(answer->body, testUser(1).keys.clientToServer));
    EXPECT_FALSE(holds(answer->body, testUser(1).keys.serverToClient));
    // And the connection is over: not even a password is taken.
    privsep::Writer password(Type::Password);
    password.raw(asBytes(kPassword));
    auto after = ask(password);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().is(ErrorKind::EndOfStream)) << after.error().message();
    EXPECT_NE(finish().find("login from 127.0.0.1 refused: key exchange version " +
                            std::to_string(c.version) +
                            ", which the ConnKey setting does not allow: connection closed"),
              std::string::npos)
        << m_log;
  }
}

// A network process taken over may name post-quantum keys the server does
// not offer (--no-pq), key them under another version's nonce, or send a
// request that is cut short or runs on: each is refused without a key.
TEST_F(MonitorTest, RefusesAForgedPostQuantumIdentify) {
  const auto refusedWith = [&](const privsep::Writer& identify, const std::string& logged) {
    auto answer = ask(identify);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->type, Type::Refused);
    EXPECT_FALSE(holds(answer->body, testUser(1).keys.clientToServer));
    EXPECT_FALSE(holds(answer->body, testUser(1).keys.serverToClient));
    EXPECT_NE(finish().find(logged), std::string::npos) << m_log;
  };
  {
    SCOPED_TRACE("--no-pq");
    m_offerPq = false;
    for (const ConnKeyPolicy policy : {ConnKeyPolicy::Offer, ConnKeyPolicy::RequireV2}) {
      restart(policy);
      refusedWith(keyedRecord(3, m_nonces.v3).identify,
                  "refused: key exchange version 3, which the ConnKey setting does not allow");
    }
    m_offerPq = true;
  }
  for (const int other : {1, 2}) {
    SCOPED_TRACE("version 3 under the nonce of version " + std::to_string(other));
    restart(ConnKeyPolicy::Offer);
    refusedWith(keyedRecord(3, other == 1 ? m_nonces.v1 : m_nonces.v2).identify,
                "refused: a server nonce this monitor did not pick");
  }
  restart(ConnKeyPolicy::Offer);
  const KeyedRecord valid = keyedRecord(3, m_nonces.v3);
  const std::vector<uint8_t> body(valid.identify.bytes().begin() + 1, valid.identify.bytes().end());
  const struct {
    const char* what;
    std::vector<uint8_t> body;
  } malformed[] = {
      {"cut in the transcript hash", {body.begin(), body.begin() + 1 + 64 + 32 + 10}},
      {"one byte short", {body.begin(), body.end() - 1}},
      {"one byte more",
       [&] {
         auto b = body;
         b.push_back(0);
         return b;
       }()},
      {"version 4",
       [&] {
         auto b = body;
         b[0] = 4;
         return b;
       }()},
      {"a record length of 2^32 - 1",
       [&] {
         // version, two nonces, secret, hash, two flags: then the length.
         auto b = body;
         std::fill_n(b.begin() + 1 + 64 + 32 + 32 + 2, 4, uint8_t{0xff});
         return b;
       }()},
      {"a record over the limit",
       [&] {
         auto request = privsep::parseIdentify(body);
         EXPECT_TRUE(request.ok());
         request->record.assign(privsep::kMaxRecord + 1, 0x5a);
         const privsep::Writer encoded = privsep::encodeIdentify(*request);
         const auto bytes = encoded.bytes();
         return std::vector<uint8_t>(bytes.begin() + 1, bytes.end());
       }()},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.what);
    restart(ConnKeyPolicy::Offer);
    privsep::Writer forged(Type::Identify);
    forged.raw(c.body);
    auto answer = ask(forged);
    if (answer.ok()) {
      EXPECT_NE(answer->type, Type::Identified);
      EXPECT_FALSE(holds(answer->body, testUser(1).keys.clientToServer));
    }
    EXPECT_NE(finish().find("IDENTIFY"), std::string::npos) << m_log;
  }
}

// A login's first record and password, captured from one monitor's network
// process, do not log in through another monitor: each monitor picks its
// own server nonces, and takes a first record keyed with no other.
TEST_F(MonitorTest, ACapturedLoginReplayedToAnotherMonitorIsRefused) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    restart(ConnKeyPolicy::Offer);
    const channel::ConnKeyNonce first = version == 1 ? m_nonces.v1 : m_nonces.v2;
    const KeyedRecord record = keyedRecord(version, first);
    const auto captured = record.identify.bytes();
    const std::vector<uint8_t> identify(captured.begin(), captured.end());
    auto answer = ask(record.identify);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_EQ(answer->type, Type::Identified);
    privsep::Writer password(Type::Password);
    password.raw(asBytes(kPassword));
    auto loggedIn = ask(password);
    ASSERT_TRUE(loggedIn.ok()) << loggedIn.error().message();
    ASSERT_EQ(loggedIn->type, Type::LoggedIn);

    // The same bytes to the next monitor.
    restart(ConnKeyPolicy::Offer);
    ASSERT_NE(first, version == 1 ? m_nonces.v1 : m_nonces.v2);
    privsep::Writer replay(Type::Identify);
    replay.raw(std::span<const uint8_t>(identify).subspan(1));
    auto refused = ask(replay);
    ASSERT_TRUE(refused.ok()) << refused.error().message();
    EXPECT_EQ(refused->type, Type::Refused);
    auto after = ask(password);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().is(ErrorKind::EndOfStream)) << after.error().message();
    EXPECT_NE(finish().find("refused: a server nonce this monitor did not pick"), std::string::npos)
        << m_log;

    // Nor does the record open when the replay names the new monitor's
    // nonce: the record was keyed with the old one.
    restart(ConnKeyPolicy::Offer);
    auto request = privsep::parseIdentify(std::span<const uint8_t>(identify).subspan(1));
    ASSERT_TRUE(request.ok());
    request->serverNonce = version == 1 ? m_nonces.v1 : m_nonces.v2;
    auto renamed = ask(privsep::encodeIdentify(*request));
    ASSERT_TRUE(renamed.ok()) << renamed.error().message();
    EXPECT_EQ(renamed->type, Type::Refused);
    EXPECT_NE(finish().find("opens under no admitted user's key"), std::string::npos) << m_log;
  }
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
  // Its limits: no byte written to a file; the account's processes and
  // threads, for the default 32 sessions: 2 x (3 x 33 + 65).
  const auto limit = [&](const std::string& name) {
    std::istringstream in(fileText("/proc/" + std::to_string(child) + "/limits"));
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with(name)) continue;
      std::istringstream rest(l.substr(name.size()));
      std::string soft, hard;
      rest >> soft >> hard;
      return soft + " " + hard;
    }
    return std::string();
  };
  EXPECT_EQ(limit("Max file size"), "0 0");
  EXPECT_EQ(limit("Max processes"), "328 328");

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

// The server's direct children whose command line (the title ps shows)
// starts with `title`.
std::vector<pid_t> childrenTitled(const ServerProcess& server, const std::string& title) {
  std::vector<pid_t> out;
  for (const pid_t pid : server.children()) {
    if (fileText("/proc/" + std::to_string(pid) + "/cmdline").starts_with(title)) {
      out.push_back(pid);
    }
  }
  return out;
}

// A session's monitor keeps the credentials of the users whose knock
// window is open for the client's address and no other's: with the
// credentials from enrolment files or derived from the mnemonic, the other
// user's session keys, knock hashes and name are nowhere in its memory.
TEST(PrivsepProcess, MonitorHoldsOnlyTheKnockedUsersCredentials) {
  MURL_SKIP_UNLESS_ROOT("reads another process's memory");
  char tmpl[] = "/tmp/murl-monitor-memory-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const int64_t i : {1, 2}) {
    const std::string path = dir + "/user00" + std::to_string(i) + ".json";
    std::ofstream(path) << enrolmentText(testUser(i));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  const struct {
    const char* form;
    std::vector<std::string> args;
  } forms[] = {
      {"enrolment files",
       {"--server-idx=" + std::to_string(kServerIndex), "--enrolment-dir=" + dir,
        "--knock-listen=127.0.0.1:0", "--shell-listen=127.0.0.1:0", "--shell=/bin/sh",
        "--connkey=offer"}},
      {"mnemonic", standardServerArgs({"--users=1,2"})},
  };
  const TestUser& mine = testUser(1);
  const TestUser& other = testUser(2);
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    auto server = ServerProcess::startWith(f.args);
    ASSERT_NE(server, nullptr);
    // The other user has knocked before, from elsewhere: the listener has
    // handled that user's knock hashes too.
    ASSERT_TRUE(knockAs(server->knockAddr, other, "127.0.0.2").ok()) << server->log();
    ASSERT_TRUE(knockAs(server->knockAddr, mine).ok()) << server->log();
    auto session = login(server->shellAddr, mine);
    ASSERT_TRUE(session.ok()) << session.error().message() << "\n" << server->log();
    ASSERT_TRUE(session->send("echo MEM-$((7*6))\n").ok());
    ASSERT_TRUE(session->readUntil("MEM-42", kIo).ok()) << server->log();
    const std::vector<pid_t> monitors =
        childrenTitled(*server, "murl-server: session user 1 from 127.0.0.1");
    ASSERT_EQ(monitors.size(), 1u) << server->log();
    const pid_t monitor = monitors.front();

    EXPECT_FALSE(memoryHolds(monitor, other.keys.clientToServer));
    EXPECT_FALSE(memoryHolds(monitor, other.keys.serverToClient));
    EXPECT_FALSE(memoryHolds(monitor, asBytes(other.knockHashes[0])));
    EXPECT_FALSE(memoryHolds(monitor, asBytes(other.username)));
    // The search finds what the monitor does hold: its own user's keys.
    EXPECT_TRUE(memoryHolds(monitor, mine.keys.clientToServer));
    ASSERT_TRUE(session->send("exit\n").ok());
    EXPECT_TRUE(session->readToEnd(kIo).ok());
  }
  std::filesystem::remove_all(dir);
}

// Each process of the server names its role where ps shows it; the
// sandboxed ones log only through the process that started them, marked
// with their role, and have /dev/null for standard input and output and
// error, not the server's log.
TEST(PrivsepProcess, ProcessesShowTheirRoleAndChildrenLogThroughTheirParent) {
  auto server = ServerProcess::start({"--users=1"});
  ASSERT_NE(server, nullptr);
  const auto titleOf = [](pid_t pid) {
    const std::string args = fileText("/proc/" + std::to_string(pid) + "/cmdline");
    return args.substr(0, args.find('\0'));
  };
  const auto commOf = [](pid_t pid) {
    std::string comm = fileText("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  };
  EXPECT_EQ(titleOf(server->pid()), "murl-server: listener");
  EXPECT_EQ(commOf(server->pid()), "murl-server");

  auto refused = sendKnock(server->knockAddr, "garbage\n");
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  ASSERT_TRUE(knockAs(server->knockAddr, testUser(1)).ok()) << server->log();
  auto session = login(server->shellAddr, testUser(1));
  ASSERT_TRUE(session.ok()) << session.error().message() << "\n" << server->log();
  ASSERT_TRUE(session->send("echo PS-$((8*8))\n").ok());
  ASSERT_TRUE(session->readUntil("PS-64", kIo).ok()) << server->log();

  const std::vector<pid_t> monitors =
      childrenTitled(*server, "murl-server: session user 1 from 127.0.0.1");
  ASSERT_EQ(monitors.size(), 1u) << server->log();
  EXPECT_EQ(commOf(monitors.front()), "murl-session");
  const std::vector<pid_t> network = networkProcesses(*server);
  ASSERT_EQ(network.size(), 1u) << server->log();
  EXPECT_EQ(titleOf(network.front()), "murl-server: network");
  EXPECT_TRUE(eventually(
      [&] {
        std::set<std::string> titles;
        for (const pid_t pid : server->waitingChildren()) titles.insert(titleOf(pid));
        return titles == std::set<std::string>{"murl-server: spare", "murl-server: knock"};
      },
      kIo))
      << "the processes started ahead";

  // The children's own lines, marked by their parents.
  const std::string net = "network process " + std::to_string(network.front()) + ": ";
  EXPECT_TRUE(server->waitForLog(net + "session of user 1 from 127.0.0.1 started", kIo))
      << server->log();
  EXPECT_TRUE(eventually(
      [&] {
        return std::regex_search(server->log(),
                                 std::regex("knock process [0-9]+: knock from 127.0.0.1: refused"));
      },
      kIo))
      << server->log();
  if (::geteuid() == 0) {  // another account's (or an undumpable) process's descriptors
    for (const int fd : {0, 1, 2}) {
      char target[64] = {};
      const std::string link =
          "/proc/" + std::to_string(network.front()) + "/fd/" + std::to_string(fd);
      ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
      EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
  }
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
