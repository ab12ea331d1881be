#include "event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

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

void writeEvent(LogPriority priority, const char* fmt, va_list ap) {
  char body[1024];
  const int n = std::vsnprintf(body, sizeof body, fmt, ap);
  if (n < 0) return;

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
