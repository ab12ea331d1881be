#include "secret_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.h"

namespace murl::server {
namespace {

constexpr size_t kMaxSecretFile = 4096;

void stripLineEnd(SecretString& s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

Status writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errorf("write: %s", std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line, byte by byte so that nothing past the line feed is consumed.
Result<SecretString> readLine(int fd) {
  SecretString line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorf("read: %s", std::strerror(errno));
    if (n == 0) {
      if (line.empty()) return Error("no input", ErrorKind::EndOfStream);
      break;
    }
    if (c == '\n') break;
    if (line.size() >= kMaxSecretFile) return errorf("input line too long");
    line.push_back(c);
  }
  stripLineEnd(line);
  return line;
}

// Opens the file and checks what can be checked without reading it.
Result<UniqueFd> openSecretFile(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the open;
  // it is refused below. Reads from a regular file never block.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errorf("cannot open %s: %s", path.c_str(), std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return errorf("cannot stat %s: %s", path.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errorf("%s is not a regular file", path.c_str());
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return errorf(
        "permissions %04o of %s are too open: the file must be accessible by its owner only",
        static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxSecretFile) {
    return errorf("%s is larger than %zu bytes", path.c_str(), kMaxSecretFile);
  }
  return fd;
}

}  // namespace

Status checkSecretFile(const std::string& path) {
  auto fd = openSecretFile(path);
  if (!fd) return fd.error();
  return {};
}

Result<SecretString> readSecretFile(const std::string& path) {
  auto opened = openSecretFile(path);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(*opened);

  SecretString content;
  content.reserve(kMaxSecretFile + 1);
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      secureWipe(buf, sizeof buf);
      return errorf("cannot read %s: %s", path.c_str(), std::strerror(errno));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxSecretFile) {
      secureWipe(buf, sizeof buf);
      return errorf("%s is larger than %zu bytes", path.c_str(), kMaxSecretFile);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  secureWipe(buf, sizeof buf);
  stripLineEnd(content);
  return content;
}

Result<SecretString> promptSecret(std::string_view prompt) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    // No terminal: the secret is piped in. Prompt on stderr so stdout stays clean.
    (void)writeText(STDERR_FILENO, prompt);
    auto line = readLine(STDIN_FILENO);
    (void)writeText(STDERR_FILENO, "\n");
    return line;
  }
  termios saved{};
  const bool haveState = ::tcgetattr(tty.get(), &saved) == 0;
  if (haveState) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    (void)::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  }
  (void)writeText(tty.get(), prompt);
  auto line = readLine(tty.get());
  if (haveState) (void)::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  (void)writeText(tty.get(), "\n");
  return line;
}

}  // namespace murl::server
