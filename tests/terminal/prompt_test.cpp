#include "terminal/prompt.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace murl::terminal {
namespace {

// A pseudo-terminal pair: the code under test reads the slave side, the test
// types on the master side as a user would.
class PromptPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(m_slave, &t), 0);
    t.c_lflag |= ECHO | ICANON | ISIG;
    ASSERT_EQ(::tcsetattr(m_slave, TCSANOW, &t), 0);
  }
  void TearDown() override {
    ::close(m_master);
    ::close(m_slave);
  }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(m_master, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Everything the terminal echoed until now: a marker key typed with echo
  // back on shows where the echo stream reaches the present.
  std::string echoedSoFar() const {
    type("#");
    std::string out;
    char buf[256];
    while (out.find('#') == std::string::npos) {
      const ssize_t n = ::read(m_master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  bool echoOn() const {
    termios t{};
    ::tcgetattr(m_slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (bounded) until the reader has switched echo off.
  bool waitEchoOff() const {
    for (int i = 0; i < 2000; ++i) {
      if (!echoOn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int m_master = -1;
  int m_slave = -1;
};

TEST_F(PromptPty, SecretIsReadWithoutEchoAndSettingsComeBack) {
  auto reader = std::async(std::launch::async, [&] { return readSecret(m_slave, "Secret: "); });
  ASSERT_TRUE(waitEchoOff());
  termios during{};
  ::tcgetattr(m_slave, &during);
  EXPECT_TRUE(during.c_lflag & ICANON);
  EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still interrupts
  type("hunter22 x\x08y\n");
  auto got = reader.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->view(), "hunter22 y");
  EXPECT_TRUE(echoOn());
  EXPECT_EQ(echoedSoFar().find("hunter"), std::string::npos);
}

TEST_F(PromptPty, EndOfInputRules) {
  {
    auto reader = std::async(std::launch::async, [&] { return readSecret(m_slave, ""); });
    ASSERT_TRUE(waitEchoOff());
    type("\x04");  // Ctrl-D on an empty line
    auto got = reader.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "EOF");
    EXPECT_TRUE(echoOn()) << "settings must come back after a failed read";
  }
  {
    auto reader = std::async(std::launch::async, [&] { return readSecret(m_slave, ""); });
    ASSERT_TRUE(waitEchoOff());
    type("abc\x04\x04");  // text, then end of input
    auto got = reader.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "abc");
  }
  {
    auto reader = std::async(std::launch::async, [&] { return readSecret(m_slave, ""); });
    ASSERT_TRUE(waitEchoOff());
    type("\n");  // an empty line is an empty secret, not an error
    auto got = reader.get();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(PromptPty, CarriageReturnEndsTheLineEvenWithoutCrMapping) {
  termios t{};
  ::tcgetattr(m_slave, &t);
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  ::tcsetattr(m_slave, TCSANOW, &t);
  auto reader = std::async(std::launch::async, [&] { return readSecret(m_slave, ""); });
  ASSERT_TRUE(waitEchoOff());
  type("pass word\r");
  auto got = reader.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), "pass word");
  ::tcgetattr(m_slave, &t);
  EXPECT_FALSE(t.c_iflag & ICRNL) << "the caller's settings are restored";
}

TEST(Prompt, SecretReadNeedsATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "secret\n", 7), 7);
  auto got = readSecret(p[0], "Enter: ");
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "inappropriate ioctl for device");
}

TEST(Prompt, YesNoAnswers) {
  const struct {
    const char* input;
    bool yes;
  } cases[] = {
      {"Y\n", true},     {"yes\n", true}, {"YES\n", true}, {"  y  and more\n", true},
      {"yeah\n", false}, {"n\n", false},  {"\n", false},   {"", false},
      {"y", true},  // end of input after the word still counts
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string in = c.input;
    ASSERT_EQ(::write(p[1], in.data(), in.size()), ssize_t(in.size()));
    ::close(p[1]);
    EXPECT_EQ(askYesNo(p[0], "? "), c.yes) << '"' << c.input << '"';
    ::close(p[0]);
  }
}

TEST(Prompt, EachQuestionTakesExactlyOneLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string in = "yes\n  7 8\n\nlast";
  ASSERT_EQ(::write(p[1], in.data(), in.size()), ssize_t(in.size()));
  ::close(p[1]);
  EXPECT_TRUE(askYesNo(p[0], "? "));
  EXPECT_EQ(readAnswerWord(p[0], "K: "), "7");
  EXPECT_EQ(readAnswerWord(p[0], "N: "), "");
  EXPECT_EQ(readAnswerWord(p[0], "X: "), "last");
  EXPECT_EQ(readAnswerWord(p[0], "Y: "), "");  // end of input
  ::close(p[0]);
}

}  // namespace
}  // namespace murl::terminal
