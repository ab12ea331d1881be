// The channel code against peers that fail on purpose, in this process:
// each fault ends the knock, the connect or the handshake with its error
// inside the deadline, and a batch of such runs leaves no descriptor or
// thread behind.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/handshake.h"
#include "channel/knock.h"
#include "faults/fault_support.h"

namespace murl::faults {
namespace {

using channel::testing::Captured;
using channel::testing::DeadPort;
using channel::testing::Listener;
using channel::testing::Peer;
using ::testing::HasSubstr;

size_t countEntries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;  // the directory stream's own descriptor is closed again here
}
size_t openDescriptors() {
  return countEntries("/proc/self/fd");
}
size_t threads() {
  return countEntries("/proc/self/task");
}

channel::KnockRequest knockTo(const std::string& address) {
  channel::KnockRequest r;
  r.address = address;
  r.username = "fault.user";
  r.userIndex = 1;
  r.shellType = "vesh";
  r.hashes.assign(12, std::string(64, 'a'));
  r.ioTimeout = 1s;
  r.settleDelay = 0ms;
  return r;
}

// Dials the listener, runs the client's handshake and returns its outcome.
Status handshakeAgainst(Listener& listener, std::chrono::milliseconds modeLineTimeout) {
  auto dialed = Conn::dial(listener.address(), 5s);
  if (!dialed) return dialed.error();
  std::unique_ptr<Conn> conn = std::move(*dialed);
  channel::LineReader reader(*conn);
  channel::HandshakeConfig config;
  config.username = "fault.user";
  config.password = asBytes(kLoginPassword);
  config.protocolMode = "MURL/2.0-PQ-HYBRID";
  config.modeLineTimeout = modeLineTimeout;
  std::unique_ptr<EncryptedSession> session;
  Captured out;
  auto result = channel::performHandshake(
      *conn, reader, config,
      [&]() -> Result<EncryptedSession*> {
        const auto& keys = storedKeys();
        auto s = EncryptedSession::create(keys.clientToServer, keys.serverToClient,
                                          channel::Role::Client);
        if (!s) return s.error();
        session = std::move(*s);
        return session.get();
      },
      out.file());
  if (!result) return result.error();
  // In the stream: read until the scripted server's fault ends it.
  std::vector<uint8_t> buf(4096);
  conn->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto n = session->ReadStream(*conn, buf);
    if (!n) return n.error().wrap("stream");
  }
}

struct Fault {
  const char* name;
  // The scripted server's behaviour on its accepted connection.
  std::function<void(std::unique_ptr<Conn>&)> serve;
  bool knock;                         // true: the fault hits the knock, false: the shell handshake
  std::vector<std::string> expected;  // substrings of the client's error
  std::chrono::milliseconds bound;    // the client must have ended by then
};

