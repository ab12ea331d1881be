// The poll loop: timers in time order, cancelling, descriptors whose
// handlers change the loop under it.
#include "util/event_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/fd.h"

namespace murl {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
  UniqueFd a, b;
};

TEST(EventLoopTest, TimersRunOnceInTimeOrderAndACancelledOneNever) {
  EventLoop loop;
  std::vector<std::string> ran;
  const auto start = std::chrono::steady_clock::now();
  loop.at(start + 30ms, [&] { ran.push_back("30"); });
  const auto cancelled = loop.at(start + 10ms, [&] { ran.push_back("cancelled"); });
  loop.at(start + 20ms, [&] {
    ran.push_back("20");
    // Set from inside a timer, already due: runs in a later round.
    loop.at(start, [&] { ran.push_back("late"); });
  });
  loop.at(start + 40ms, [&] { loop.stop(); });
  loop.cancel(cancelled);
  ASSERT_TRUE(loop.run().ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"20", "late", "30"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  loop.cancel(cancelled);  // harmless twice
}

// The poll waits for the nearest timer, not for ever, and not in a spin.
TEST(EventLoopTest, OneRoundWaitsForTheNearestTimer) {
  EventLoop loop;
  SocketPair p;
  bool fired = false;
  loop.watch(p.a.get(), POLLIN, [](short) {});
  loop.after(50ms, [&] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.runOnce().ok());
  EXPECT_TRUE(fired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

TEST(EventLoopTest, AHandlerMayUnwatchAnotherDescriptorReadyInTheSameRound) {
  EventLoop loop;
  SocketPair one, two;
  ASSERT_EQ(::write(one.b.get(), "x", 1), 1);
  ASSERT_EQ(::write(two.b.get(), "y", 1), 1);
  int calls = 0;
  // Whichever runs first unwatches the other, which must then not run.
  loop.watch(one.a.get(), POLLIN, [&](short) {
    ++calls;
    loop.unwatch(two.a.get());
    loop.unwatch(one.a.get());
  });
  loop.watch(two.a.get(), POLLIN, [&](short) {
    ++calls;
    loop.unwatch(one.a.get());
    loop.unwatch(two.a.get());
  });
  ASSERT_TRUE(loop.runOnce(1s).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(loop.watching(one.a.get()));
  EXPECT_FALSE(loop.watching(two.a.get()));
}

// No interest keeps a hung-up source out of the poll: it cannot make the
// loop spin while nobody reads it.
TEST(EventLoopTest, ADescriptorWithoutInterestIsNotPolledEvenWhenHungUp) {
  EventLoop loop;
  SocketPair p;
  p.b.reset();  // the peer is gone: POLLHUP for ever
  int calls = 0;
  loop.watch(p.a.get(), POLLIN, [&](short revents) {
    ++calls;
    EXPECT_NE(revents & (POLLIN | POLLHUP), 0);
    loop.setInterest(p.a.get(), 0);
  });
  ASSERT_TRUE(loop.runOnce(1s).ok());
  ASSERT_EQ(calls, 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.runOnce(50ms).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  // Nothing left to wait for is an error, not a wait for ever.
  EXPECT_FALSE(loop.run().ok());
}

}  // namespace
}  // namespace murl
