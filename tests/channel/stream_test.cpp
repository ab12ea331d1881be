// Stream framing: padded packets and legacy messages.
#include "channel/channel_test_support.h"
#include "channel/encrypted_session.h"

namespace murl::channel {
namespace {

using namespace testing;

TEST(PaddedStream, OneBytePacketLayout) {
  auto pp = packetPair();
  auto s = makeSession(Role::Client);
  s->SetPaddingSize(64);
  auto n = s->WriteStream(*pp.conn, asBytes("k"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  auto wire = nextMessage(pp.peer.get());
  ASSERT_EQ(wire.size(), 80u);  // one write of P + 16 bytes
  EXPECT_TRUE(nothingPending(pp.peer.get()));
  auto pt = openRaw(keyC2S(), 1, wire);
  ASSERT_EQ(pt.size(), 64u);
  EXPECT_EQ(pt[0], 0x00);
  EXPECT_EQ(pt[1], 0x01);
  EXPECT_EQ(pt[2], 'k');
  // The filler is random: a second packet with the same byte differs in it.
  ASSERT_TRUE(s->WriteStream(*pp.conn, asBytes("k")).ok());
  auto pt2 = openRaw(keyC2S(), 2, nextMessage(pp.peer.get()));
  ASSERT_EQ(pt2.size(), 64u);
  EXPECT_NE(std::vector<uint8_t>(pt.begin() + 3, pt.end()),
            std::vector<uint8_t>(pt2.begin() + 3, pt2.end()));
}

TEST(PaddedStream, LargeWritesAreCutIntoPackets) {
  struct Case {
    size_t size;
    std::vector<size_t> payloads;
  };
  const Case cases[] = {
      {100, {62, 38}},
      {62, {62}},  // exactly P - 2: one packet, no filler
      {124, {62, 62}},
      {125, {62, 62, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto pp = packetPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(64);
    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    auto n = s->WriteStream(*pp.conn, data);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.size);
    size_t offset = 0;
    for (size_t k = 0; k < c.payloads.size(); ++k) {
      auto wire = nextMessage(pp.peer.get());
      ASSERT_EQ(wire.size(), 80u);
      auto pt = openRaw(keyC2S(), k + 1, wire);
      ASSERT_EQ(pt.size(), 64u);
      ASSERT_EQ(loadU16be(pt.data()), c.payloads[k]);
      EXPECT_TRUE(
          std::equal(pt.begin() + 2, pt.begin() + 2 + c.payloads[k], data.begin() + offset));
      offset += c.payloads[k];
    }
    EXPECT_TRUE(nothingPending(pp.peer.get()));
    // One counter update per call, with the payload only.
    EXPECT_EQ(s->rekeyCounters().bytes, c.size);
    EXPECT_EQ(s->rekeyCounters().messages, 1u);
  }
}

TEST(LegacyStream, OneByteIsTwoWrites) {
  auto pp = packetPair();
  auto s = makeSession(Role::Client);
  auto n = s->WriteStream(*pp.conn, asBytes("\x04"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  auto header = nextMessage(pp.peer.get());
  auto body = nextMessage(pp.peer.get());
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(loadU16be(header.data()), 17u);
  ASSERT_EQ(body.size(), 17u);
  EXPECT_EQ(openRaw(keyC2S(), 1, body), std::vector<uint8_t>{0x04});
  EXPECT_TRUE(nothingPending(pp.peer.get()));
}

TEST(Stream, EmptyWritesSendNothing) {
  for (int64_t p : {0, 64}) {
    SCOPED_TRACE(p);
    auto pp = packetPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    auto n = s->WriteStream(*pp.conn, {});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(nothingPending(pp.peer.get()));
    EXPECT_EQ(s->writeSeq(), 0u);
    // An empty padded write still counts as a message; a legacy one does not.
    EXPECT_EQ(s->rekeyCounters().messages, p > 0 ? 1u : 0u);
  }
}

TEST(Stream, RoundTripsBothWaysInBothForms) {
  for (int64_t p : {0, 64, 4096, 65537}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto client = makeSession(Role::Client);
    auto server = makeSession(Role::Server);
    client->SetPaddingSize(p);
    server->SetPaddingSize(p);
    std::vector<uint8_t> up(200000);
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 31 + 7);
    const size_t chunk = p == 0 ? 4096 : up.size();
    Peer writer([&] {
      for (size_t off = 0; off < up.size(); off += chunk) {
        const size_t len = std::min(chunk, up.size() - off);
        auto n = client->WriteStream(*t.client, std::span(up).subspan(off, len));
        ASSERT_TRUE(n.ok()) << n.error().message();
        ASSERT_EQ(*n, len);
      }
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(70000);
    t.server->setReadDeadline(std::chrono::steady_clock::now() + 30s);
    while (got.size() < up.size()) {
      auto n = server->ReadStream(*t.server, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    writer.join();
    EXPECT_EQ(got, up);
    EXPECT_EQ(server->readSeq(), client->writeSeq());
    // And back.
    ASSERT_TRUE(server->WriteStream(*t.server, asBytes("echo")).ok());
    t.client->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto n = client->ReadStream(*t.client, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(str(std::span(buf).first(*n)), "echo");
  }
}

TEST(PaddedStream, DamagedPacketIsSkippedAndTheNextOpens) {
  auto t = tcpPair();
  auto s = makeSession(Role::Client);
  s->SetPaddingSize(32);
  auto bad = paddedPacket(1, "lost", 32);
  bad[5] ^= 0x40;
  sendRaw(*t.server, bad);
  sendRaw(*t.server, paddedPacket(2, "next", 32));
  t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t buf[64];
  auto n = s->ReadStream(*t.client, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(str(std::span(buf, *n)), "next");
  EXPECT_EQ(s->readSeq(), 2u);
  EXPECT_EQ(s->damagedFrames(), 1u);
}

TEST(PaddedStream, BadInnerLengthIsSkippedAndAShortBufferLosesNothing) {
  auto t = tcpPair();
  auto s = makeSession(Role::Client);
  s->SetPaddingSize(64);
  sendRaw(*t.server, paddedPacket(1, "", 64, 63));
  const std::string payload = std::string(16, 'p') + std::string(24, 'q');
  sendRaw(*t.server, paddedPacket(2, payload, 64));
  t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t buf[16];
  auto n = s->ReadStream(*t.client, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(str(std::span(buf, *n)), std::string(16, 'p'));
  EXPECT_EQ(s->damagedFrames(), 1u);
  // The other 24 bytes come with the next calls, without reading the wire.
  n = s->ReadStream(*t.client, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(str(std::span(buf, *n)), std::string(16, 'q'));
  n = s->ReadStream(*t.client, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(str(std::span(buf, *n)), std::string(8, 'q'));
  // The payload counts once, whole.
  EXPECT_EQ(s->rekeyCounters().bytes, 40u);
  EXPECT_EQ(s->rekeyCounters().messages, 1u);
}

// Frames longer than the reader's buffer: every byte arrives, in order, in
// both forms, at the largest frame each form carries.
TEST(Stream, FramesLongerThanTheBufferArriveWhole) {
  struct Case {
    const char* what;
    int64_t padding;
    size_t payload;
  };
  const Case cases[] = {
      {"legacy, longest message", 0, 65519},
      {"padded, largest P", kMaxPaddingSize, 65535},
      {"padded, largest P, part filled", kMaxPaddingSize, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(c.padding);
    std::string expected;
    std::thread peer([&, c] {
      for (uint64_t seq = 1; seq <= 3; ++seq) {
        std::string payload(c.payload, '\0');
        for (size_t i = 0; i < payload.size(); ++i) {
          payload[i] = static_cast<char>((i * 7 + seq) % 251);
        }
        sendRaw(*t.server, c.padding ? paddedPacket(seq, payload, size_t(c.padding))
                                     : legacyMessage(seq, payload));
      }
    });
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      for (size_t i = 0; i < c.payload; ++i) {
        expected.push_back(static_cast<char>((i * 7 + seq) % 251));
      }
    }
    t.client->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::vector<uint8_t> buf(32768);
    std::string got;
    while (got.size() < expected.size()) {
      auto n = s->ReadStream(*t.client, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_LE(*n, buf.size());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    peer.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s->damagedFrames(), 0u);
  }
}

TEST(Stream, ReadStreamPayloadReturnsWholePayloads) {
  for (int64_t p : {0, 64}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    const std::string payloads[] = {"first", std::string(62, 'x'), "z"};
    uint64_t seq = 0;
    for (const std::string& text : payloads) {
      ++seq;
      sendRaw(*t.server, p ? paddedPacket(seq, text, 64) : legacyMessage(seq, text));
    }
    t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    for (const std::string& text : payloads) {
      auto got = s->readStreamPayload(*t.client);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(str(*got), text);
    }
  }
}

// A stream whose framing is lost fails after a run of damaged frames; damage
// between intact frames does not add up.
TEST(Stream, EightDamagedFramesInARowAreOutOfStep) {
  for (int64_t p : {0, 32}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    uint64_t seq = 0;
    const auto frame = [&](std::string_view text, bool damaged) {
      auto f = p ? paddedPacket(++seq, text, 32) : legacyMessage(++seq, text);
      if (damaged) f.back() ^= 1;
      sendRaw(*t.server, f);
    };
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kMaxConsecutiveDamaged - 1; ++i) frame("bad", true);
      frame("good", false);
    }
    for (int i = 0; i < kMaxConsecutiveDamaged; ++i) frame("bad", true);
    frame("late", false);
    t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    uint8_t buf[32];
    for (int round = 0; round < 2; ++round) {
      auto n = s->ReadStream(*t.client, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(str(std::span(buf, *n)), "good");
    }
    auto n = s->ReadStream(*t.client, buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "stream out of step");
    EXPECT_EQ(s->damagedFrames(), uint64_t(3 * kMaxConsecutiveDamaged - 2));
    // It stays so: the intact frame behind the run is not read any more.
    n = s->ReadStream(*t.client, buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "stream out of step");
  }
}

// A legacy length altered in transit: the message and every frame after it
// are read from the wrong place.
TEST(LegacyStream, ALostLengthEndsOutOfStep) {
  auto t = tcpPair();
  auto s = makeSession(Role::Client);
  auto first = legacyMessage(1, "one");
  storeU16be(first.data(), static_cast<uint16_t>(loadU16be(first.data()) + 3));
  // Enough output behind it for eight misread lengths of up to 64 KiB.
  std::thread peer([&] {
    sendRaw(*t.server, first);
    const std::string chunk(4000, 'o');
    for (uint64_t seq = 2; seq < 200; ++seq) {
      if (!t.server->writeAll(legacyMessage(seq, chunk)).ok()) break;
    }
  });
  t.client->setReadDeadline(std::chrono::steady_clock::now() + 20s);
  uint8_t buf[32];
  auto n = s->ReadStream(*t.client, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "stream out of step");
  EXPECT_EQ(s->damagedFrames(), uint64_t(kMaxConsecutiveDamaged));
  // Closing with output unread resets the connection, which ends the peer's writes.
  t.client.reset();
  peer.join();
}

// How the peer ends the connection, and what the reader reports.
TEST(Stream, PeerClosingMidway) {
  struct Case {
    const char* what;
    int64_t padding;
    size_t bytesBeforeClose;  // of the next frame
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"padded, between packets", 32, 0, ErrorKind::EndOfStream, "EOF"},
      {"padded, inside a packet", 32, 20, ErrorKind::EndOfStream, "EOF"},
      {"legacy, between messages", 0, 0, ErrorKind::EndOfStream, "EOF"},
      {"legacy, inside the length", 0, 1, ErrorKind::EndOfStream, "EOF"},
      {"legacy, right after the length", 0, 2, ErrorKind::UnexpectedEof, "unexpected EOF"},
      {"legacy, inside the body", 0, 10, ErrorKind::UnexpectedEof, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(c.padding);
    auto first = c.padding ? paddedPacket(1, "one", 32) : legacyMessage(1, "one");
    auto second = c.padding ? paddedPacket(2, "two", 32) : legacyMessage(2, "two");
    sendRaw(*t.server, first);
    sendRaw(*t.server, std::span(second).first(c.bytesBeforeClose));
    t.server.reset();
    t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    uint8_t buf[32];
    auto n = s->ReadStream(*t.client, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(str(std::span(buf, *n)), "one");
    n = s->ReadStream(*t.client, buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().is(c.kind));
    EXPECT_EQ(n.error().message(), c.message);
  }
}

TEST(Stream, TimeOutInsideAFrameResumesWhereItStopped) {
  for (int64_t p : {0, 32}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    auto frame = p ? paddedPacket(1, "whole", 32) : legacyMessage(1, "whole");
    uint8_t buf[32];
    // Stop inside the legacy length field too, not only inside the body.
    for (size_t cut : {size_t{1}, size_t{9}}) {
      auto f = cut == 1 ? frame : (p ? paddedPacket(2, "again", 32) : legacyMessage(2, "again"));
      sendRaw(*t.server, std::span(f).first(cut));
      t.client->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
      auto n = s->ReadStream(*t.client, buf);
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(n.error().is(ErrorKind::Timeout)) << n.error().message();
      if (p) {
        EXPECT_EQ(n.error().message().rfind("failed to read padded packet: read tcp ", 0), 0u);
      }
      sendRaw(*t.server, std::span(f).subspan(cut));
      t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
      n = s->ReadStream(*t.client, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(str(std::span(buf, *n)), cut == 1 ? "whole" : "again");
    }
  }
}

TEST(LegacyStream, DamagedMessagesAreSkipped) {
  auto t = tcpPair();
  auto s = makeSession(Role::Client);
  auto bad = legacyMessage(1, "x");
  bad.back() ^= 1;
  sendRaw(*t.server, bad);
  sendRaw(*t.server, legacyMessage(2, "y"));
  t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t buf[8];
  auto n = s->ReadStream(*t.client, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(str(std::span(buf, *n)), "y");
  EXPECT_EQ(s->damagedFrames(), 1u);
  // A length too short to hold a tag cannot open: skipped as well, and its
  // number is spent.
  const uint8_t tiny[] = {0x00, 0x03, 1, 2, 3};
  sendRaw(*t.server, tiny);
  sendRaw(*t.server, legacyMessage(4, "z"));
  n = s->ReadStream(*t.client, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(str(std::span(buf, *n)), "z");
  EXPECT_EQ(s->damagedFrames(), 2u);
}

TEST(Stream, PaddingSizesTheFramingCannotCarryAreRefused) {
  for (int64_t p : {-1, 1, 2, 65538}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    auto w = s->WriteStream(*t.client, asBytes("x"));
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().message().find("invalid padding size"), std::string::npos);
    uint8_t buf[4];
    EXPECT_FALSE(s->ReadStream(*t.client, buf).ok());
  }
  // 2 would frame only empty packets; 3 is the smallest that carries data.
  auto pp = packetPair();
  auto s = makeSession(Role::Client);
  s->SetPaddingSize(2);
  EXPECT_FALSE(s->WriteStream(*pp.conn, asBytes("x")).ok());
  EXPECT_TRUE(nothingPending(pp.peer.get()));
  s->SetPaddingSize(3);
  auto n = s->WriteStream(*pp.conn, asBytes("xy"));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(nextMessage(pp.peer.get()).size(), 19u);
  EXPECT_EQ(nextMessage(pp.peer.get()).size(), 19u);
  // The longest legacy payload, and one byte more.
  s->SetPaddingSize(0);
  std::vector<uint8_t> max(65519, 'm');
  ASSERT_TRUE(s->WriteStream(*pp.conn, max).ok());
  EXPECT_EQ(loadU16be(nextMessage(pp.peer.get()).data()), 65535u);
  EXPECT_EQ(nextMessage(pp.peer.get()).size(), 65535u);
  max.push_back('m');
  EXPECT_FALSE(s->WriteStream(*pp.conn, max).ok());
  EXPECT_TRUE(nothingPending(pp.peer.get()));
}

TEST(Stream, WriteToAClosedConnectionFails) {
  auto t = tcpPair();
  auto s = makeSession(Role::Client);
  s->SetPaddingSize(64);
  t.client->close();
  auto n = s->WriteStream(*t.client, asBytes("x"));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(ErrorKind::Closed));
  EXPECT_EQ(s->rekeyCounters().messages, 0u);  // failed calls count nothing
}

}  // namespace
}  // namespace murl::channel
