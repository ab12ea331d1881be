// Sessions that outlive their connection: the worked example of the
// protocol notes checked byte for byte (ticket, resume line, proof, frames),
// the resume line's grammar, the four resume frames, and the byte counts
// and buffer of ResumeState.
#include "channel/resume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "channel/connkey.h"
#include "channel/frames.h"
#include "crypto/crypto.h"

namespace murl::channel {
namespace {

using testing::unhex;
using testing::unhexArray;
using namespace std::chrono_literals;

// The session's first connection is the version-2 example; the resuming
// connection, its ticket and frames are the resume example after it.
TEST(Resume, WorkedExampleOfTheProtocolNotes) {
  auto first = testing::workedExample("connkey-v2-example");
  auto ex = testing::workedExample("resume-example");
  ASSERT_EQ(first.size(), 15u) << "the version-2 example in docs/protocol.md is incomplete";
  ASSERT_EQ(ex.size(), 17u) << "the resume example in docs/protocol.md is incomplete";
  const auto c2s = unhex(first["client_to_server_key"]);
  const auto s2c = unhex(first["server_to_client_key"]);

  // The ticket of the first connection, from its exchange as written there.
  ConnKeyAgreement original;
  original.version = 2;
  original.nonces = {unhexArray<32>(first["server_nonce"]), unhexArray<32>(first["client_nonce"])};
  {
    auto client = crypto::x25519FromPrivate(unhex(first["client_private_key"]));
    ASSERT_TRUE(client.ok());
    auto shared = crypto::x25519(client->privateKey, unhexArray<32>(first["server_public_key"]));
    ASSERT_TRUE(shared.ok());
    original.shared = std::move(*shared);
  }
  original.th = connKeyTranscriptHash(asBytes(first["mode_line"] + "\n"),
                                      asBytes(first["answer_line"] + "\n"));
  ASSERT_EQ(crypto::hexLower(original.th), first["th"]);
  auto ticket = deriveResumeTicket(c2s, s2c, original);
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();
  EXPECT_EQ(crypto::hexLower(ticket->id), ex["resume_id"]);
  EXPECT_EQ(crypto::hexLower(ticket->secret), ex["resume_secret"]);

  // The resuming connection: the server's offer, the client's answer with
  // the identifier, and what the server reads from it.
  auto server = crypto::x25519FromPrivate(unhex(ex["new_server_private_key"]));
  auto client = crypto::x25519FromPrivate(unhex(ex["new_client_private_key"]));
  ASSERT_TRUE(server.ok() && client.ok());
  const ConnKeyV2Offer offer{
      unhexArray<32>(ex["new_server_nonce"]), server->publicKey, {"ctrl", "resume"}};
  const std::string modeLine = "SERVER_MODE:MURL/2.0-PQ-HYBRID " +
                               connKeyOfferToken(unhexArray<32>(ex["new_v1_server_nonce"])) + " " +
                               connKeyV2OfferToken(offer) + "\n";
  EXPECT_EQ(modeLine, ex["new_mode_line"] + "\n");
  auto found = findConnKeyV2Offer(modeLine);
  ASSERT_TRUE(found.has_value());
  const ConnKeyV2Answer answer{unhexArray<32>(ex["new_client_nonce"]), client->publicKey,
                               chooseFeatures(found->features, {"resume", "ctrl"})};
  const std::string answerLine = resumeAnswerLine(answer, ticket->id);
  EXPECT_EQ(answerLine, ex["new_answer_line"] + "\n");
  auto parsed = parseResumeAnswerLine(asBytes(answerLine));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_TRUE(parsed->resume.has_value());
  EXPECT_EQ(*parsed->resume, ticket->id);
  EXPECT_EQ(parsed->answer.clientPublic, client->publicKey);
  EXPECT_EQ(parsed->answer.features, (std::vector<std::string>{"ctrl", "resume"}));
  EXPECT_TRUE(checkAnsweredFeatures(offer.features, parsed->answer.features).ok());

  // Its keys: the ordinary version-2 derivation over the line as sent,
  // resume field included.
  ConnKeyAgreement resumed;
  resumed.version = 2;
  resumed.nonces = {offer.serverNonce, answer.clientNonce};
  auto shared = crypto::x25519(server->privateKey, parsed->answer.clientPublic);
  ASSERT_TRUE(shared.ok());
  resumed.shared = std::move(*shared);
  resumed.th = connKeyTranscriptHash(asBytes(modeLine), asBytes(answerLine));
  EXPECT_EQ(crypto::hexLower(resumed.th), ex["new_th"]);
  auto keys = deriveConnectionKeys(c2s, s2c, resumed);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(crypto::hexLower(keys->clientToServer), ex["new_conn_client_to_server"]);
  EXPECT_EQ(crypto::hexLower(keys->serverToClient), ex["new_conn_server_to_client"]);

  // The proof is bound to this connection's transcript, not the first one's.
  const auto proof = resumeProof(ticket->secret, resumed.th);
  EXPECT_EQ(crypto::hexLower(proof), ex["proof"]);
  EXPECT_NE(resumeProof(ticket->secret, original.th), proof);

  // The frames, and what the receiving side reads from them.
  EXPECT_EQ(crypto::hexLower(encodeAck(65536)), ex["ack_frame"]);
  EXPECT_EQ(crypto::hexLower(encodeResume(proof, 70000)), ex["resume_frame"]);
  EXPECT_EQ(crypto::hexLower(encodeResumed(1234, 4096)), ex["resumed_frame"]);
  EXPECT_EQ(crypto::hexLower(encodeRefused()), ex["refused_frame"]);
  const auto resumeBytes = unhex(ex["resume_frame"]);
  auto resume = parseFrame(resumeBytes, FrameSender::Client);
  ASSERT_TRUE(resume.ok());
  EXPECT_EQ(resume->type, FrameType::Resume);
  EXPECT_EQ(crypto::hexLower(resume->proof), ex["proof"]);
  EXPECT_EQ(resume->count, 70000u);
  const auto resumedBytes = unhex(ex["resumed_frame"]);
  auto reply = parseFrame(resumedBytes, FrameSender::Server);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->type, FrameType::Resumed);
  EXPECT_EQ(reply->count, 1234u);
  EXPECT_EQ(reply->lost, 4096u);
}

// Every connection that starts a session gives it its own ticket: one bit
// of the transcript hash changes both identifier and secret.
TEST(Resume, TicketFollowsTheTranscript) {
  ConnKeyAgreement a;
  a.version = 2;
  a.shared.assign(32, 7);
  auto one = deriveResumeTicket(testing::keyC2S(), testing::keyS2C(), a);
  a.th[31] ^= 1;
  auto two = deriveResumeTicket(testing::keyC2S(), testing::keyS2C(), a);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->id, two->id);
  EXPECT_NE(crypto::hexLower(one->secret), crypto::hexLower(two->secret));
  EXPECT_EQ(one->secret.size(), kResumeSecretSize);
}

