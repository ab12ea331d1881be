// Explicit-sequence records.
#include <fstream>
#include <sstream>

#include "channel/channel_test_support.h"
#include "channel/encrypted_session.h"

namespace murl::channel {
namespace {

using namespace testing;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Frame {
  std::string kind;
  std::vector<uint8_t> key;
  uint64_t seq;
  std::vector<uint8_t> plaintext;
  std::vector<uint8_t> wire;
};

// Frames built by tests/channel/data/make_frames.py with Python's cryptography package.
std::vector<Frame> frames() {
  std::ifstream in(std::string(MURL_TEST_DIR) + "/channel/data/frames.txt");
  std::vector<Frame> out;
  std::string kind, key, pt, wire;
  uint64_t seq = 0;
  while (in >> kind >> key >> seq >> pt >> wire) {
    out.push_back({kind, unhex(key), seq, unhex(pt), unhex(wire)});
  }
  EXPECT_GE(out.size(), 7u);
  return out;
}

TEST(Record, MatchesIndependentlyBuiltFrames) {
  for (const Frame& f : frames()) {
    SCOPED_TRACE(f.kind + " seq " + std::to_string(f.seq));
    const bool fromClient = f.key == keyC2S();
    // The receiving end of the frame: a server opens client frames.
    auto rx = makeSession(fromClient ? Role::Server : Role::Client);
    auto tx = makeSession(fromClient ? Role::Client : Role::Server);
    rx->restoreSequenceNumbers(f.seq - 1, 0);
    tx->restoreSequenceNumbers(0, f.seq - 1);
    auto p = tcpPair();
    sendRaw(*p.server, f.wire);
    p.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    if (f.kind == "record") {
      auto enc = tx->Encrypt(f.plaintext);
      ASSERT_TRUE(enc.ok());
      EXPECT_EQ(*enc, f.wire);
      auto got = rx->ReadEncrypted(*p.client);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), f.plaintext);
    } else {
      const bool padded = f.kind == "padded";
      rx->SetPaddingSize(padded ? static_cast<int64_t>(f.plaintext.size()) : 0);
      uint8_t buf[64];
      auto n = rx->ReadStream(*p.client, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      const auto payload =
          padded ? std::vector<uint8_t>(f.plaintext.begin() + 2,
                                        f.plaintext.begin() + 2 + loadU16be(f.plaintext.data()))
                 : f.plaintext;
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), payload);
      EXPECT_EQ(rx->readSeq(), f.seq);
    }
  }
}

