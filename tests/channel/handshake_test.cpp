// The shell-server handshake against a scripted server on loopback TCP.
#include "channel/handshake.h"

#include "channel/channel_test_support.h"

namespace murl::channel {
namespace {

using namespace testing;

const std::string kPassword = "test-pass!";

// The server end: runs a script on the accepted connection with a
// server-role session of the same keys.
struct ShellServer {
  Listener listener;
  std::unique_ptr<EncryptedSession> session = makeSession(Role::Server);
  std::unique_ptr<Peer> peer;
  std::vector<std::string> records;  // what the client sent, in order
  std::vector<uint64_t> seqs;        // and the sequence number of each

  explicit ShellServer(std::function<void(Conn&, ShellServer&)> script) {
    peer = std::make_unique<Peer>([this, script] {
      auto c = listener.accept();
      ASSERT_NE(c, nullptr);
      c->setReadDeadline(std::chrono::steady_clock::now() + 10s);
      script(*c, *this);
    });
  }
  void expectRecords(Conn& c, int count) {
    for (int i = 0; i < count; ++i) {
      auto r = session->ReadEncrypted(c);
      ASSERT_TRUE(r.ok()) << r.error().message();
      records.push_back(str(*r));
      seqs.push_back(session->readSeq());
    }
  }
  void send(Conn& c, std::string_view text) {
    ASSERT_TRUE(session->WriteEncrypted(c, asBytes(text)).ok());
  }
  // Mode line, login, and the two requests read.
  void upToNegotiation(Conn& c) {
    sendRaw(c, "SERVER_MODE:test\n");
    expectRecords(c, 2);
    send(c, "Authentication successful!\n");
    expectRecords(c, 2);
  }
};

struct Client {
  Captured out;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<EncryptedSession> session;
  Result<HandshakeResult> result = Error("not run");
  std::string error() const { return result.ok() ? "" : result.error().message(); }
};

void runClient(Client& client, const std::string& address, int64_t padding = 0,
               std::chrono::milliseconds modeTimeout = 5s,
               std::chrono::milliseconds replyTimeout = 10s) {
  auto c = Conn::dial(address, 5s);
  ASSERT_TRUE(c.ok());
  client.conn = std::move(*c);
  LineReader reader(*client.conn);
  HandshakeConfig cfg;
  cfg.username = "ada.lovelace:apple-river.wexa";
  cfg.password = asBytes(kPassword);
  cfg.protocolMode = protocolModeFor("auto");
  cfg.paddingSize = padding;
  cfg.modeLineTimeout = modeTimeout;
  cfg.replyTimeout = replyTimeout;
  cfg.readyTimeout = 200ms;
  client.result = performHandshake(
      *client.conn, reader, cfg,
      [&]() -> Result<EncryptedSession*> {
        client.session = makeSession(Role::Client);
        return client.session.get();
      },
      client.out.file());
}

TEST(Handshake, FullExchangeThenTheFirstPacketIsNumberedFive) {
  std::vector<uint8_t> firstPacket;
  ShellServer server([&](Conn& c, ShellServer& s) {
    s.upToNegotiation(c);
    s.send(c, "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:64\nREADY_FOR_SHELL\n");
    firstPacket.resize(80);
    ASSERT_TRUE(c.readFull(firstPacket).ok());
  });
  Client client;
  runClient(client, server.listener.address(), 64);
  ASSERT_TRUE(client.result.ok()) << client.error();
  EXPECT_EQ(client.result->requestedPadding, 64);
  EXPECT_EQ(client.session->GetPaddingSize(), 64);
  EXPECT_EQ(client.session->protocolMode(), "MURL/2.0-PQ-HYBRID");
  EXPECT_EQ(client.session->writeSeq(), 4u);
  EXPECT_EQ(client.session->readSeq(), 2u);
  ASSERT_TRUE(client.session->WriteStream(*client.conn, asBytes("k")).ok());
  server.peer->join();

  EXPECT_EQ(server.records,
            (std::vector<std::string>{"ada.lovelace:apple-river.wexa", kPassword,
                                      "PROTOCOL:MURL/2.0-PQ-HYBRID", "PADDING:64"}));
  EXPECT_EQ(server.seqs, (std::vector<uint64_t>{1, 2, 3, 4}));
  auto pt = openRaw(keyC2S(), 5, firstPacket);
  ASSERT_EQ(pt.size(), 64u);
  EXPECT_EQ(pt[0], 0);
  EXPECT_EQ(pt[1], 1);
  EXPECT_EQ(pt[2], 'k');

  EXPECT_EQ(client.out.text(),
            "Establishing encrypted session...\n"
            "✓ Encrypted session established (mode: MURL/2.0-PQ-HYBRID)\n"
            "Sending credentials...\n"
            "Sending username: ada.lovelace:apple-river.wexa\n"
            "Sending password...\n"
            "Waiting for authentication response...\n"
            "Authentication successful!\n"
            "Waiting for server negotiation response...\n"
            "Server response: PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID\nPADDING_ACCEPTED:64\n"
            "READY_FOR_SHELL\n"
            "✓ Protocol: MURL/2.0-PQ-HYBRID\n"
            "✓ Padding: 64 bytes\n"
            "✓ Shell initialization signal received\n");
  EXPECT_EQ(client.out.text().find(kPassword), std::string::npos);
}

TEST(Handshake, RecordsRightBehindTheModeLineAreNotLost) {
  ShellServer server([](Conn& c, ShellServer& s) {
    // Mode line and the authentication response in one write, before the
    // client has logged in.
    auto auth = s.session->Encrypt(asBytes("Authentication successful!"));
    ASSERT_TRUE(auth.ok());
    std::string burst = "SERVER_MODE:x\n" + str(*auth);
    sendRaw(c, burst);
    s.expectRecords(c, 4);
    s.send(c, "READY_FOR_SHELL");
    (void)readAll(c);
  });
  Client client;
  runClient(client, server.listener.address());
  ASSERT_TRUE(client.result.ok()) << client.error();
  EXPECT_EQ(client.session->GetPaddingSize(), 0);
  client.conn->close();
}

TEST(Handshake, PaddingOutcomes) {
  struct Case {
    const char* what;
    int64_t requested;
    const char* response;
    const char* sentRequest;
    int64_t padding;      // when the handshake succeeds
    const char* error;    // substring, when it fails
    const char* warning;  // printed rounding warning, if any
  };
  const Case cases[] = {
      {"rounded and kept without an answer", 100, "PROTOCOL_ACCEPTED:M\nREADY_FOR_SHELL",
       "PADDING:112", 112, nullptr,
       "⚠️  Padding size 100 rounded to 112 for encryption alignment\n"},
      {"multiple of 16 unchanged", 128, "READY_FOR_SHELL", "PADDING:128", 128, nullptr, nullptr},
      {"server chooses legacy", 64, "PADDING_ACCEPTED:LEGACY\nREADY_FOR_SHELL", "PADDING:64", 0,
       nullptr, nullptr},
      {"server sets a size", 0, "PADDING_ACCEPTED:PADDING 256\nREADY_FOR_SHELL", "PADDING:0", 256,
       nullptr, nullptr},
      {"unreadable answer keeps the request", 64, "PADDING_ACCEPTED: 512\nREADY_FOR_SHELL",
       "PADDING:64", 64, nullptr, nullptr},
      {"negative request sent as is", -5, "READY_FOR_SHELL", "PADDING:-5", 0, nullptr, nullptr},
      {"server size too large", 64, "PADDING_ACCEPTED:70000\nREADY_FOR_SHELL", "PADDING:64", 0,
       "invalid padding size 70000", nullptr},
      {"server size too small", 64, "PADDING_ACCEPTED:1\nREADY_FOR_SHELL", "PADDING:64", 0,
       "invalid padding size 1", nullptr},
      {"requested size too large", 70000, "READY_FOR_SHELL", "PADDING:70000", 0,
       "invalid padding size 70000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellServer server([&](Conn& conn, ShellServer& s) {
      s.upToNegotiation(conn);
      s.send(conn, c.response);
      (void)readAll(conn);
    });
    Client client;
    runClient(client, server.listener.address(), c.requested);
    client.conn->close();
    server.peer->join();
    ASSERT_EQ(server.records.size(), 4u);
    EXPECT_EQ(server.records[3], c.sentRequest);
    if (c.error) {
      ASSERT_FALSE(client.result.ok());
      EXPECT_NE(client.error().find(c.error), std::string::npos) << client.error();
    } else {
      ASSERT_TRUE(client.result.ok()) << client.error();
      EXPECT_EQ(client.session->GetPaddingSize(), c.padding);
    }
    EXPECT_EQ(client.out.text().find("rounded") != std::string::npos, c.warning != nullptr);
    if (c.warning) {
      EXPECT_NE(client.out.text().find(c.warning), std::string::npos);
    }
  }
}

TEST(Handshake, ShellSignalInALaterRecordOrNotAtAll) {
  for (bool sendReady : {true, false}) {
    SCOPED_TRACE(sendReady);
    ShellServer server([&](Conn& c, ShellServer& s) {
      s.upToNegotiation(c);
      s.send(c, "PROTOCOL_ACCEPTED:MURL/2.0-PQ-HYBRID");
      if (sendReady) s.send(c, "shell READY_FOR_SHELL");
      (void)readAll(c);
    });
    Client client;
    runClient(client, server.listener.address());
    ASSERT_TRUE(client.result.ok()) << client.error();
    const std::string text = client.out.text();
    EXPECT_EQ(text.find("✓ Shell initialization signal received\n") != std::string::npos,
              sendReady);
    client.conn->close();
  }
}

TEST(Handshake, Failures) {
  using Script = std::function<void(Conn&, ShellServer&)>;
  struct Case {
    const char* what;
    Script script;
    const char* prefix;  // the error begins with this
    ErrorKind kind;
  };
  const Case cases[] = {
      {"mode line missing", [](Conn& c, ShellServer&) { (void)readAll(c); },
       "failed to read server mode: read tcp ", ErrorKind::Timeout},
      {"connection closed before the mode line", [](Conn&, ShellServer&) {},
       "failed to read server mode: EOF", ErrorKind::EndOfStream},
      {"wrong mode line",
       [](Conn& c, ShellServer&) {
         sendRaw(c, "  HELLO there \r\n");
         (void)readAll(c);
       },
       "invalid server response: HELLO there", ErrorKind::Other},
      {"mode line with terminal controls",
       [](Conn& c, ShellServer&) {
         sendRaw(c, "\x1b]0;title\x07\x1b[2JHELLO\xff\n");
         (void)readAll(c);
       },
       "invalid server response: \\x1b]0;title\\a\\x1b[2JHELLO\\xff", ErrorKind::Other},
      {"no authentication response",
       [](Conn& c, ShellServer& s) {
         sendRaw(c, "SERVER_MODE:x\n");
         s.expectRecords(c, 2);
         (void)readAll(c);
       },
       "failed to read auth response: failed to read message length: read tcp ",
       ErrorKind::Timeout},
      {"no negotiation response",
       [](Conn& c, ShellServer& s) {
         s.upToNegotiation(c);
         (void)readAll(c);
       },
       "failed to read negotiation response: failed to read message length: read tcp ",
       ErrorKind::Timeout},
      {"wrong password",
       [](Conn& c, ShellServer& s) {
         sendRaw(c, "SERVER_MODE:x\n");
         s.expectRecords(c, 2);
         s.send(c, "Authentication failed\n");
         (void)readAll(c);
       },
       "authentication failed", ErrorKind::Other},
      {"tampered authentication response",
       [](Conn& c, ShellServer& s) {
         sendRaw(c, "SERVER_MODE:x\n");
         s.expectRecords(c, 2);
         auto rec = s.session->Encrypt(asBytes("Authentication successful!"));
         ASSERT_TRUE(rec.ok());
         rec->back() ^= 1;
         sendRaw(c, *rec);
         (void)readAll(c);
       },
       "failed to read auth response: decryption failed (seq=1): ", ErrorKind::Other},
      {"closed before the negotiation response",
       [](Conn& c, ShellServer& s) { s.upToNegotiation(c); },
       "failed to read negotiation response: failed to read message length: EOF",
       ErrorKind::EndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellServer server(c.script);
    Client client;
    runClient(client, server.listener.address(), 0, 150ms, 150ms);
    client.conn->close();
    server.peer->join();
    ASSERT_FALSE(client.result.ok());
    EXPECT_EQ(client.error().rfind(c.prefix, 0), 0u) << client.error();
    EXPECT_TRUE(client.result.error().is(c.kind)) << client.error();
    if (c.kind == ErrorKind::Timeout) {
      EXPECT_NE(client.error().find("i/o timeout"), std::string::npos) << client.error();
    }
  }
}

TEST(Handshake, ReplyDeadlinesDefaultToTenSeconds) {
  EXPECT_EQ(HandshakeConfig{}.replyTimeout, 10s);
  EXPECT_EQ(HandshakeConfig{}.readyTimeout, 1s);
}

// A server that starts the stream without a shell signal: the frames read
// while waiting for the signal are the stream's.
TEST(Handshake, StreamRightAfterTheNegotiationReachesTheStreamReader) {
  for (int64_t p : {0, 64}) {
    SCOPED_TRACE(p);
    ShellServer server([&](Conn& c, ShellServer& s) {
      s.upToNegotiation(c);
      s.send(c, p ? "PADDING_ACCEPTED:64" : "PADDING_ACCEPTED:LEGACY");
      s.session->SetPaddingSize(p);
      ASSERT_TRUE(s.session->WriteStream(c, asBytes("first output")).ok());
      ASSERT_TRUE(s.session->WriteStream(c, asBytes("second")).ok());
      (void)readAll(c);
    });
    Client client;
    runClient(client, server.listener.address(), p);
    ASSERT_TRUE(client.result.ok()) << client.error();
    EXPECT_EQ(client.out.text().find("Shell initialization"), std::string::npos);
    client.conn->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    uint8_t buf[64];
    for (const char* expected : {"first output", "second"}) {
      auto n = client.session->ReadStream(*client.conn, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(str(std::span(buf, *n)), expected);
    }
    EXPECT_EQ(client.session->damagedFrames(), 0u);
    client.conn->close();
  }
}

// What arrives in two parts around the end of the wait: a shell-signal
// record is completed and taken, a stream frame goes whole to the stream.
TEST(Handshake, BytesCutByTheShellSignalDeadlineAreNotLost) {
  struct Case {
    const char* what;
    int64_t padding;
    bool record;
  };
  const Case cases[] = {
      {"signal record, legacy stream", 0, true},
      {"signal record, padded stream", 64, true},
      {"legacy frame", 0, false},
      {"padded frame", 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShellServer server([&](Conn& conn, ShellServer& s) {
      s.upToNegotiation(conn);
      s.send(conn, c.padding ? "PADDING_ACCEPTED:64" : "PADDING_ACCEPTED:LEGACY");
      std::vector<uint8_t> first;
      uint64_t seq = 3;  // after the two reply records
      if (c.record) {
        auto rec = s.session->Encrypt(asBytes("READY_FOR_SHELL"));
        ASSERT_TRUE(rec.ok());
        first = *rec;
      } else {
        first = c.padding ? paddedPacket(seq, "cut frame", 64) : legacyMessage(seq, "cut frame");
      }
      ++seq;
      sendRaw(conn, std::span(first).first(6));
      // Past the client's 200 ms wait.
      std::this_thread::sleep_for(600ms);
      sendRaw(conn, std::span(first).subspan(6));
      sendRaw(conn, c.padding ? paddedPacket(seq, "after", 64) : legacyMessage(seq, "after"));
      (void)readAll(conn);
    });
    Client client;
    runClient(client, server.listener.address(), c.padding);
    ASSERT_TRUE(client.result.ok()) << client.error();
    EXPECT_EQ(
        client.out.text().find("✓ Shell initialization signal received\n") != std::string::npos,
        c.record)
        << client.out.text();
    client.conn->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::vector<std::string> expected = {"after"};
    if (!c.record) expected.insert(expected.begin(), "cut frame");
    for (const std::string& text : expected) {
      uint8_t buf[64];
      auto n = client.session->ReadStream(*client.conn, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(str(std::span(buf, *n)), text);
    }
    EXPECT_EQ(client.session->damagedFrames(), 0u);
    client.conn->close();
  }
}

TEST(Handshake, AuthenticationTextIsPrintedAsReceived) {
  ShellServer server([](Conn& c, ShellServer& s) {
    sendRaw(c, "SERVER_MODE:x\n");
    s.expectRecords(c, 2);
    s.send(c, "Welcome. Authentication successful! Enjoy");
    s.expectRecords(c, 2);
    s.send(c, "READY_FOR_SHELL");
    (void)readAll(c);
  });
  Client client;
  runClient(client, server.listener.address());
  ASSERT_TRUE(client.result.ok()) << client.error();
  EXPECT_NE(client.out.text().find("Waiting for authentication response...\n"
                                   "Welcome. Authentication successful! Enjoy"
                                   "Waiting for server negotiation response...\n"),
            std::string::npos);
  client.conn->close();
}

// Every line that shows the server's words escapes what could act on the
// terminal or reorder what the user reads: control bytes, escape
// sequences, bidirectional controls and other format characters.
TEST(Handshake, PeerTextIsEscapedWhereverItIsShown) {
  ShellServer server([](Conn& c, ShellServer& s) {
    sendRaw(c, "SERVER_MODE:x\n");
    s.expectRecords(c, 2);
    s.send(c, "\x1b[2JAuthentication successful!\xE2\x80\xAE\x07\n");
    s.expectRecords(c, 2);
    s.send(c,
           "PROTOCOL_ACCEPTED:MURL\x1b]0;t\x07\xE2\x81\xA6/2.0\nX-NOTE:\xE2\x80\xABhi\x1b[m\n"
           "READY_FOR_SHELL\n");
    (void)readAll(c);
  });
  Client client;
  runClient(client, server.listener.address());
  const std::string out = client.out.text();
  EXPECT_NE(out.find("\\x1b[2JAuthentication successful!\\u202e\\a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Server response: PROTOCOL_ACCEPTED:MURL\\x1b]0;t\\a\\u2066/2.0\n"
                     "X-NOTE:\\u202bhi\\x1b[m\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✓ Protocol: MURL\\x1b]0;t\\a\\u2066/2.0\n"), std::string::npos) << out;
  for (const std::string_view raw :
       {"\x1b", "\x07", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\xAB"}) {
    EXPECT_EQ(out.find(raw), std::string::npos) << out;
  }
  client.conn->close();
}

TEST(Connect, RetriesThenGivesUp) {
  DeadPort dead;
  Captured out;
  auto c = connectWithRetries(dead.address(), 3, 2s, 10ms, out.file());
  ASSERT_FALSE(c.ok());
  const std::string cause = "dial tcp " + dead.address() + ": connect: connection refused";
  EXPECT_EQ(c.error().message(), "failed to connect to SSH server after 3 attempts: " + cause);
  EXPECT_EQ(out.text(), "[2/3] Connecting to SSH server at " + dead.address() +
                            "...\n"
                            "Attempt 1/3 failed: " +
                            cause + "\nAttempt 2/3 failed: " + cause +
                            "\nAttempt 3/3 failed: " + cause + "\n");
}

TEST(Connect, SucceedsOnceTheServerListens) {
  DeadPort port;  // bound, not yet listening: connects are refused
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::FILE* out = fdopen(pipeFds[1], "w");
  Result<std::unique_ptr<Conn>> got = Error("not run");
  Peer dialer([&] {
    got = connectWithRetries(port.address(), kConnectAttempts, 2s, 1s, out);
    std::fclose(out);
  });
  // Start listening as soon as the first attempt has failed.
  std::FILE* in = fdopen(pipeFds[0], "r");
  std::string printed;
  char line[512];
  while (std::fgets(line, sizeof line, in)) {
    printed += line;
    if (std::string_view(line).starts_with("Attempt 1/5 failed")) {
      ASSERT_EQ(::listen(port.fd(), 4), 0);
    }
  }
  std::fclose(in);
  dialer.join();
  ASSERT_TRUE(got.ok()) << printed;
  EXPECT_NE(printed.find("✅ Connected on attempt "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("✅ Connected on attempt 1\n"), std::string::npos);
}

}  // namespace
}  // namespace murl::channel