// A valid answer line of a resuming client, with `field` as its fifth field
// and `features` as its fourth.
std::string lineWith(std::string_view features, std::string_view field, bool crlf = false) {
  std::string line =
      "CONNKEY2:" + std::string(64, 'a') + ":" + std::string(64, 'b') + ":" + std::string(features);
  if (!field.empty() || features.empty()) line += ":" + std::string(field);
  return line + (crlf ? "\r\n" : "\n");
}

// Feature names that fill exactly `length` characters, "resume" among them.
std::string featuresOfLength(size_t length) {
  std::string out = "resume";
  for (char c = 'a'; length - out.size() > 33; ++c) out += "," + std::string(32, c);
  return out + "," + std::string(length - out.size() - 1, 'z');
}

TEST(Resume, AnswerLineGrammar) {
  const std::string id = "0123456789abcdef0f1e2d3c4b5a6978";
  // 139 bytes before the features, ":" and 32 digits and LF after them.
  const std::string longest = lineWith(featuresOfLength(512 - 139 - 34), id);
  const std::string tooLong = lineWith(featuresOfLength(512 - 139 - 33), id);
  ASSERT_EQ(longest.size(), 512u);
  ASSERT_EQ(tooLong.size(), 513u);
  const struct {
    const char* what;
    std::string line;
    bool ok;
    bool resumes;
    const char* error;  // start of the error text, for a refused line
  } cases[] = {
      {"resume field", lineWith("ctrl,resume", id), true, true, ""},
      {"resume field, CR LF", lineWith("ctrl,resume", id, true), true, true, ""},
      {"longest line", longest, true, true, ""},
      {"plain version-2 line", lineWith("ctrl", ""), true, false, ""},
      {"resume feature without a field", lineWith("ctrl,resume", ""), true, false, ""},
      {"31 digits", lineWith("ctrl,resume", id.substr(1)), false, false, "malformed resume field"},
      {"33 digits", lineWith("ctrl,resume", id + "0"), false, false, "malformed resume field"},
      {"empty field",
       "CONNKEY2:" + std::string(64, 'a') + ":" + std::string(64, 'b') + ":ctrl,resume:\n", false,
       false, "malformed resume field"},
      {"upper-case hex", lineWith("ctrl,resume", "0123456789ABCDEF0F1E2D3C4B5A6978"), false, false,
       "malformed resume field"},
      {"not hex", lineWith("ctrl,resume", "0123456789abcdeg0f1e2d3c4b5a6978"), false, false,
       "malformed resume field"},
      {"sign in the field", lineWith("ctrl,resume", "+123456789abcdef0f1e2d3c4b5a6978"), false,
       false, "malformed resume field"},
      {"field without the feature", lineWith("ctrl", id), false, false,
       "resume field without the resume feature"},
      {"field with no features", lineWith("-", id), false, false,
       "resume field without the resume feature"},
      {"no features before the field", lineWith("", id), false, false, ""},
      {"two resume fields", lineWith("ctrl,resume", id + ":" + id), false, false, ""},
      {"over-long line", tooLong, false, false, "malformed forward-secret key line"},
      {"no line feed", lineWith("ctrl,resume", id).substr(0, 171), false, false,
       "malformed forward-secret key line"},
  };
  for (const auto& c : cases) {
    auto parsed = parseResumeAnswerLine(asBytes(c.line));
    ASSERT_EQ(parsed.ok(), c.ok) << c.what << ": " << (parsed ? "" : parsed.error().message());
    if (!c.ok) {
      EXPECT_TRUE(parsed.error().message().starts_with(c.error))
          << c.what << ": " << parsed.error().message();
      continue;
    }
    EXPECT_EQ(parsed->answer.clientNonce, unhexArray<32>(std::string(64, 'a'))) << c.what;
    EXPECT_EQ(parsed->resume.has_value(), c.resumes) << c.what;
    if (c.resumes) {
      EXPECT_EQ(crypto::hexLower(*parsed->resume), id) << c.what;
    }
    // The answer proper reads as the version-2 parser reads the line
    // without the field.
    const size_t fieldAt = c.line.rfind(':');
    const std::string base = c.resumes ? c.line.substr(0, fieldAt) + "\n" : c.line;
    auto plain = parseConnKeyV2Line(asBytes(base));
    ASSERT_TRUE(plain.ok()) << c.what;
    EXPECT_EQ(parsed->answer.features, plain->features) << c.what;
  }
}

