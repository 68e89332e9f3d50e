// The sampler's own work (its groups' runs and refine passes, their height batches) counts against
// neither of the store's budgets; its bounds (kTerrainWorkBound, kSamplerBatchBound) rest on things
// the sampler does, tested here: no batch asks more points than the group's share allows, no more
// groups hold a run at once than the run-ahead and the backlog limits allow, and the groups in
// flight claim no more than the terrain work's bound together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "work/builder_run.hpp"
#include "work/sampler_run.hpp"
#include "terrain_fixture.hpp"
#include "work_host.hpp"
#include "work/schedule_testing.hpp"

namespace qm::work {
namespace {

using mesh::fixture::rect_cells;
using test_host::Road;

using test_host::cell_piece;

TEST(SamplerMemory, NoBatchAsksMorePointsThanTheGroupMemoryLimitAllows) {
  const std::uint64_t limits[] = {2u << 20, 8u << 20};
  for (const std::uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    Road road(mesh::fixture::white_noise());
    road.build = &cell_piece;  // groups of the noise's rough ground go on as smaller windows
    {
      platform::UniqueLock lock(road.state->schedule_lock());
      set_group_memory_limit(schedule_of(*road.state), limit);
    }
    (void)road.file_job(rect_cells(0, 0, 4, 4));
    std::uint64_t seen = 0;
    std::size_t largest = 0;
    for (int turn = 0; turn < 400 && road.has_work(); ++turn) {
      road.sampler.turn();
      const AskedBatches asked = road.state->asked_log.since(seen, "Plains");
      seen = asked.counter;
      for (const AskedPointsRef& batch : asked.batches) largest = std::max(largest, batch->size());
      test_host::answer_queue(road.queues, road.terrain);
      (void)builder_step(*road.state, road.build);
    }
    EXPECT_FALSE(road.has_work());
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, limit / kSampleStepBytes);
  }
}

// The groups that hold a run or a refine pass, counted while one is in build (from inside the
// build) and between turns.
TerrainState* g_state = nullptr;
std::uint64_t g_most = 0;

std::uint64_t groups_holding_work() {
  platform::UniqueLock lock(g_state->schedule_lock());
  return schedule_of(*g_state).groups().size();
}

platform::Result<mesh::MeshPiece, mesh::Stopped> counting_build(const mesh::BuildRequest& request,
                                                                const mesh::BuildSnapshot& snapshot,
                                                                const mesh::StopCheck& stop) {
  g_most = std::max(g_most, groups_holding_work());
  return mesh::scheme_build(request, snapshot, stop);
}

TEST(SamplerMemory, NoMoreGroupsHoldARunThanTheRunAheadAndTheBacklogAllow) {
  Road road(mesh::fixture::pyramid());
  road.build = &counting_build;
  g_state = road.state.get();
  g_most = 0;
  // Areas far apart, so that their groups start as soon as the limits let them; the builder
  // builds only every fourth turn, so that sampled groups wait for it.
  for (int k = 0; k < 8; ++k) (void)road.file_job(rect_cells(20 * k, 0, 2, 2));
  for (int turn = 0; turn < 2000 && road.has_work(); ++turn) {
    road.sampler.turn();
    test_host::answer_queue(road.queues, road.terrain);
    g_most = std::max(g_most, groups_holding_work());
    if (turn % 4 == 3) (void)builder_step(*road.state, road.build);
  }
  EXPECT_FALSE(road.has_work());
  EXPECT_LE(g_most, kRunAheadLimit + kSampledBacklogLimit);
  EXPECT_GT(g_most, kRunAheadLimit);  // the backlog does fill
  g_state = nullptr;
}

// The groups in flight claim no more than the terrain work's bound together: rough ground in four
// areas far apart, a bound that holds a few of their groups at once and shares that narrow the
// larger windows. Checked after every turn and from inside every build; the only group that may
// pass it is one that claims alone (the oldest of a single cell goes once nothing is left to wait
// for, younger groups holding nothing yet).
std::uint64_t g_bound_passed = 0;

void check_claims() {
  platform::UniqueLock lock(g_state->schedule_lock());
  const Schedule& schedule = schedule_of(*g_state);
  const auto claiming = std::count_if(schedule.groups().begin(), schedule.groups().end(),
                                      [](const auto& listed) { return listed.second.memory != 0; });
  if (claiming > 1 && schedule.claimed_memory() > schedule.work_memory_bound()) ++g_bound_passed;
}

platform::Result<mesh::MeshPiece, mesh::Stopped> claim_checking_build(const mesh::BuildRequest& request,
                                                                     const mesh::BuildSnapshot& snapshot,
                                                                     const mesh::StopCheck& stop) {
  check_claims();
  return cell_piece(request, snapshot, stop);
}

TEST(SamplerMemory, TheGroupsInFlightClaimNoMoreThanTheBoundTogether) {
  Road road(mesh::fixture::white_noise());
  road.build = &claim_checking_build;
  g_state = road.state.get();
  g_bound_passed = 0;
  {
    platform::UniqueLock lock(road.state->schedule_lock());
    set_work_memory_bound(schedule_of(*road.state), 16u << 20);
    set_group_memory_limit(schedule_of(*road.state), 4u << 20);
  }
  std::vector<std::uint64_t> jobs;
  for (int k = 0; k < 4; ++k) jobs.push_back(road.file_job(rect_cells(40 * k, 0, 3, 2)));
  std::uint64_t most = 0;
  for (int turn = 0; turn < 4000 && road.has_work(); ++turn) {
    road.sampler.turn();
    test_host::answer_queue(road.queues, road.terrain);
    check_claims();
    {
      platform::UniqueLock lock(road.state->schedule_lock());
      most = std::max<std::uint64_t>(most, schedule_of(*road.state).groups().size());
    }
    if (turn % 3 == 2) (void)builder_step(*road.state, road.build);
  }
  EXPECT_FALSE(road.has_work());
  EXPECT_EQ(g_bound_passed, 0u);
  EXPECT_GT(most, 1u);  // groups did go together
  const Schedule& schedule = schedule_of(*road.state);
  EXPECT_EQ(schedule.counters().failed, 0u);
  EXPECT_GT(schedule.counters().narrowed, 0u);
  g_state = nullptr;
}

}  // namespace
}  // namespace qm::work
