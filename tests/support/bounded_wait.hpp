#pragma once
// Waits that a test bounds itself. A test waits for what it can observe, never for a fixed time, and
// for at most a limit far beyond what a loaded machine takes: only a fault runs into it, and then the
// test fails with its own message instead of hanging until the test runner gives up on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.hpp"

namespace qm::test {

// How long a test waits for something it expects to happen.
inline constexpr platform::Nanos kEventLimit = 60s;
// How often a bounded wait looks again.
inline constexpr platform::Nanos kPollPause = 500us;

// Calls `done` until it holds, for at most `limit`; returns whether it held.
template <class Done>
[[nodiscard]] bool wait_until(Done&& done, platform::Nanos limit = kEventLimit) {
  const platform::Instant start = platform::monotonic_now();
  while (!done()) {
    if (platform::monotonic_now() - start > limit) return done();
    platform::sleep_for(kPollPause);
  }
  return true;
}

// Holds `lock` on a thread of its own from construction (which returns once it is held) until
// `release` or destruction, so that an assertion that leaves the test early still lets it go and the
// test ends. The holder lets go by itself after `limit`: code under test that waits for the lock then
// goes on, and `release` fails the test for it.
template <class Lockable>
class HeldLock {
 public:
  explicit HeldLock(Lockable& lock, platform::Nanos limit = kEventLimit)
      : holder_([this, &lock, limit] {
          std::lock_guard guard(lock);
          int expected = kTaking;
          if (!state_.compare_exchange_strong(expected, kHeld)) return;  // let go before it was held
          if (!wait_until([&] { return state_.load() == kLettingGo; }, limit)) {
            expected = kHeld;
            state_.compare_exchange_strong(expected, kGaveUp);
          }
        }) {
    held_ = wait_until([&] { return state_.load() != kTaking; });
    EXPECT_TRUE(held_) << "the lock could not be taken";
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Whether the holder took the lock.
  bool held() const { return held_; }

  // Lets the lock go and waits until the holder has.
  void release() {
    if (!holder_.joinable()) return;
    const int before = state_.exchange(kLettingGo);
    holder_.join();
    EXPECT_NE(before, kGaveUp) << "the holder let the lock go after its limit: something waited for it";
  }

 private:
  static constexpr int kTaking = 0, kHeld = 1, kLettingGo = 2, kGaveUp = 3;
  std::atomic<int> state_{kTaking};
  bool held_ = false;
  std::thread holder_;
};

// Runs `body` while another thread holds `lock`.
template <class Lockable, class Body>
void while_held(Lockable& lock, Body&& body) {
  HeldLock held(lock);
  if (held.held()) body();
}

}  // namespace qm::test
