// Control frames: the codec, the frame link over a real stream, and the
// worked example of the protocol notes.
#include "channel/frames.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "channel/channel_test_support.h"
#include "util/secret.h"

namespace murl::channel {
namespace {

using namespace testing;

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(ControlFrames, EncodedFramesDecodeToWhatWasSent) {
  const std::vector<uint8_t> data = {'l', 's', '\r', 0x00, 0xff};
  // The frame's views point into the payload, which must outlive them.
  {
    const auto payload = encodeData(data);
    auto f = parseFrame(payload, FrameSender::Client);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f->ignored);
    EXPECT_EQ(f->type, FrameType::Data);
    EXPECT_EQ(std::vector<uint8_t>(f->data.begin(), f->data.end()), data);
  }
  {
    auto f = parseFrame(encodeData({}), FrameSender::Server);  // empty DATA is a frame
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f->ignored);
    EXPECT_TRUE(f->data.empty());
  }
  {
    auto f = parseFrame(encodeWindowSize({40, 120, 1200, 800}), FrameSender::Client);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->type, FrameType::WindowSize);
    EXPECT_EQ(f->windowSize.rows, 40);
    EXPECT_EQ(f->windowSize.cols, 120);
    EXPECT_EQ(f->windowSize.width, 1200);
    EXPECT_EQ(f->windowSize.height, 800);
  }
  {
    const auto payload = encodeTerm("xterm-256color");
    auto f = parseFrame(payload, FrameSender::Client);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->type, FrameType::Term);
    EXPECT_EQ(std::string(f->data.begin(), f->data.end()), "xterm-256color");
  }
  for (const ExitStatus st :
       {ExitStatus{ExitStatus::Exited, 3}, ExitStatus{ExitStatus::Signaled, 9},
        ExitStatus{ExitStatus::Exited, 0xffffffff}}) {
    auto f = parseFrame(encodeExit(st), FrameSender::Server);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->type, FrameType::Exit);
    EXPECT_EQ(f->exit.kind, st.kind);
    EXPECT_EQ(f->exit.value, st.value);
  }
  for (const FrameSender sender : {FrameSender::Client, FrameSender::Server}) {
    auto close = parseFrame(encodeClose(), sender);
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close->type, FrameType::Close);
    auto ping = parseFrame(encodePing(0x0102030405060708), sender);
    ASSERT_TRUE(ping.ok());
    EXPECT_EQ(ping->type, FrameType::Ping);
    EXPECT_EQ(ping->token, 0x0102030405060708u);
    auto pong = parseFrame(encodePong(~0ULL), sender);
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong->type, FrameType::Pong);
    EXPECT_EQ(pong->token, ~0ULL);
  }
}

