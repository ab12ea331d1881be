// The prompt line shown under the inactivity warning: built from the local
// user name, host, working directory and time.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "client/client.h"
#include "gtest/gtest.h"

namespace murl::client {
namespace {

namespace fs = std::filesystem;

std::string hostLabel() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  std::string host = name;
  if (host.empty()) host = "localhost";
  return host.substr(0, host.find('.'));
}

std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Runs in a scratch directory with HOME pointed where each case wants it,
// and puts both back afterwards.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldCwd = fs::current_path();
    if (const char* home = std::getenv("HOME")) m_oldHome = home;
    char templ[] = "/tmp/murl-prompt-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root = fs::canonical(templ);
    fs::create_directories(root / "u" / "src");
    fs::create_directories(root / "u2");
  }
  void TearDown() override {
    fs::current_path(m_oldCwd);
    if (m_oldHome) {
      ::setenv("HOME", m_oldHome->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;

 private:
  fs::path m_oldCwd;
  std::optional<std::string> m_oldHome;
};

TEST_F(PromptTest, UserHostDirectoryAndTimeInTheirColours) {
  struct Case {
    std::string username, home, cwd, user, dir;
  };
  const std::string r = root.string();
  const Case cases[] = {
      {"alice:x", r + "/u", r + "/u/src", "alice", "~/src"},
      {"doreen.longoria:pizza-enlist.wexa", r + "/u", r + "/u", "doreen.longoria", "~"},
      // A plain prefix test: /…/u2 begins with /…/u.
      {"bob", r + "/u", r + "/u2", "bob", "~2"},
      {"nohome", "", r + "/u/src", "nohome", r + "/u/src"},
  };
  MURLClient client(ClientConfig{}, 1234, 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ::setenv("HOME", c.home.c_str(), 1);
    fs::current_path(c.cwd);
    client.username = c.username;
    const std::string prompt = client.getPrompt();
    const std::regex expected("\r\n\033\\[32m" + escapeRegex(c.user) + "\033\\[0m@\033\\[36m" +
                              escapeRegex(hostLabel()) + "\033\\[0m:\033\\[34m" +
                              escapeRegex(c.dir) +
                              "\033\\[0m \033\\[33m[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\033\\[0m "
                              "\xE2\x8B\xAF \xEE\x82\xB0 ");
    EXPECT_TRUE(std::regex_match(prompt, expected))
        << "case " << i << ": " << ::testing::PrintToString(prompt);
  }

  // Outside the home directory the path is shown whole.
  ::setenv("HOME", (r + "/elsewhere").c_str(), 1);
  fs::current_path(r + "/u2");
  client.username = "bob";
  EXPECT_NE(client.getPrompt().find("\033[34m" + r + "/u2\033[0m"), std::string::npos);
}

}  // namespace
}  // namespace murl::client
