// The guards of a stream's job: the lease gives the job's reservation and pins back on every path
// and sets its retry instant; the ticket records an unfinished end as "error", once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bounded_wait.hpp"
#include "schedule_states.hpp"
#include "platform/time.hpp"
#include "streams/job_lease.hpp"
#include "streams/testing.hpp"
#include "work/schedule_testing.hpp"
#include "work/terrain_state.hpp"
#include "work/testing.hpp"

namespace qm {
namespace {

struct LeaseFixture : ::testing::Test {
  work::TerrainStateRef state = std::make_shared<work::TerrainState>();
  streams::StreamControlRef control = streams::new_stream_control();
  // The schedule's tables for one step of a test's own changes (held no longer).
  work::ScheduleParts parts() { return schedule_parts(schedule_of(*state)); }
  // Jobs 4 and 5 hold their leases: each has its reservation.
  LeaseFixture() {
    work::ScheduleParts s = parts();
    s.jobs[4].theatre = std::make_shared<const std::string>("Caucasus");
    s.jobs[5].theatre = s.jobs[4].theatre;
    s.next_job_id = 6;
    s.reservations[4] = 5000000;
    s.reservations[5] = 6000000;
  }
  // A lease swallows what its release throws, the invariant check's fault too: checked here.
  void TearDown() override { test::expect_sound_schedule(*state); }
  void expect_given_back() {
    const work::ScheduleParts s = parts();
    EXPECT_FALSE(s.reservations.count(4));
    EXPECT_TRUE(s.reservations.count(5));
    ASSERT_TRUE(s.jobs.count(4));  // the job stays listed until dropped
    ASSERT_TRUE(s.jobs.at(4).retry.has_value());
  }
};

TEST_F(LeaseFixture, ANormalEndGivesTheClaimsBackAndSetsTheRetryInstant) {
  const platform::Instant before = platform::monotonic_now();
  { streams::JobLease lease(state, control, 4); }
  expect_given_back();
  const platform::Instant retry = *parts().jobs.at(4).retry;
  EXPECT_GE(retry, before + work::kRetryDelay);
  EXPECT_LE(retry, platform::monotonic_now() + work::kRetryDelay);
}

TEST_F(LeaseFixture, AnEarlyEndAndAMoveGiveBackOnce) {
  streams::JobLease lease(state, control, 4);
  streams::JobLease moved(std::move(lease));
  EXPECT_FALSE(streams::StreamsTestAccess::held(lease));
  moved.release();
  expect_given_back();
  const auto retry = parts().jobs.at(4).retry;
  parts().reservations[4] = 1;  // a second release must not take it again
  moved.release();
  EXPECT_TRUE(parts().reservations.count(4));
  EXPECT_EQ(parts().jobs.at(4).retry, retry);
  parts().reservations.erase(4);  // no job past its lease holds one (the fixture's check)
}

TEST_F(LeaseFixture, AFaultUnwindingTheStreamGivesBackToo) {
  try {
    streams::JobLease lease(state, control, 4);
    throw std::runtime_error("fault in the stream");
  } catch (const std::runtime_error&) {
  }
  expect_given_back();
}

TEST_F(LeaseFixture, ASetRetryInstantStaysAndAGoneJobOnlyLosesItsClaims) {
  // A job with its retry instant holds no reservation.
  parts().reservations.erase(4);
  parts().jobs.at(4).retry = platform::Instant{} + 17ns;
  { streams::JobLease lease(state, control, 4); }
  EXPECT_EQ(parts().jobs.at(4).retry, platform::Instant{} + 17ns);
  parts().jobs.erase(4);
  parts().reservations[4] = 1;
  { streams::JobLease lease(state, control, 4); }
  EXPECT_FALSE(parts().reservations.count(4));
  EXPECT_FALSE(parts().jobs.count(4));
}

TEST_F(LeaseFixture, AReplacedStreamsLeaseChangesNothing) {
  control->mark_replaced();
  const auto reservations = parts().reservations;
  { streams::JobLease lease(state, control, 4); }
  EXPECT_EQ(parts().reservations, reservations);
  EXPECT_FALSE(parts().jobs.at(4).retry.has_value());
}

TEST_F(LeaseFixture, ReleasingTakesTheLockEvenAfterAFaultingHolderAndWakesTheWorkers) {
  try {
    platform::UniqueLock hold(state->schedule_lock());
    throw std::runtime_error("fault while held");
  } catch (const std::runtime_error&) {
  }
  // A park that nobody ends runs to its kLimit: only an end before the kLimit shows the unpark (one
  // that comes before the park is kept, so the park may begin before or after the release).
  constexpr platform::Nanos kLimit = test::kEventLimit;
  work::ThreadHandleCell* const cells[] = {&state->sampler, &state->builder};
  std::atomic<bool> woke[2] = {false, false};
  std::vector<std::thread> workers;
  for (int k = 0; k < 2; ++k) {
    workers.emplace_back([&, k] {
      cells[k]->set(platform::current_parker());
      const platform::Instant start = platform::monotonic_now();
      cells[k]->get()->park(kLimit);
      woke[k] = platform::monotonic_now() - start < kLimit;
    });
  }
  EXPECT_TRUE(test::wait_until([&] { return state->sampler.get() != nullptr && state->builder.get() != nullptr; }));
  { streams::JobLease lease(state, control, 4); }
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(woke[0].load()) << "the release did not wake the parked sampler";
  EXPECT_TRUE(woke[1].load()) << "the release did not wake the parked builder";
  expect_given_back();
}

TEST_F(LeaseFixture, LeasesReleasedOnManyThreadsAtOnceAllGiveBack) {
  for (std::uint64_t id = 10; id < 18; ++id) {
    parts().jobs[id].theatre = parts().jobs.at(4).theatre;
    parts().reservations[id] = id;
  }
  parts().next_job_id = 18;
  std::vector<std::thread> threads;
  for (std::uint64_t id = 10; id < 18; ++id)
    threads.emplace_back([&, id] { streams::JobLease lease(state, streams::new_stream_control(), id); });
  for (auto& t : threads) t.join();
  for (std::uint64_t id = 10; id < 18; ++id) {
    EXPECT_FALSE(parts().reservations.count(id));
    EXPECT_TRUE(parts().jobs.at(id).retry.has_value());
  }
}

TEST(WorkJobTicket, AnUnfinishedStreamEndsWithErrorAndARegularEndCountsOnce) {
  streams::StreamRegistry registry;
  const std::uint64_t early = registry.stream_open("page-a", false, 1, streams::new_stream_control(), platform::monotonic_now());
  const std::uint64_t regular = registry.stream_open("page-b", false, 2, streams::new_stream_control(), platform::monotonic_now());
  try {
    streams::JobTicket ticket(early, registry);
    throw std::runtime_error("fault in the stream");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::error), 1u);
  {
    streams::JobTicket ticket(regular, registry);
    registry.stream_ended(regular, streams::EndReason::complete, platform::monotonic_now());
  }
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::complete), 1u);
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::error), 1u);
  EXPECT_TRUE(streams::StreamsTestAccess::open_streams(registry).empty());
  streams::JobTicket moved;
  {
    const std::uint64_t third = registry.stream_open("page-c", false, 3, streams::new_stream_control(), platform::monotonic_now());
    streams::JobTicket ticket(third, registry);
    moved = std::move(ticket);
  }
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::error), 1u);  // the moved-from ticket recorded nothing
  moved.close();
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::error), 2u);
}

}  // namespace
}  // namespace qm