TEST(ControlFrames, MalformedBodiesAreErrors) {
  const struct {
    const char* hex;
    FrameSender sender;
    const char* what;
  } cases[] = {
      {"01 0028 0078 0000 00", FrameSender::Client, "WINSZ one byte short"},
      {"01 0028 0078 0000 0000 00", FrameSender::Client, "WINSZ one byte long"},
      {"01", FrameSender::Client, "WINSZ without body"},
      {"02", FrameSender::Client, "TERM empty"},
      {"02 78 74 20 6d", FrameSender::Client, "TERM with a space"},
      {"02 78 2f 79", FrameSender::Client, "TERM with a slash"},
      {"02 78 00", FrameSender::Client, "TERM with a NUL"},
      {"02 c3 a9", FrameSender::Client, "TERM not ASCII"},
      {"03 02 00000000", FrameSender::Server, "EXIT kind 2"},
      {"03 ff 00000001", FrameSender::Server, "EXIT kind 255"},
      {"03 00 000000", FrameSender::Server, "EXIT short"},
      {"03 00 0000000000", FrameSender::Server, "EXIT long"},
      {"04 00", FrameSender::Client, "CLOSE with a body"},
      {"05 00000000000001", FrameSender::Server, "PING short"},
      {"05 000000000000000100", FrameSender::Client, "PING long"},
      {"06", FrameSender::Client, "PONG empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = parseFrame(hex(c.hex), c.sender);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.error().message().starts_with("invalid control frame")) << f.error().message();
  }
  // 65 characters is one too many.
  std::vector<uint8_t> term = {0x02};
  term.insert(term.end(), 65, 'x');
  EXPECT_FALSE(parseFrame(term, FrameSender::Client).ok());
  term.pop_back();
  EXPECT_TRUE(parseFrame(term, FrameSender::Client).ok());
}

TEST(ControlFrames, UnknownTypesWrongDirectionsAndEmptyPayloadsAreIgnored) {
  const struct {
    const char* hex;
    FrameSender sender;
    const char* what;
  } cases[] = {
      {"", FrameSender::Client, "zero-length payload"},
      {"0b", FrameSender::Client, "type 0x0b"},
      {"0b 0102", FrameSender::Server, "type 0x0b with a body"},
      {"80 00", FrameSender::Server, "type 0x80"},
      {"ff", FrameSender::Client, "type 0xff"},
      // Known types from the wrong side, even with a body that would be malformed.
      {"01 0028 0078 0000 0000", FrameSender::Server, "WINSZ from the server"},
      {"01 00", FrameSender::Server, "short WINSZ from the server"},
      {"02 78 74 65 72 6d", FrameSender::Server, "TERM from the server"},
      {"03 00 00000003", FrameSender::Client, "EXIT from the client"},
      {"03 07", FrameSender::Client, "bad EXIT from the client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = parseFrame(hex(c.hex), c.sender);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_TRUE(f->ignored);
  }
}

TEST(ControlFrames, TermAlphabetAndPaddingRules) {
  for (const char* ok : {"xterm", "xterm-256color", "screen.xterm-256color", "rxvt-unicode+x",
                         "vt100", "a_b", "X"}) {
    EXPECT_TRUE(validTermName(ok)) << ok;
  }
  for (const char* bad : {"", "xterm 256", "xterm\n", "x;rm -rf", "$TERM", "tmux/x"}) {
    EXPECT_FALSE(validTermName(bad)) << bad;
  }
  EXPECT_FALSE(validTermName(std::string(65, 'a')));

  for (const int64_t p : {1, 2, 8, 15}) {
    auto st = checkControlPadding(p);
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_EQ(st.error().message(), "padding too small for control frames");
  }
  for (const int64_t p : {0, 16, 112, 65537}) EXPECT_TRUE(checkControlPadding(p).ok()) << p;

  EXPECT_EQ(maxDataBody(0), 65518u);
  EXPECT_EQ(maxDataBody(16), 13u);
  EXPECT_EQ(maxDataBody(256), 253u);
  EXPECT_EQ(maxDataBody(65537), 65534u);
}

// Every packet of a padded stream is one frame and P + 16 bytes on the wire,
// however much DATA is sent; the receiver gets the bytes back in order.
TEST(FrameLinkTest, PaddedDataIsCutIntoWholeFramesOfOnePacketEach) {
  for (const int64_t p : {16, 256}) {
    SCOPED_TRACE(p);
    auto pp = packetPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    FrameLink link(*pp.conn, *s, FrameSender::Client);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(link.sendData(data).ok());
    ASSERT_TRUE(link.sendWindowSize({50, 200, 0, 0}).ok());
    const size_t body = static_cast<size_t>(p) - 3;
    const size_t packets = (data.size() + body - 1) / body + 1;
    std::vector<uint8_t> got;
    for (size_t k = 1; k <= packets; ++k) {
      auto wire = nextMessage(pp.peer.get());
      ASSERT_EQ(wire.size(), static_cast<size_t>(p) + 16) << k;
      auto pt = openRaw(keyC2S(), k, wire);
      const size_t n = loadU16be(pt.data());
      auto f = parseFrame(std::span<const uint8_t>(pt.data() + 2, n), FrameSender::Client);
      ASSERT_TRUE(f.ok());
      if (k == packets) {
        EXPECT_EQ(f->type, FrameType::WindowSize);
        EXPECT_EQ(f->windowSize.cols, 200);
      } else {
        ASSERT_EQ(f->type, FrameType::Data);
        EXPECT_LE(f->data.size(), body);
        got.insert(got.end(), f->data.begin(), f->data.end());
      }
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(nothingPending(pp.peer.get()));
  }
}

TEST(FrameLinkTest, AFrameThatWouldSpanTwoPacketsIsNotSent) {
  auto pp = packetPair();
  auto s = makeSession(Role::Client);
  s->SetPaddingSize(16);  // 13 bytes of body at most
  FrameLink link(*pp.conn, *s, FrameSender::Client);
  EXPECT_FALSE(link.sendTerm("xterm-256color").ok());
  EXPECT_TRUE(nothingPending(pp.peer.get()));
  EXPECT_TRUE(link.sendTerm("xterm").ok());
}

// With frames the byte counts of both ends must match what was delivered:
// a damaged packet ends the stream instead of being skipped, and nothing
// behind it is read.
TEST(FrameLinkTest, ADamagedPacketEndsTheStream) {
  for (const int64_t p : {0, 32}) {
    SCOPED_TRACE(p);
    auto t = tcpPair();
    auto s = makeSession(Role::Client);
    s->SetPaddingSize(p);
    FrameLink link(*t.client, *s, FrameSender::Server);
    uint64_t seq = 0;
    const auto frame = [&](std::string_view text, bool damaged) {
      const std::string payload = std::string(1, '\0') + std::string(text);  // DATA
      auto f = p ? paddedPacket(++seq, payload, 32) : legacyMessage(++seq, payload);
      if (damaged) f.back() ^= 1;
      sendRaw(*t.server, f);
    };
    frame("one", false);
    frame("two", true);
    frame("three", false);
    t.client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto first = link.receive();
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(str(first->data), "one");
    auto damaged = link.receive();
    ASSERT_FALSE(damaged.ok());
    EXPECT_TRUE(damaged.error().is(ErrorKind::OutOfStep));
    EXPECT_TRUE(
        damaged.error().message().starts_with("stream out of step: decryption failed (seq=2)"))
        << damaged.error().message();
    // The intact packet behind it is not read.
    auto after = link.receive();
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().is(ErrorKind::OutOfStep));
    EXPECT_EQ(s->damagedFrames(), 0u);
  }
}

// Both framings over loopback TCP: a legacy DATA body of the largest size
// and one byte more (two frames), PING answered, CLOSE seen last.
TEST(FrameLinkTest, LegacyFramesRoundTripBetweenClientAndServer) {
  auto pair = tcpPair();
  auto client = makeSession(Role::Client);
  auto server = makeSession(Role::Server);
  FrameLink c(*pair.client, *client, FrameSender::Client);
  FrameLink s(*pair.server, *server, FrameSender::Server);
  std::vector<uint8_t> big(65519, 0x5a);
  big.back() = 0x01;
  std::thread writer([&] {
    EXPECT_TRUE(c.sendData(big).ok());
    EXPECT_TRUE(c.sendPing(42).ok());
    EXPECT_TRUE(c.sendClose().ok());
  });
  auto first = s.receive();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->data.size(), 65518u);
  auto second = s.receive();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->data.size(), 1u);
  EXPECT_EQ(second->data[0], 0x01);
  auto ping = s.receive();
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->type, FrameType::Ping);
  ASSERT_TRUE(s.sendPong(ping->token).ok());
  auto close = s.receive();
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->type, FrameType::Close);
  writer.join();
  auto pong = c.receive();
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->type, FrameType::Pong);
  EXPECT_EQ(pong->token, 42u);
}