TEST(Resume, AnswerLineRoundTrip) {
  const ConnKeyV2Answer answer{unhexArray<32>(std::string(64, 'c')),
                               unhexArray<32>(std::string(64, 'd')),
                               {"ctrl", "resume"}};
  ResumeId id{};
  std::iota(id.begin(), id.end(), uint8_t{0xf0});  // wraps past 0xff
  const std::string line = resumeAnswerLine(answer, id);
  EXPECT_EQ(line,
            connKeyV2Line(answer).substr(0, line.size() - 34) + ":" + crypto::hexLower(id) + "\n");
  auto parsed = parseResumeAnswerLine(asBytes(line));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->resume, std::optional<ResumeId>(id));
  EXPECT_EQ(parsed->answer.clientNonce, answer.clientNonce);
  EXPECT_EQ(parsed->answer.clientPublic, answer.clientPublic);
  EXPECT_EQ(parsed->answer.features, answer.features);
}

TEST(ResumeFrames, RoundTrip) {
  std::array<uint8_t, 32> proof{};
  std::iota(proof.begin(), proof.end(), uint8_t{1});
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, kMax}) {
    for (const auto sender : {FrameSender::Client, FrameSender::Server}) {
      const auto bytes = encodeAck(n);
      auto ack = parseFrame(bytes, sender);
      ASSERT_TRUE(ack.ok());
      EXPECT_FALSE(ack->ignored);
      EXPECT_EQ(ack->type, FrameType::Ack);
      EXPECT_EQ(ack->count, n);
    }
    const auto resumeBytes = encodeResume(proof, n);
    auto resume = parseFrame(resumeBytes, FrameSender::Client);
    ASSERT_TRUE(resume.ok());
    EXPECT_EQ(resume->type, FrameType::Resume);
    EXPECT_TRUE(std::equal(resume->proof.begin(), resume->proof.end(), proof.begin(), proof.end()));
    EXPECT_EQ(resume->count, n);
    const auto resumedBytes = encodeResumed(n, kMax - n);
    auto resumed = parseFrame(resumedBytes, FrameSender::Server);
    ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(resumed->type, FrameType::Resumed);
    EXPECT_EQ(resumed->count, n);
    EXPECT_EQ(resumed->lost, kMax - n);
  }
  const auto refusedBytes = encodeRefused();
  auto refused = parseFrame(refusedBytes, FrameSender::Server);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->ignored);
  EXPECT_EQ(refused->type, FrameType::Refused);
}

