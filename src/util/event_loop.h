// One poll(2) loop for one thread: descriptors with their interest and a
// handler each, and one-shot timers at absolute times. The thread that runs
// it owns everything it drives, so nothing here takes a lock. Handlers may
// watch, unwatch, change interest, set and cancel timers and stop the loop,
// from inside any handler.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace murl {

class EventLoop {
 public:
  // Called with the poll revents of the descriptor (POLLIN, POLLOUT,
  // POLLHUP, POLLERR, ...).
  using Handler = std::function<void(short revents)>;
  using TimerId = uint64_t;

  explicit EventLoop(const Clock& clock = systemClock()) : m_clock(clock) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `events` (POLLIN, POLLOUT or both; 0 keeps it watched
  // but out of the poll, so that a hung-up source it no longer reads cannot
  // wake the loop). Watching a descriptor again replaces its handler.
  void watch(int fd, short events, Handler handler);
  void setInterest(int fd, short events);
  short interest(int fd) const;
  // From then on the handler is not called, not even for a poll round
  // already under way.
  void unwatch(int fd);
  bool watching(int fd) const;

  // A one-shot timer: `fn` runs once the clock reaches `when`.
  TimerId at(SteadyTime when, std::function<void()> fn);
  TimerId after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    return at(m_clock.now() + delay, std::move(fn));
  }
  // Harmless for a timer that already ran or was cancelled.
  void cancel(TimerId id);

  // Runs at the start of every round, before the poll: where an owner sets
  // the interest of its descriptors and its timers from its state, as
  // channels that "prepare" for the poll do.
  void setPrepare(std::function<void()> prepare) { m_prepare = std::move(prepare); }

  // run() returns once the round under way is over.
  void stop() { m_stopped = true; }
  bool stopped() const { return m_stopped; }

  // Rounds until stop(). An error when poll fails for another reason than
  // a signal, or when there is nothing left to wait for (no descriptor with
  // interest and no timer): the loop would then wait for ever.
  Status run();
  // One round: waits at most until the nearest timer, or `maxWait` when
  // sooner (none: as long as it takes), then runs the timers that are due
  // and the handlers of the descriptors that are ready.
  Status runOnce(std::optional<std::chrono::milliseconds> maxWait = std::nullopt);

  const Clock& clock() const { return m_clock; }

 private:
  struct Watch {
    short events = 0;
    uint64_t generation = 0;  // changes when the descriptor is watched anew
    // Shared so that a round holds on to it while the handler unwatches itself.
    std::shared_ptr<Handler> handler;
  };
  struct Timer {
    SteadyTime when;
    std::function<void()> fn;
  };
  void runDueTimers();

  const Clock& m_clock;
  std::function<void()> m_prepare;
  std::map<int, Watch> m_watches;
  std::map<TimerId, Timer> m_timers;
  TimerId m_nextTimer = 1;
  uint64_t m_nextGeneration = 1;
  bool m_stopped = false;
  // Reused each round.
  std::vector<pollfd> m_pollfds;
  std::vector<uint64_t> m_generations;
};

}  // namespace murl
