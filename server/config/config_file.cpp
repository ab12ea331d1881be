#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/fd.h"

namespace murl::server {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The line without its comment: "#" at the start or after a blank.
std::string_view stripComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) return line.substr(0, i);
  }
  return line;
}

}  // namespace

Result<std::string> readConfigFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hang the
  // open; it is refused below as not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errorf("cannot open %s: %s", path.c_str(), std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return errorf("cannot stat %s: %s", path.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errorf("%s is not a regular file", path.c_str());
  // The settings say which files hold secrets and which accounts sessions
  // run as: only root, or the server's own user, may have written them.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return errorf("%s is owned by uid %u: it must belong to root or to the server's user (uid %u)",
                  path.c_str(), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorf("%s is writable by group or others (mode %04o): chmod go-w %s", path.c_str(),
                  static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) {
    return errorf("%s is larger than %zu bytes", path.c_str(), kMaxConfigFileSize);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorf("cannot read %s: %s", path.c_str(), std::strerror(errno));
    if (n == 0) break;
    // The file may have grown since the stat.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigFileSize) {
      return errorf("%s is larger than %zu bytes", path.c_str(), kMaxConfigFileSize);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::vector<ConfigLine> splitConfigLines(std::string_view text) {
  std::vector<ConfigLine> lines;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    const std::string_view line = trimBlanks(stripComment(raw));
    if (line.empty()) continue;
    ConfigLine entry;
    entry.number = number;
    // Values reach error messages and the log: no escape sequences there.
    if (std::any_of(line.begin(), line.end(), [](char c) {
          return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        })) {
      entry.problem = "line holds a control character";
      lines.push_back(std::move(entry));
      continue;
    }
    size_t split = 0;
    while (split < line.size() && !isBlank(line[split])) ++split;
    entry.keyword = std::string(line.substr(0, split));
    entry.value = std::string(trimBlanks(line.substr(split)));
    lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace murl::server
