#include "terminal/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace murl::terminal {

namespace {

void printPrompt(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
}

Error errnoError(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(std::move(reason));
}

// One byte at a time, so nothing beyond the line is taken from fd: the next
// question reads the following line from the same descriptor.
enum class ReadStep { Byte, End, Failed };
ReadStep readByte(int fd, char& c, int& err) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return ReadStep::Byte;
    if (n == 0) return ReadStep::End;
    if (errno == EINTR) continue;
    err = errno;
    return ReadStep::Failed;
  }
}

// Reads up to the newline, keeping at most kMaxAnswerLine bytes. Returns
// false when nothing could be read at all (end of input, read error).
bool readPlainLine(int fd, std::string& line) {
  bool any = false;
  for (;;) {
    char c = 0;
    int err = 0;
    const ReadStep step = readByte(fd, c, err);
    if (step != ReadStep::Byte) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxAnswerLine) line += c;
  }
}

std::string_view firstWord(std::string_view line) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t b = 0;
  while (b < line.size() && blank(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !blank(line[e])) ++e;
  return line.substr(b, e - b);
}

// Puts the saved settings back when the read ends, on every path.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : m_fd(fd), m_saved(saved) {}
  ~EchoOff() { ::tcsetattr(m_fd, TCSANOW, &m_saved); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int m_fd;
  termios m_saved;
};

}  // namespace

Result<SecretString> readSecret(int fd, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    const int err = errno;
    printPrompt(prompt);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return errnoError(err);
  }
  SecretString line;
  Status status;
  {
    // Echo goes off before the prompt appears, so that nothing typed ahead
    // of the prompt is shown either.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;  // Enter ends the line even where CR is not mapped
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
      const int err = errno;
      printPrompt(prompt);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return errnoError(err);
    }
    EchoOff restore(fd, saved);
    printPrompt(prompt);
    for (;;) {
      char c = 0;
      int err = 0;
      const ReadStep step = readByte(fd, c, err);
      if (step == ReadStep::Failed) {
        status = errnoError(err);
        break;
      }
      if (step == ReadStep::End) {
        if (line.empty()) status = Error("EOF", ErrorKind::EndOfStream);
        break;
      }
      if (c == '\n') break;
      if (c == '\r') continue;
      if (c == '\b') {
        if (!line.empty()) line.pop_back();
        continue;
      }
      // A secret cut short would derive other credentials without a word:
      // refuse it instead (the rest of the line is still read).
      if (line.size() < kMaxAnswerLine) {
        line += c;
      } else if (status) {
        status = Error("input line too long");
      }
    }
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  if (!status) {
    line.wipe();
    return status.error();
  }
  return line;
}

bool askYesNo(int fd, std::string_view question) {
  printPrompt(question);
  std::string line;
  if (!readPlainLine(fd, line)) return false;
  std::string word(firstWord(line));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "yes" || word == "y";
}

std::string readAnswerWord(int fd, std::string_view prompt) {
  printPrompt(prompt);
  std::string line;
  if (!readPlainLine(fd, line)) return {};
  return std::string(firstWord(line));
}

}  // namespace murl::terminal