TEST(ResumeFrames, MalformedBodiesAndDirections) {
  const struct {
    uint8_t type;
    size_t body;
    FrameSender sender;
  } malformed[] = {
      {0x07, 0, FrameSender::Client},  {0x07, 7, FrameSender::Server},
      {0x07, 9, FrameSender::Client},  {0x08, 8, FrameSender::Client},
      {0x08, 32, FrameSender::Client}, {0x08, 39, FrameSender::Client},
      {0x08, 41, FrameSender::Client}, {0x09, 8, FrameSender::Server},
      {0x09, 15, FrameSender::Server}, {0x09, 17, FrameSender::Server},
      {0x0a, 1, FrameSender::Server},
  };
  for (const auto& c : malformed) {
    std::vector<uint8_t> payload(1 + c.body, 0x5a);
    payload[0] = c.type;
    auto frame = parseFrame(payload, c.sender);
    ASSERT_FALSE(frame.ok()) << int(c.type) << " with " << c.body << " body bytes";
    EXPECT_TRUE(frame.error().message().starts_with("invalid control frame"))
        << frame.error().message();
  }
  // A frame from the side that may not send it is skipped, whatever its
  // body: its fields are never read.
  const std::array<uint8_t, 32> proof{};
  const std::vector<uint8_t> wrongSide[] = {
      encodeResume(proof, 5),  // from the server
      encodeResumed(1, 2),     // from the client, as below
      encodeRefused(),        {0x09}, {0x0a, 0x00, 0x01},
  };
  auto resume = parseFrame(wrongSide[0], FrameSender::Server);
  ASSERT_TRUE(resume.ok());
  EXPECT_TRUE(resume->ignored);
  EXPECT_EQ(resume->count, 0u);
  EXPECT_TRUE(resume->proof.empty());
  for (size_t i = 1; i < std::size(wrongSide); ++i) {
    auto frame = parseFrame(wrongSide[i], FrameSender::Client);
    ASSERT_TRUE(frame.ok()) << i;
    EXPECT_TRUE(frame->ignored) << i;
    EXPECT_EQ(frame->count, 0u) << i;
    EXPECT_EQ(frame->lost, 0u) << i;
  }
  // The next type number is left for later features.
  auto later = parseFrame(std::vector<uint8_t>{0x0b, 1, 2, 3}, FrameSender::Server);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->ignored);
}

std::vector<uint8_t> bytesFrom(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(ResumeStateTest, AcknowledgementsFreeWhatThePeerHolds) {
  ResumeState s(1000);
  s.recordSent(bytesFrom(0, 100));
  ASSERT_TRUE(s.acknowledge(40).ok());
  EXPECT_EQ(s.held(), 60u);
  // Below an earlier acknowledgement: nothing changes, nothing is lost.
  ASSERT_TRUE(s.acknowledge(10).ok());
  EXPECT_EQ(s.held(), 60u);
  ASSERT_TRUE(s.acknowledge(40).ok());
  EXPECT_EQ(s.held(), 60u);
  // Beyond what was sent: refused, the buffer untouched.
  for (const uint64_t bad : {uint64_t{101}, uint64_t{1} << 40, ~uint64_t{0}}) {
    auto st = s.acknowledge(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().message().find("beyond the 100 sent"), std::string::npos)
        << st.error().message();
  }
  EXPECT_EQ(s.held(), 60u);
  auto again = s.resendFrom(40);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->bytes, bytesFrom(40, 60));
  EXPECT_EQ(again->lost, 0u);
  // Everything acknowledged: nothing held, nothing to send again.
  ASSERT_TRUE(s.acknowledge(100).ok());
  EXPECT_EQ(s.held(), 0u);
  auto none = s.resendFrom(100);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->bytes.empty());
  EXPECT_EQ(s.sentTotal(), 100u);
}