// The worked example in docs/protocol.md: each line "<label>  <hex>" of the
// block is what the encoder produces.
TEST(ControlFrames, WorkedExampleOfTheProtocolNotes) {
  std::ifstream in(MURL_SOURCE_DIR "/docs/protocol.md");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const size_t start = doc.find("<!-- control-frame-example -->");
  ASSERT_NE(start, std::string::npos);
  const size_t open = doc.find("```\n", start);
  const size_t close = doc.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  std::istringstream block(doc.substr(open + 4, close - open - 4));

  const std::vector<std::pair<std::string, std::vector<uint8_t>>> expected = {
      {"TERM xterm-256color", encodeTerm("xterm-256color")},
      {"WINSZ 40x120", encodeWindowSize({40, 120, 0, 0})},
      {"DATA \"ls\\r\"", encodeData(asBytes("ls\r"))},
      {"PING 1", encodePing(1)},
      {"PONG 1", encodePong(1)},
      {"EXIT exited 3", encodeExit({ExitStatus::Exited, 3})},
      {"EXIT signal 9", encodeExit({ExitStatus::Signaled, 9})},
      {"CLOSE", encodeClose()},
  };
  std::map<std::string, std::vector<uint8_t>> found;
  const std::regex line(R"(^(.*?)\s{2,}((?:[0-9a-f]{2} ?)+)$)");
  for (std::string l; std::getline(block, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) found[m[1]] = hex(m[2].str());
  }
  for (const auto& [label, bytes] : expected) {
    ASSERT_TRUE(found.count(label)) << label;
    EXPECT_EQ(found[label], bytes) << label;
  }
}

}  // namespace
}  // namespace murl::channel