std::vector<Fault> faultTable() {
  return {
      {"knock server resets after reading the knock",
       [](std::unique_ptr<Conn>& c) {
         drainToEnd(*c);
         resetConnection(c);
       },
       true,
       {"failed to read knock response", "connection reset by peer"},
       5s},
      {"knock server dies without a reply",
       [](std::unique_ptr<Conn>& c) {
         drainToEnd(*c);
         c.reset();
       },
       true,
       {"failed to read knock response", "EOF"},
       5s},
      {"knock server trickles its reply a byte at a time",
       [](std::unique_ptr<Conn>& c) {
         drainToEnd(*c);
         trickle(*c, "Authorization successful\n", 300ms);
       },
       true,
       {"failed to read knock response", "i/o timeout"},
       5s},
      {"mode line of 1 MiB without a line feed",
       [](std::unique_ptr<Conn>& c) {
         (void)c->writeAll(asBytes(std::string(1 << 20, 'M')));
         drainToEnd(*c);
       },
       false,
       {"failed to read server mode", "line too long"},
       5s},
      {"mode line trickled a byte at a time",
       [](std::unique_ptr<Conn>& c) { trickle(*c, "SERVER_MODE:MURL/2.0-PQ-HYBRID\n", 300ms); },
       false,
       {"failed to read server mode", "i/o timeout"},
       5s},
      {"server dies mid-handshake",
       [](std::unique_ptr<Conn>& c) {
         (void)takeLogin(*c, storedKeys());
         c.reset();
       },
       false,
       {"failed to read auth response", "EOF"},
       5s},
      {"server resets mid-handshake",
       [](std::unique_ptr<Conn>& c) {
         (void)takeLogin(*c, storedKeys());
         resetConnection(c);
       },
       false,
       {"failed to read auth response", "connection reset by peer"},
       5s},
      {"server dies mid-stream",
       [](std::unique_ptr<Conn>& c) {
         auto session = serveHandshake(*c, storedKeys());
         if (session) (void)session->WriteStream(*c, asBytes("partial output"));
         c.reset();
       },
       false,
       {"stream", "EOF"},
       5s},
      {"server resets mid-stream",
       [](std::unique_ptr<Conn>& c) {
         auto session = serveHandshake(*c, storedKeys());
         if (session) (void)session->WriteStream(*c, asBytes("partial output"));
         resetConnection(c);
       },
       false,
       {"stream", "connection reset by peer"},
       5s},
  };
}

// Runs one fault; returns the client's error text (empty when it succeeded).
std::string runFault(const Fault& fault) {
  // The keys take a 64 MiB derivation the first time; not inside the timing,
  // where the scripted server would owe its mode line meanwhile.
  (void)storedKeys();
  Listener listener;
  Peer peer([&] {
    auto conn = listener.accept(10s);
    if (conn) fault.serve(conn);
  });
  const auto start = std::chrono::steady_clock::now();
  Status status;
  if (fault.knock) {
    Captured out;
    status = channel::performKnock(knockTo(listener.address()), out.file());
  } else {
    status = handshakeAgainst(listener, 1s);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, fault.bound) << fault.name;
  peer.join();
  return status.ok() ? std::string() : status.error().message();
}

TEST(ChannelFaults, EachFaultEndsWithItsErrorInTime) {
  for (const Fault& fault : faultTable()) {
    SCOPED_TRACE(fault.name);
    const std::string error = runFault(fault);
    ASSERT_FALSE(error.empty()) << "the client did not notice the fault";
    for (const std::string& part : fault.expected) EXPECT_THAT(error, HasSubstr(part));
  }
}

TEST(ChannelFaults, KnockAcceptedButThePortNeverOpens) {
  DeadPort port;
  Captured out;
  const auto start = std::chrono::steady_clock::now();
  auto conn =
      channel::connectWithRetries(port.address(), channel::kConnectAttempts, 1s, 10ms, out.file());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error().message(),
              HasSubstr("failed to connect to SSH server after 5 attempts: "));
  EXPECT_THAT(conn.error().message(), HasSubstr("connection refused"));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_THAT(out.text(), HasSubstr("Attempt " + std::to_string(i) + "/5 failed: "));
  }
}

// One round of every fault first: libraries open what they keep for the
// life of the process (random sources, caches) on first use, which is not a
// leak. After that, further rounds must leave the counts where they were.
TEST(ChannelFaults, FaultsLeakNoDescriptorsOrThreads) {
  const auto table = faultTable();
  for (const Fault& fault : table) (void)runFault(fault);
  const size_t fdsBefore = openDescriptors();
  const size_t threadsBefore = threads();
  for (int round = 0; round < 2; ++round) {
    for (const Fault& fault : table) (void)runFault(fault);
    DeadPort port;
    Captured out;
    (void)channel::connectWithRetries(port.address(), 2, 1s, 1ms, out.file());
  }
  EXPECT_EQ(openDescriptors(), fdsBefore);
  EXPECT_EQ(threads(), threadsBefore);
}

}  // namespace
}  // namespace murl::faults