TEST(ResumeStateTest, ResendFromCountsWhatWasDropped) {
  ResumeState s(64);
  s.recordSent(bytesFrom(0, 50));
  s.recordSent(bytesFrom(50, 50));  // holds 36..99: the oldest 36 dropped
  EXPECT_EQ(s.held(), 64u);
  EXPECT_EQ(s.sentTotal(), 100u);
  const struct {
    uint64_t from;
    uint64_t lost;
    size_t first;  // first byte sent again
  } cases[] = {{0, 36, 36}, {35, 1, 36}, {36, 0, 36}, {37, 0, 37}, {99, 0, 99}, {100, 0, 100}};
  for (const auto& c : cases) {
    auto r = s.resendFrom(c.from);
    ASSERT_TRUE(r.ok()) << c.from;
    EXPECT_EQ(r->lost, c.lost) << c.from;
    EXPECT_EQ(r->bytes, bytesFrom(static_cast<uint8_t>(c.first), 100 - c.first)) << c.from;
    // What is sent again and what was lost cover the peer's gap exactly.
    EXPECT_EQ(c.from + r->lost + r->bytes.size(), 100u) << c.from;
  }
  for (const uint64_t bad : {uint64_t{101}, ~uint64_t{0}}) {
    EXPECT_FALSE(s.resendFrom(bad).ok()) << bad;
  }
  // A single write larger than the bound keeps its last bytes.
  s.recordSent(bytesFrom(100, 100));
  EXPECT_EQ(s.held(), 64u);
  auto tail = s.resendFrom(100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->lost, 36u);
  EXPECT_EQ(tail->bytes, bytesFrom(136, 64));
}

TEST(ResumeStateTest, BoundedRecordingRefusesWhatDoesNotFit) {
  ResumeState s(10);
  EXPECT_EQ(s.recordSentBounded(bytesFrom(0, 6)), 6u);
  EXPECT_EQ(s.recordSentBounded(bytesFrom(6, 6)), 4u);
  EXPECT_EQ(s.recordSentBounded(bytesFrom(12, 1)), 0u);
  EXPECT_EQ(s.sentTotal(), 10u);
  ASSERT_TRUE(s.acknowledge(3).ok());
  EXPECT_EQ(s.recordSentBounded(bytesFrom(10, 5)), 3u);
  auto r = s.resendFrom(3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes, bytesFrom(3, 10));
  EXPECT_EQ(r->lost, 0u);
}

TEST(ResumeStateTest, AcknowledgementsAreDueAfterEnoughBytesOrTime) {
  ResumeState s(16);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(s.takeAckDue(t0), std::nullopt);  // nothing received
  s.recordReceived(100);
  EXPECT_EQ(s.takeAckDue(t0), 100u);  // the first: no earlier one to wait for
  EXPECT_EQ(s.takeAckDue(t0 + 1s), std::nullopt);
  s.recordReceived(1);
  EXPECT_EQ(s.takeAckDue(t0 + 499ms), std::nullopt);
  EXPECT_EQ(s.takeAckDue(t0 + 500ms), 101u);
  s.recordReceived(kAckBytes - 1);
  EXPECT_EQ(s.takeAckDue(t0 + 600ms), std::nullopt);
  s.recordReceived(1);
  EXPECT_EQ(s.takeAckDue(t0 + 600ms), 101u + kAckBytes);
  EXPECT_EQ(s.receivedTotal(), 101u + kAckBytes);
  EXPECT_EQ(s.takeAckDue(t0 + 1h), std::nullopt);
}

}  // namespace
}  // namespace murl::channel
