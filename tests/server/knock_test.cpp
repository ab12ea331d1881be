#include "knock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murl::server {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public Clock {
 public:
  SteadyTime now() const override { return t; }
  SteadyTime t{};
};

std::string message(std::string_view indexLine) {
  std::string m = "USER:anna.berg:abandon-zoo.wexa\n" + std::string(indexLine) + "SHELL:vesh\n";
  for (int i = 0; i < 12; ++i) m += std::string(64, "0123456789abcdef"[i]) + "\n";
  return m;
}

TEST(KnockMessage, ParsesTheFifteenLines) {
  auto m = parseKnockMessage(message("USER-INDEX:7\n"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->user, "anna.berg:abandon-zoo.wexa");
  EXPECT_EQ(m->userIndex, 7);
  EXPECT_EQ(m->shell, "vesh");
  ASSERT_EQ(m->hashes.size(), 12u);
  EXPECT_EQ(m->hashes[11], std::string(64, 'b'));
}

TEST(KnockMessage, RefusesMalformedIndexAndLines) {
  std::string crlf = message("USER-INDEX:7\n");
  crlf.insert(crlf.end() - 1, '\r');
  std::string shortHash = message("USER-INDEX:7\n");
  shortHash.erase(shortHash.size() - 2, 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zero-padded index", message("USER-INDEX:007\n")},
      {"index 0", message("USER-INDEX:0\n")},
      {"index 1000", message("USER-INDEX:1000\n")},
      {"signed index", message("USER-INDEX:+7\n")},
      {"negative index", message("USER-INDEX:-7\n")},
      {"index with a space", message("USER-INDEX: 7\n")},
      {"missing index line", message("")},
      {"carriage return after a hash", crlf},
      {"63-digit hash", shortHash},
      {"eleven hashes", message("USER-INDEX:7\n").substr(0, message("USER-INDEX:7\n").size() - 65)},
      {"lines in the wrong order", "SHELL:vesh\n" + message("USER-INDEX:7\n")},
      {"too long", std::string(kMaxKnockMessage + 1, '\n')},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parseKnockMessage(text).ok()) << name;
  }
}

TEST(KnockGate, AdmitsTheKnockedUserUntilTheWindowCloses) {
  FakeClock clock;
  KnockGate gate(30s, clock);
  EXPECT_TRUE(gate.usersFor("127.0.0.1").empty());

  gate.open("127.0.0.1", 2);
  clock.t += 10s;
  gate.open("127.0.0.1", 1);
  EXPECT_EQ(gate.usersFor("127.0.0.1"), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(gate.usersFor("127.0.0.2").empty());

  clock.t += 20s;  // user 2's window closes now, user 1's in 10 s
  EXPECT_EQ(gate.usersFor("127.0.0.1"), (std::vector<int64_t>{1}));
  gate.open("127.0.0.1", 1);  // a new knock renews the window
  clock.t += 29s;
  EXPECT_EQ(gate.usersFor("127.0.0.1"), (std::vector<int64_t>{1}));
  clock.t += 1s;
  EXPECT_TRUE(gate.usersFor("127.0.0.1").empty());
}

}  // namespace
}  // namespace murl::server
