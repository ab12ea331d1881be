#include "derive/enrolment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace murl::derive {
namespace {

// A complete record whose every hash and key differs from the others.
Enrolment sample() {
  Enrolment e;
  e.serverIndex = 1234;
  e.userIndex = 7;
  e.username = "ada.lovelace:amber-cello.wexa";
  for (size_t i = 0; i < e.knockHashes.size(); ++i) {
    e.knockHashes[i] = SecretString(std::string(64, "0123456789abcdef"[i]));
  }
  e.sessionKeys.clientToServer.assign(32, 0xa5);
  e.sessionKeys.serverToClient.assign(32, 0x0f);
  return e;
}

std::string encoded(const Enrolment& e) {
  auto text = encodeEnrolment(e);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? std::string(text->view()) : std::string();
}

// `from` replaced once by `to` in the sample's text.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = encoded(sample());
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(EnrolmentFile, EncodesAndReadsBack) {
  const std::string text = encoded(sample());
  auto back = decodeEnrolment(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->serverIndex, 1234);
  EXPECT_EQ(back->userIndex, 7);
  EXPECT_EQ(back->username, "ada.lovelace:amber-cello.wexa");
  for (size_t i = 0; i < back->knockHashes.size(); ++i) {
    EXPECT_EQ(back->knockHashes[i].view(), sample().knockHashes[i].view()) << i;
  }
  EXPECT_EQ(back->sessionKeys.clientToServer, sample().sessionKeys.clientToServer);
  EXPECT_EQ(back->sessionKeys.serverToClient, sample().sessionKeys.serverToClient);
  EXPECT_NE(text.find("\"client_to_server\": \"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"
                      "a5a5a5a5a5a5a5a5\""),
            std::string::npos)
      << text;
  EXPECT_EQ(encoded(*back), text);
}

TEST(EnrolmentFile, RefusesAnythingButTheExactForm) {
  const std::string hash0(64, '0');
  const std::string c2s = "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"not JSON", "{", "not valid JSON"},
      {"unterminated string", "{\"username\": \"abc", "not valid JSON"},
      {"trailing garbage", encoded(sample()) + "x", "not valid JSON"},
      {"not an object", "[1, 2]", "expected an object"},
      {"short hash", edited(hash0, hash0.substr(1)), "knock hash 1"},
      {"long hash", edited(hash0, hash0 + "0"), "knock hash 1"},
      {"upper-case hash", edited(std::string(64, 'a'), std::string(64, 'A')), "knock hash 11"},
      {"non-hex hash", edited(hash0, "g" + hash0.substr(1)), "knock hash 1"},
      {"eleven hashes", edited("\"" + hash0 + "\",\n", ""), "expected an array of 12"},
      {"a hash that is a number", edited("\"" + hash0 + "\"", "0"), "expected a string"},
      {"short key", edited(c2s, c2s.substr(2)), "client_to_server: expected 64"},
      {"upper-case key", edited(c2s, "A5" + c2s.substr(2)), "client_to_server: expected 64"},
      {"missing member", edited("\"user_index\": 7,", ""), "missing member \"user_index\""},
      {"unknown member", edited("\"user_index\": 7,", "\"user_index\": 7, \"pepper\": \"00\","),
       "unknown member \"pepper\""},
      {"unknown key member",
       edited("\"server_to_client\"", "\"spare\": \"00\", \"server_to_client\""),
       "unknown member \"spare\""},
      {"member twice", edited("\"user_index\": 7,", "\"user_index\": 7, \"user_index\": 8,"),
       "named twice"},
      {"server index out of range", edited("1234", "999"), "server index 999"},
      {"user index zero", edited("\"user_index\": 7", "\"user_index\": 0"), "user index 0"},
      {"negative user index", edited("\"user_index\": 7", "\"user_index\": -7"),
       "expected a positive integer"},
      {"fractional user index", edited("\"user_index\": 7", "\"user_index\": 7.5"),
       "expected a positive integer"},
      {"index as a string", edited("\"user_index\": 7", "\"user_index\": \"7\""),
       "expected a positive integer"},
      {"escaped username", edited("ada.lovelace", "ada\\u002elovelace"), "without escapes"},
      {"empty username", edited("ada.lovelace:amber-cello.wexa", ""), "username"},
      {"too large", std::string(kMaxEnrolmentFileSize + 1, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeEnrolment(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // Nothing of a hash or key value ever reaches an error text.
    EXPECT_EQ(r.error().message().find("a5a5"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("0000"), std::string::npos) << r.error().message();
  }
}

TEST(EnrolmentFile, AnIncompleteRecordIsNotWritten) {
  Enrolment e = sample();
  e.knockHashes[3] = SecretString("");
  EXPECT_FALSE(encodeEnrolment(e).ok());
  e = sample();
  e.sessionKeys.serverToClient.clear();
  EXPECT_FALSE(encodeEnrolment(e).ok());
}

// The worked example in docs/custody.md reads, and writes back byte for byte.
TEST(EnrolmentFile, TheDocumentedExampleIsExact) {
  std::ifstream in(MURL_SOURCE_DIR "/docs/custody.md");
  std::stringstream doc;
  doc << in.rdbuf();
  const std::string text = doc.str();
  const size_t intro = text.find("Example (server 1234, user 1");
  ASSERT_NE(intro, std::string::npos);
  const size_t open = text.find("```json\n", intro);
  const size_t close = text.find("\n```", open);
  ASSERT_NE(close, std::string::npos);
  const std::string example = text.substr(open + 8, close + 1 - (open + 8));
  auto e = decodeEnrolment(example);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->serverIndex, 1234);
  EXPECT_EQ(e->userIndex, 1);
  EXPECT_EQ(encoded(*e), example);
}

}  // namespace
}  // namespace murl::derive
