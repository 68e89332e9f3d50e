// The worker message slot and the change signal of the terrain work state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/time.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"
#include "work/worker_message.hpp"
#include "work/workers.hpp"

namespace qm {
namespace {

// Two records keep only the first message, yet each still bumps the change counter and the wake
// word, so both read 2; a bare notify_all then takes both to 3, showing they move in step.
TEST(WorkMessage, TheFirstMessageStaysAndEveryRecordBumpsTheSignal) {
  work::TerrainState state;
  EXPECT_FALSE(worker_message(state).has_value());
  record_panic(state, "the sampler thread ended");
  record_panic(state, "the builder thread ended");
  EXPECT_EQ(worker_message(state), "the sampler thread ended");
  EXPECT_EQ(change_counter(state), 2u);
  EXPECT_EQ(state.wake_word.load(), 2u);
  notify_all(state);
  EXPECT_EQ(change_counter(state), 3u);
  EXPECT_EQ(state.wake_word.load(), 3u);
}

TEST(WorkMessage, AWaitEndsAtItsDeadlineWhenNothingChanges) {
  work::TerrainState state;
  const platform::Instant start = platform::monotonic_now();
  // Nothing has notified since the counter read 0, so the wait returns that same 0, and only once
  // the 20 ms deadline has passed.
  EXPECT_EQ(wait_for_change(state, 0, start + 20ms), 0u);
  EXPECT_GE(platform::monotonic_now(), start + 20ms);
  notify_all(state);
  // The counter is now 1, unlike the 0 passed in, so the wait returns 1 without sleeping toward
  // its deadline.
  EXPECT_EQ(wait_for_change(state, 0, platform::monotonic_now() + 60s), 1u);  // changed already: at once
}

// Every waiter wakes on one notify, whoever comes first; none sleeps through it.
TEST(WorkMessage, OneNotifyWakesEveryWaiter) {
  // Repeated over 20 fresh states, since a missed wake depends on thread timing and one round
  // could pass by chance.
  for (int round = 0; round < 20; ++round) {
    work::TerrainState state;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        // A deadline that only a waiter that nobody wakes reaches; by then the counter has changed
        // anyway, so only a return before it shows the wake.
        const platform::Instant deadline = platform::monotonic_now() + 60s;
        if (wait_for_change(state, 0, deadline) == 1 && platform::monotonic_now() < deadline) woken.fetch_add(1);
      });
    // The messenger may finish before some waiters start; such a waiter finds the counter already
    // at 1 and returns at once, which still counts as woken.
    std::thread messenger([&] { record_panic(state, "could not start the builder thread: no memory"); });
    messenger.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(worker_message(state), "could not start the builder thread: no memory");
  }
}

TEST(WorkMessage, OnlyTheFirstOfManyConcurrentMessagesIsKept) {
  work::TerrainState state;
  std::vector<std::thread> threads;
  // Eight threads race on one slot and the winner is not fixed, so the check below asks only for
  // the shared prefix, while the counter still counts all eight records.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { record_panic(state, "message " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  const auto kept = worker_message(state);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->rfind("message ", 0), 0u);
  EXPECT_EQ(change_counter(state), 8u);
  EXPECT_EQ(state.wake_word.load(), 8u);
}

TEST(WorkState, MadeOnceAndEmptyAtFirst) {
  work::TerrainWork work;
  EXPECT_EQ(work.state(), nullptr) << "none before it is made";
  // A second make_state returns the same reference, and the fresh schedule carries the default
  // limits checked below.
  const work::TerrainStateRef first = work.make_state();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(work.make_state(), first);
  EXPECT_EQ(work.state(), first);
  EXPECT_EQ(first->idle_park, work::kIdlePark);
  EXPECT_EQ(schedule_of(*first).eviction_limit(), work::kEvictionLimit);
  EXPECT_EQ(schedule_of(*first).reservation_cap(), work::kReservationCap);
  EXPECT_EQ(schedule_parts(schedule_of(*first)).owner_square_limit, work::kOwnerSquareLimit);
  EXPECT_EQ(schedule_of(*first).job_byte_limit(), work::kDefaultJobByteLimit);
  EXPECT_EQ(first->sampler.get(), nullptr);
  unpark_workers(*first);  // no handle stored: nothing to wake, no failure
}

TEST(WorkState, AFaultWhileHoldingTheScheduleLockLeavesItUsable) {
  work::TerrainState state;
  try {
    // The lock's destructor releases it while the exception unwinds, so the second lock below can
    // be taken and still reads the limit set before the throw.
    platform::UniqueLock hold(state.schedule_lock());
    set_eviction_limit(schedule_of(state), 5);
    throw std::runtime_error("fault while held");
  } catch (const std::runtime_error&) {
  }
  platform::UniqueLock again(state.schedule_lock());
  EXPECT_EQ(schedule_of(state).eviction_limit(), 5u);
}

}  // namespace
}  // namespace qm
