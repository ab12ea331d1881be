#include "event_log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "util/clock.h"

namespace murl::server {
namespace {

// $JOURNAL_STREAM holds "device:inode" of the stream systemd connected to
// the service's standard error. A child whose standard error was redirected
// elsewhere inherits the variable too, so it only counts when it names the
// standard error this process actually has.
bool stderrIsJournal() {
  const char* value = ::getenv("JOURNAL_STREAM");
  if (value == nullptr || value[0] == '\0') return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char extra = 0;
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

bool journalStderr() {
  static const bool journal = stderrIsJournal();
  return journal;
}

// The socket a started process's lines go to (sendEventLogTo), or -1.
int gParentLog = -1;

// The largest record a started process sends: a priority byte and a line.
constexpr size_t kMaxRecord = 1 + 1024;

void writeEvent(LogPriority priority, const char* fmt, va_list ap) {
  char body[1024];
  const int n = std::vsnprintf(body, sizeof body, fmt, ap);
  if (n < 0) return;

  if (gParentLog >= 0) {
    // One record per line; the parent marks it and writes it to the log.
    char record[kMaxRecord];
    record[0] = static_cast<char>(priority);
    const size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof body - 1);
    std::memcpy(record + 1, body, len);
    while (::send(gParentLog, record, 1 + len, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return;
  }

  std::string line;
  if (journalStderr()) {
    // Formatted in place: GCC 12 warns (-Wrestrict, falsely) about the
    // string concatenation this would otherwise take, once inlined.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "<%d>", static_cast<int>(priority));
    line = prefix;
  } else {
    line = localTimestamp();
    line += " murl-server: ";
  }
  line += body;  // truncated at the buffer's size on purpose: log lines stay short
  line += '\n';

  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed log must not take the server down
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void prepareEventLog() {
  ::tzset();
  (void)journalStderr();
}

void sendEventLogTo(int fd) {
  gParentLog = fd;
}

int eventLogFd() {
  return gParentLog >= 0 ? gParentLog : STDERR_FILENO;
}

std::string escapeLogText(std::span<const uint8_t> text, size_t maxSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t c : text) {
    if (out.size() >= maxSize) {
      out += "...";
      break;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ChildLog::ChildLog(UniqueFd socket, std::string role)
    : m_socket(std::move(socket)), m_role(std::move(role)), m_refilled(Clock::now()) {}

ChildLog::ChildLog(ChildLog&& other) noexcept {
  *this = std::move(other);
}

ChildLog& ChildLog::operator=(ChildLog&& other) noexcept {
  if (this == &other) return *this;
  reportDropped();
  m_socket = std::move(other.m_socket);
  m_role = std::move(other.m_role);
  m_tokens = std::exchange(other.m_tokens, kBurst);
  m_refilled = other.m_refilled;
  m_dropped = std::exchange(other.m_dropped, 0);
  return *this;
}

ChildLog::~ChildLog() {
  reportDropped();
}

void ChildLog::reportDropped() {
  if (m_dropped == 0) return;
  logEvent(LogPriority::Warning, "%s: %llu more lines not logged", m_role.c_str(),
           static_cast<unsigned long long>(std::exchange(m_dropped, 0)));
}

void ChildLog::refill(Clock::time_point now) {
  if (m_tokens >= kBurst) {
    m_refilled = now;
    return;
  }
  const auto earned = (now - m_refilled) / kRefill;
  if (earned <= 0) return;
  m_tokens = static_cast<int>(std::min<int64_t>(kBurst, m_tokens + earned));
  m_refilled += earned * kRefill;
}

int ChildLog::pollFd(Clock::time_point now) {
  refill(now);
  return m_tokens > 0 ? m_socket.get() : -1;
}

std::optional<ChildLog::Clock::time_point> ChildLog::resumeAt() const {
  if (!m_socket.valid() || m_tokens > 0) return std::nullopt;
  return m_refilled + kRefill;
}

bool ChildLog::relayOne(bool write) {
  if (!m_socket.valid()) return false;
  uint8_t record[kMaxRecord];
  const ssize_t n = ::recv(m_socket.get(), record, sizeof record, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {  // the process's end (or a socket that failed)
    m_socket.reset();
    return false;
  }
  if (!write) {
    ++m_dropped;
    return true;
  }
  // A record longer than the buffer was cut; MSG_TRUNC gave its length.
  const size_t len = std::min(static_cast<size_t>(n), sizeof record);
  std::span<const uint8_t> text(record, len);
  // The priorities a started process may choose, none above an error; a
  // record without one (a sanitizer's report, say) is a warning as a whole.
  LogPriority priority = LogPriority::Warning;
  if (const uint8_t p = text[0]; p == static_cast<uint8_t>(LogPriority::Error) ||
                                 p == static_cast<uint8_t>(LogPriority::Warning) ||
                                 p == static_cast<uint8_t>(LogPriority::Info)) {
    priority = static_cast<LogPriority>(p);
    text = text.subspan(1);
  }
  const std::string escaped = escapeLogText(text);
  logEvent(priority, "%s: %s", m_role.c_str(), escaped.c_str());
  --m_tokens;
  return true;
}

void ChildLog::relay() {
  refill(Clock::now());
  while (m_tokens > 0 && relayOne(true)) {
  }
}

void ChildLog::drain(Clock::time_point deadline) {
  while (m_socket.valid()) {
    refill(Clock::now());
    if (relayOne(m_tokens > 0)) continue;
    if (!m_socket.valid()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{m_socket.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  m_socket.reset();
  reportDropped();
}

Result<std::pair<UniqueFd, UniqueFd>> childLogPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return errorf("socketpair: %s", std::strerror(errno));
  }
  std::pair<UniqueFd, UniqueFd> pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // A few dozen records queue at most before the process waits on its own
  // writes; the kernel keeps it from raising this far.
  const int size = 32 * 1024;
  (void)::setsockopt(pair.second.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return pair;
}

void logEvent(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  writeEvent(LogPriority::Info, fmt, ap);
  va_end(ap);
}

void logEvent(LogPriority priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  writeEvent(priority, fmt, ap);
  va_end(ap);
}

}  // namespace murl::server
