// The built murl, in a real pseudo-terminal, against scripted servers that
// fail on purpose. For each fault: the documented error line or closing
// line, the documented exit status, an end within the deadline that governs
// the step, and the terminal's modes as they were before the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults/fault_support.h"

namespace murl::faults {
namespace {

using channel::testing::DeadPort;
using channel::testing::Listener;
using channel::testing::Peer;
using ::testing::HasSubstr;

// The per-run derivations (three Argon2id computations) come before any
// network step; on a loaded machine they may take a while.
constexpr auto kDerivations = 90s;
// Slack on top of a deadline for process exit and a loaded machine.
constexpr auto kSlack = 4s;

using Serve = std::function<void(std::unique_ptr<Conn>&)>;

void acceptKnock(std::unique_ptr<Conn>& c) {
  drainToEnd(*c);
  (void)c->writeAll(asBytes("Authorization successful\n"));
}

struct ProcessFault {
  const char* name;
  Serve knock;         // null: the run uses -no-knock
  Serve shell;         // null: the shell address is a port nobody listens on
  std::string marker;  // output after which the deadline below runs
  std::chrono::milliseconds deadline;
  int status;
  std::vector<std::string> expected;  // in the output, in this order
};

void PrintTo(const ProcessFault& f, std::ostream* os) {
  *os << f.name;
}

std::vector<ProcessFault> processFaults() {
  const std::string connected = "✅ Connected on attempt 1";
  return {
      {"knock accepted, shell port never opens",
       acceptKnock,
       nullptr,
       "✅ Knock successful. Connecting to SSH port...",
       // one settle second, then five refused attempts with a second between
       6s,
       1,
       {"Attempt 1/5 failed: ", "Attempt 5/5 failed: ",
        "❌ Error: failed to connect to SSH server after 5 attempts: ", "connection refused"}},
      {"knock server resets the connection",
       [](std::unique_ptr<Conn>& c) {
         drainToEnd(*c);
         resetConnection(c);
       },
       nullptr,
       "Total hashes sent: 12",
       5s,
       1,
       {"❌ Error: failed to read knock response: ", "connection reset by peer"}},
      {"knock reply trickled a byte a second",
       [](std::unique_ptr<Conn>& c) {
         drainToEnd(*c);
         trickle(*c, "Authorization successful\n", 1s);
       },
       nullptr,
       "Total hashes sent: 12",
       5s,
       1,
       {"❌ Error: failed to read knock response: ", "i/o timeout"}},
      {"mode line of 1 MiB without a line feed",
       nullptr,
       [](std::unique_ptr<Conn>& c) {
         (void)c->writeAll(asBytes(std::string(1 << 20, 'M')));
         drainToEnd(*c);
       },
       connected,
       5s,
       1,
       {"❌ Error: failed to read server mode: line too long"}},
      {"mode line trickled a byte a second",
       nullptr,
       [](std::unique_ptr<Conn>& c) { trickle(*c, "SERVER_MODE:MURL/2.0-PQ-HYBRID\n", 1s); },
       connected,
       5s,
       1,
       {"❌ Error: failed to read server mode: ", "i/o timeout"}},
      {"server dies mid-handshake",
       nullptr,
       [](std::unique_ptr<Conn>& c) {
         (void)takeLogin(*c, storedKeys());
         c.reset();
       },
       connected,
       5s,
       1,
       {"Establishing encrypted session...", "❌ Error: failed to read auth response: "}},
      {"server resets mid-handshake",
       nullptr,
       [](std::unique_ptr<Conn>& c) {
         (void)takeLogin(*c, storedKeys());
         resetConnection(c);
       },
       connected,
       5s,
       1,
       {"❌ Error: failed to read auth response: ", "connection reset by peer"}},
      {"server dies mid-stream",
       nullptr,
       [](std::unique_ptr<Conn>& c) {
         auto session = serveHandshake(*c, storedKeys());
         if (session) (void)session->WriteStream(*c, asBytes("FAULT-PARTIAL-OUTPUT\r\n"));
         c.reset();
       },
       "FAULT-PARTIAL-OUTPUT",
       5s,
       0,
       {"Session terminated cleanly"}},
      {"server resets mid-stream",
       nullptr,
       [](std::unique_ptr<Conn>& c) {
         auto session = serveHandshake(*c, storedKeys());
         if (session) (void)session->WriteStream(*c, asBytes("FAULT-PARTIAL-OUTPUT\r\n"));
         resetConnection(c);
       },
       "FAULT-PARTIAL-OUTPUT",
       5s,
       0,
       {"Session terminated cleanly"}},
  };
}

class ClientFaultTest : public ::testing::TestWithParam<ProcessFault> {};

TEST_P(ClientFaultTest, EndsWithItsErrorInTimeAndRestoresTheTerminal) {
  if (::access(MURL_BIN_DIR "/murl", X_OK) != 0) GTEST_SKIP() << "murl has not been built";
  const ProcessFault& fault = GetParam();
  (void)storedKeys();  // derive before the clock starts for the scripted server
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  writeStoredBootstrap(dir.path);

  Listener knockListener, shellListener;
  DeadPort deadPort;
  auto serveOne = [](Listener& l, const Serve& serve) {
    return [&l, serve] {
      auto conn = l.accept(kDerivations + 30s);
      if (conn) serve(conn);
    };
  };
  std::optional<Peer> knockPeer, shellPeer;
  if (fault.knock) knockPeer.emplace(serveOne(knockListener, fault.knock));
  if (fault.shell) shellPeer.emplace(serveOne(shellListener, fault.shell));

  std::vector<std::string> args{
      "-server-idx", "1000",
      "-config-dir", "cfg",
      "-server",     knockListener.address(),
      "-ssh",        fault.shell ? shellListener.address() : deadPort.address()};
  if (!fault.knock) args.push_back("-no-knock");
  PtyRun run(dir.path, args);
  ASSERT_GT(run.pid(), 0);

  ASSERT_TRUE(run.waitFor(fault.marker, kDerivations)) << run.output();
  const auto status = run.waitExit(fault.deadline + kSlack);
  ASSERT_TRUE(status.has_value()) << "still running " << fault.deadline.count()
                                  << " ms after the step began:\n"
                                  << run.output();
  EXPECT_EQ(*status, fault.status) << run.output();
  size_t at = 0;
  for (const std::string& part : fault.expected) {
    const size_t found = run.output().find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing: " << part << "\n" << run.output();
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_TRUE(run.after == run.before) << "terminal modes changed: lflag " << std::hex
                                       << run.before.lflag << " -> " << run.after.lflag;
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientFaultTest, ::testing::ValuesIn(processFaults()),
                         [](const ::testing::TestParamInfo<ProcessFault>& p) {
                           std::string name;
                           for (const char* c = p.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// The quit key and a hang-up of the terminal during a session end it the
// way an interrupt does: the connection closed, the terminal out of raw
// mode, exit status 0, and promptly.
struct SessionSignal {
  int sig;
  const char* description;
};

class SessionSignalTest : public ::testing::TestWithParam<SessionSignal> {};

TEST_P(SessionSignalTest, EndsTheSessionCleanlyAndPromptly) {
  if (::access(MURL_BIN_DIR "/murl", X_OK) != 0) GTEST_SKIP() << "murl has not been built";
  (void)storedKeys();
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  writeStoredBootstrap(dir.path);

  Listener shellListener;
  Peer shellPeer([&] {
    auto conn = shellListener.accept(kDerivations + 30s);
    if (!conn) return;
    auto session = serveHandshake(*conn, storedKeys());
    if (!session) return;
    (void)session->WriteStream(*conn, asBytes("SIGNAL-SESSION-READY\r\n"));
    drainToEnd(*conn, 30s);
  });
  PtyRun run(dir.path, {"-server-idx", "1000", "-config-dir", "cfg", "-no-knock", "-ssh",
                        shellListener.address()});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitFor("SIGNAL-SESSION-READY", kDerivations)) << run.output();

  ASSERT_EQ(::kill(run.pid(), GetParam().sig), 0);
  const auto status = run.waitExit(5s + kSlack);
  ASSERT_TRUE(status.has_value()) << run.output();
  EXPECT_EQ(*status, 0) << run.output();
  EXPECT_THAT(run.output(), HasSubstr(std::string("Received signal: ") + GetParam().description +
                                      ". Cleaning up..."));
  EXPECT_TRUE(run.after == run.before)
      << "terminal modes changed: lflag " << std::hex << run.before.lflag << " -> "
      << run.after.lflag << ", non-blocking " << run.before.nonBlocking << " -> "
      << run.after.nonBlocking;
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionSignalTest,
                         ::testing::Values(SessionSignal{SIGHUP, "hangup"},
                                           SessionSignal{SIGQUIT, "quit"}),
                         [](const ::testing::TestParamInfo<SessionSignal>& p) {
                           return std::string(p.param.description);
                         });

}  // namespace
}  // namespace murl::faults
