#include "util/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace murl {

void EventLoop::watch(int fd, short events, Handler handler) {
  Watch& w = m_watches[fd];
  w.events = events;
  w.generation = m_nextGeneration++;
  w.handler = std::make_shared<Handler>(std::move(handler));
}

void EventLoop::setInterest(int fd, short events) {
  if (auto it = m_watches.find(fd); it != m_watches.end()) it->second.events = events;
}

short EventLoop::interest(int fd) const {
  const auto it = m_watches.find(fd);
  return it == m_watches.end() ? short{0} : it->second.events;
}

void EventLoop::unwatch(int fd) {
  m_watches.erase(fd);
}

bool EventLoop::watching(int fd) const {
  return m_watches.count(fd) != 0;
}

EventLoop::TimerId EventLoop::at(SteadyTime when, std::function<void()> fn) {
  const TimerId id = m_nextTimer++;
  m_timers.emplace(id, Timer{when, std::move(fn)});
  return id;
}

void EventLoop::cancel(TimerId id) {
  m_timers.erase(id);
}

void EventLoop::runDueTimers() {
  // Earliest first; a timer a handler sets for now runs in the next round,
  // so a timer that keeps setting itself cannot starve the descriptors.
  const SteadyTime now = m_clock.now();
  std::vector<std::pair<SteadyTime, TimerId>> due;
  for (const auto& [id, t] : m_timers) {
    if (t.when <= now) due.emplace_back(t.when, id);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) continue;  // cancelled by an earlier one
    std::function<void()> fn = std::move(it->second.fn);
    m_timers.erase(it);
    fn();
    if (m_stopped) return;
  }
}

Status EventLoop::runOnce(std::optional<std::chrono::milliseconds> maxWait) {
  if (m_prepare) m_prepare();
  if (m_stopped) return {};
  m_pollfds.clear();
  m_generations.clear();
  for (const auto& [fd, w] : m_watches) {
    if (w.events == 0) continue;
    m_pollfds.push_back(pollfd{fd, w.events, 0});
    m_generations.push_back(w.generation);
  }
  std::optional<SteadyTime> nearest;
  for (const auto& [id, t] : m_timers) {
    if (!nearest || t.when < *nearest) nearest = t.when;
  }
  if (m_pollfds.empty() && !nearest && !maxWait) {
    return Error("event loop: nothing to wait for");
  }
  int timeout = -1;
  if (nearest) {
    const auto left = *nearest - m_clock.now();
    // Rounded up: waking a little early would only spin until the time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60 * 60 * 1000));
  }
  if (maxWait) {
    const int cap = static_cast<int>(std::max<int64_t>(maxWait->count(), 0));
    timeout = timeout < 0 ? cap : std::min(timeout, cap);
  }
  const int ready = ::poll(m_pollfds.data(), m_pollfds.size(), timeout);
  if (ready < 0) {
    if (errno == EINTR) return {};
    return Error(std::string("event loop: poll: ") + std::strerror(errno));
  }
  runDueTimers();
  for (size_t i = 0; i < m_pollfds.size() && ready > 0 && !m_stopped; ++i) {
    const short revents = m_pollfds[i].revents;
    if (revents == 0) continue;
    auto it = m_watches.find(m_pollfds[i].fd);
    // Unwatched, or watched anew, by an earlier handler of this round.
    if (it == m_watches.end() || it->second.generation != m_generations[i]) continue;
    // Held here: the handler may unwatch its own descriptor.
    const std::shared_ptr<Handler> handler = it->second.handler;
    (*handler)(revents);
  }
  return {};
}

Status EventLoop::run() {
  m_stopped = false;
  while (!m_stopped) {
    if (auto st = runOnce(); !st) return st;
  }
  return {};
}

}  // namespace murl