TEST(Record, LayoutOfAFiveBytePlaintext) {
  auto s = makeSession(Role::Client);
  auto rec = s->Encrypt(asBytes("hello"));
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->size(), 33u);
  EXPECT_EQ(loadU32be(rec->data()), 29u);
  EXPECT_EQ(loadU64be(rec->data() + 4), 1u);  // the first record is numbered 1
  EXPECT_EQ(s->writeSeq(), 1u);
  // Same plaintext again: a new number, so different bytes.
  auto again = s->Encrypt(asBytes("hello"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(loadU64be(again->data() + 4), 2u);
  EXPECT_NE(std::vector<uint8_t>(rec->begin() + 12, rec->end()),
            std::vector<uint8_t>(again->begin() + 12, again->end()));
  // The other end opens it; the sender cannot (its opener has the other key).
  auto server = makeSession(Role::Server);
  auto opened = server->Decrypt(std::span(*rec).subspan(4));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(str(*opened), "hello");
  auto self = makeSession(Role::Client);
  EXPECT_FALSE(self->Decrypt(std::span(*rec).subspan(4)).ok());
}

TEST(Record, EmptyMessageTravelsAsOneSpace) {
  auto p = tcpPair();
  auto client = makeSession(Role::Client);
  auto server = makeSession(Role::Server);
  ASSERT_TRUE(client->WriteEncrypted(*p.client, {}).ok());
  auto got = server->ReadEncrypted(*p.server);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(str(*got), " ");
}

TEST(Record, LengthFieldIsCheckedBeforeTheBody) {
  struct Case {
    uint32_t length;
    const char* error;
  };
  const Case cases[] = {
      {7, "invalid payload length: 7 bytes"},
      {1048577, "invalid payload length: 1048577 bytes"},
      {0xFFFFFFFF, "invalid payload length: 4294967295 bytes"},
      // The upper bound itself passes the length check and fails only when
      // the body does not come.
      {1048576, "failed to read payload of length 1048576: unexpected EOF"},
      {8, "failed to read payload of length 8: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto p = tcpPair();
    uint8_t header[4];
    storeU32be(header, c.length);
    sendRaw(*p.server, header);
    // A refused length must not wait for a body: the peer keeps the
    // connection open for those, and the deadline would turn a wait into a
    // time-out error rather than the expected text.
    const bool refused = c.length < 8 || c.length > 1048576;
    if (!refused) {
      ASSERT_TRUE(p.server->shutdownWrite().ok());
    }
    p.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto s = makeSession(Role::Client);
    auto got = s->ReadEncrypted(*p.client);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Record, ReadFailuresKeepTheirKind) {
  auto p = tcpPair();
  ASSERT_TRUE(p.server->shutdownWrite().ok());
  auto s = makeSession(Role::Client);
  auto got = s->ReadEncrypted(*p.client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to read message length: EOF");
  EXPECT_TRUE(got.error().is(ErrorKind::EndOfStream));

  auto q = tcpPair();
  q.client->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  got = s->ReadEncrypted(*q.client);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrorKind::Timeout));
  EXPECT_EQ(got.error().message().rfind("failed to read message length: read tcp ", 0), 0u);
}

TEST(Record, SequenceNumbersMustRise) {
  auto s = makeSession(Role::Client);
  const auto open = [&](uint64_t seq) {
    auto rec = recordOf(seq, "x");
    return s->Decrypt(std::span(rec).subspan(4));
  };
  ASSERT_TRUE(open(1).ok());
  ASSERT_TRUE(open(2).ok());
  auto replay = open(2);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message(), "replay attack detected: got 2, expected > 2");
  ASSERT_TRUE(open(10).ok());  // gaps are allowed
  EXPECT_EQ(s->readSeq(), 10u);
  EXPECT_EQ(open(9).error().message(), "replay attack detected: got 9, expected > 10");
  EXPECT_EQ(open(10).error().message(), "replay attack detected: got 10, expected > 10");
  EXPECT_TRUE(open(11).ok());
}

TEST(Record, AnyFlippedBitFailsAndLeavesTheCounter) {
  auto s = makeSession(Role::Client);
  const auto rec = recordOf(5, "tamper me");
  const std::span<const uint8_t> body = std::span(rec).subspan(4);
  for (size_t bit = 0; bit < body.size() * 8; ++bit) {
    std::vector<uint8_t> bad(body.begin(), body.end());
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto got = s->Decrypt(bad);
    ASSERT_FALSE(got.ok()) << "bit " << bit;
    ASSERT_EQ(s->readSeq(), 0u) << "bit " << bit;
  }
  // A forged high number did not lock out the genuine record.
  auto good = s->Decrypt(body);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(str(*good), "tamper me");

  const auto rec2 = recordOf(6, "x");
  std::vector<uint8_t> bad(rec2.begin() + 4, rec2.end());
  bad.back() ^= 1;
  EXPECT_EQ(s->Decrypt(bad).error().message(),
            "decryption failed (seq=6): chacha20poly1305: message authentication failed");
}

TEST(Record, ShortBodies) {
  auto s = makeSession(Role::Client);
  const uint8_t seven[7] = {};
  EXPECT_EQ(s->Decrypt(seven).error().message(),
            "encrypted data too short (got 7 bytes, need >=8)");
  // Sequence number but no room for a tag.
  uint8_t eight[8];
  storeU64be(eight, 1);
  EXPECT_FALSE(s->Decrypt(eight).ok());
}

TEST(Record, CountersNeverWrap) {
  constexpr uint64_t kMax = UINT64_MAX;
  auto s = makeSession(Role::Client);
  s->restoreSequenceNumbers(0, kMax - 2);
  ASSERT_TRUE(s->Encrypt(asBytes("last")).ok());  // numbered 2^64-2
  auto over = s->Encrypt(asBytes("one more"));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message().find("sequence numbers exhausted"), std::string::npos);
  EXPECT_EQ(s->writeSeq(), kMax - 1);

  // A received record numbered 2^64-1 would leave the next stream packet
  // without a number.
  auto rec = recordOf(kMax, "x");
  EXPECT_FALSE(s->Decrypt(std::span(rec).subspan(4)).ok());
  auto ok = recordOf(kMax - 1, "x");
  ASSERT_TRUE(s->Decrypt(std::span(ok).subspan(4)).ok());
  s->SetPaddingSize(16);
  auto p = tcpPair();
  sendRaw(*p.server, paddedPacket(0, "x", 16));
  uint8_t buf[16];
  auto n = s->ReadStream(*p.client, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().message().find("sequence numbers exhausted"), std::string::npos);
}

}  // namespace
}  // namespace murl::channel
