#include "terminal/progress.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace murl::terminal {
namespace {

// Erase from the start of the line: the cursor goes back to column 0 and the
// rest of the line is cleared (ECMA-48 EL 0).
constexpr const char kErase[] = "\r\033[K";

std::atomic<bool> g_shown{true};

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a broken terminal is not worth failing the work over
    off += static_cast<size_t>(n);
  }
}

// Columns a frame occupies: one per code point, two for the hourglass emoji.
size_t displayWidth(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++w;
  }
  return w + 1;
}

}  // namespace

Progress::Progress(std::string label, int fd, std::chrono::milliseconds interval,
                   const Clock& clock)
    : m_label(std::move(label)),
      m_fd(fd),
      m_interval(interval),
      m_clock(clock),
      m_start(clock.now()),
      m_active(g_shown.load() && ::isatty(fd) == 1) {
  if (!m_active) return;
  // Pending standard output goes first, so the indicator never lands in the
  // middle of a line the program has already started.
  std::cout.flush();
  std::fflush(stdout);
  draw();
  m_ticker = std::thread([this] { run(); });
}

void Progress::setShown(bool shown) {
  g_shown = shown;
}

Progress::~Progress() {
  stop();
}

void Progress::stop() {
  if (!m_active) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return;
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_ticker.joinable()) m_ticker.join();
  writeAll(m_fd, kErase);
}

std::string Progress::frame(const std::string& label, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds < 0 ? 0.0 : seconds);
  if (label.empty()) return std::string("⏳ ") + time;
  return "⏳ " + label + "… " + time;
}

void Progress::draw() {
  std::string text = frame(m_label, m_clock.now() - m_start);
  // A frame wider than the terminal would wrap, and the carriage return of
  // the next frame would only go back to the start of the last row, leaving
  // a trail of half-erased lines. Fall back to the bare time then.
  struct winsize ws {};
  if (::ioctl(m_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && displayWidth(text) >= ws.ws_col) {
    text = frame("", m_clock.now() - m_start);
    if (displayWidth(text) >= ws.ws_col) return;
  }
  writeAll(m_fd, kErase + text);
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    if (m_wake.wait_for(lock, m_interval, [this] { return m_stopping; })) break;
    lock.unlock();
    draw();
    lock.lock();
  }
}

}  // namespace murl::terminal
