// A mesh stream's look at the terrain work: the turn that takes its job's pieces from the store,
// and a job-less stream of a page replacing the page's job stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/time.hpp"
#include "streams/registry.hpp"
#include "streams/testing.hpp"
#include "streams/work_link.hpp"
#include "work/page_jobs.hpp"
#include "work/page_pieces.hpp"
#include "work/terrain_state.hpp"
#include "work/worker_message.hpp"
#include "work/schedule_testing.hpp"
#include "stream_records.hpp"
#include "schedule_states.hpp"
#include "work/testing.hpp"

namespace qm {
namespace {

// A stored entry whose piece frame is estimated at `bytes` (a multiple of 12 plus 40).
mesh::CellMesh entry_of(std::uint64_t bytes) {
  mesh::CellMesh m;
  const std::uint64_t count = (bytes - 40) / 12;
  m.vertices.assign(count - 1, {0, 0, 0});
  m.triangles.assign(1, {0, 0, 0});
  return m;
}

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kJob = 7;

struct StreamJobTurn : ::testing::Test {
  work::TerrainStateRef state = std::make_shared<work::TerrainState>();
  streams::StreamControlRef control = streams::new_stream_control();
  test::StreamRecords records;
  streams::WorkStreamTerrain terrain{records.over(state)};
  void TearDown() override { test::expect_sound_schedule(*state); }

  work::Schedule& schedule() { return schedule_of(*state); }
  work::ScheduleParts parts() { return schedule_parts(schedule_of(*state)); }
  work::Job& job() { return parts().jobs[kJob]; }
  // Lists the job under kJob, numbered as the schedule would have numbered it.
  work::Job& list_job() {
    parts().next_job_id = kJob + 1;
    return job();
  }

  // A job pinning keys 1 to 5: each key's entry is estimated at 1 MiB, key 3 has no entry left
  // (a newer piece replaced it, so it has no stamp either).
  void pin_five() {
    work::Store& store = parts().store;
    for (std::uint64_t key : {1, 2, 4, 5}) test::store_entry(store, key, entry_of(kMiB), {}, key);  // older than any renewal
    store_parts(store).stamp_counter = 10;
    list_job().pins = {1, 2, 3, 4, 5};
  }
  std::vector<std::uint64_t> ids(const streams::JobTurn& turn) {
    std::vector<std::uint64_t> out;
    for (const streams::PieceCopy& p : turn.taken) out.push_back(p.id);
    return out;
  }
};

TEST_F(StreamJobTurn, PiecesAreTakenFrontFirstWhileThePendingEstimateIsBelowTwoMiB) {
  ASSERT_EQ(streams::piece_estimate(entry_of(kMiB).vertices.size(), 1), kMiB);
  struct Case {
    std::uint64_t pending;
    std::vector<std::uint64_t> taken;
    std::deque<std::uint64_t> left;
  };
  // A piece estimated at 1 MiB copies past what one hold copies: one piece a turn at most.
  const std::vector<Case> cases = {
      {0, {1}, {2, 3, 4, 5}},
      {2 * kMiB - 1, {1}, {2, 3, 4, 5}},     // just below: one more
      {2 * kMiB, {}, {1, 2, 3, 4, 5}},       // at the limit: none
  };
  for (const Case& c : cases) {
    {
      platform::UniqueLock guard(state->schedule_lock());
      schedule() = work::Schedule{};
      pin_five();
    }
    const streams::JobTurn turn = terrain.job_turn(kJob, *control, c.pending);
    EXPECT_FALSE(turn.gone);
    EXPECT_EQ(ids(turn), c.taken) << c.pending;
    EXPECT_EQ(job().pins, c.left) << c.pending;
    EXPECT_EQ(turn.pins_left, c.left.size());
  }
}

// A turn copies pieces until they come to kTakenBytesPerHold (the piece that passes it included),
// so that no hold of the schedule lock grows with the pins: the next turns take the rest, in order.
TEST_F(StreamJobTurn, ATurnCopiesABoundedShareOfManySmallPieces) {
  work::Store& store = parts().store;
  constexpr std::uint64_t kPieces = 40;
  for (std::uint64_t key = 1; key <= kPieces; ++key) {
    test::store_entry(store, key, entry_of(8 * 1024 + 40), {}, key);
    list_job().pins.push_back(key);
  }
  const auto bytes_of = [](const streams::PieceCopy& p) {
    return p.vertices.size() * sizeof(p.vertices[0]) + p.triangles.size() * sizeof(p.triangles[0]);
  };
  std::vector<std::uint64_t> taken;
  int turns = 0;
  while (taken.size() < kPieces && turns++ < 10) {
    const streams::JobTurn turn = terrain.job_turn(kJob, *control, 0);
    ASSERT_FALSE(turn.taken.empty());
    std::uint64_t copied = 0;
    for (const streams::PieceCopy& p : turn.taken) copied += bytes_of(p);
    EXPECT_LT(copied - bytes_of(turn.taken.back()), work::kTakenBytesPerHold);
    if (turn.pins_left != 0) {
      EXPECT_GE(copied, work::kTakenBytesPerHold);
    }
    EXPECT_EQ(turn.pins_left, kPieces - taken.size() - turn.taken.size());
    for (const std::uint64_t id : ids(turn)) taken.push_back(id);
  }
  EXPECT_GT(turns, 1);
  std::vector<std::uint64_t> all;
  for (std::uint64_t key = 1; key <= kPieces; ++key) all.push_back(key);
  EXPECT_EQ(taken, all);
  EXPECT_TRUE(job().pins.empty());
}

TEST_F(StreamJobTurn, APinWithoutItsEntryIsPoppedAndEveryTakenKeyBecomesTheNewest) {
  pin_five();
  work::Store& store = parts().store;
  test::store_entry(store, 1, entry_of(52), {}, 1);
  test::store_entry(store, 2, entry_of(52), {}, 2);
  // 1 MiB pending, 52 + 52 bytes, key 3 without its entry, then key 4 reaches the limit: 5 stays.
  const streams::JobTurn turn = terrain.job_turn(kJob, *control, kMiB);
  EXPECT_EQ(ids(turn), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(job().pins, (std::deque<std::uint64_t>{5}));
  ASSERT_EQ(turn.taken.size(), 3u);
  EXPECT_TRUE(std::ranges::equal(turn.taken[2].vertices, store.meshes().at(4).vertices));
  EXPECT_TRUE(std::ranges::equal(turn.taken[2].triangles, store.meshes().at(4).triangles));
  // Each popped key that is stored is renewed in the order taken; the key without its entry has no
  // stamp to renew, and the key left pinned keeps its stamp.
  EXPECT_EQ(work::StoreTestAccess::stamp_counter(store), 13u);
  EXPECT_EQ(store.stamp_of(1), 11u);
  EXPECT_EQ(store.stamp_of(2), 12u);
  EXPECT_FALSE(store.stamp_of(3));
  EXPECT_EQ(store.stamp_of(4), 13u);
  EXPECT_EQ(store.stamp_of(5), 5u);
}

// Once the job has nothing left to give, its page keeps the pieces it holds that the store still
// keeps, then of those the store let go the newest over cells nothing kept covers, and drops the
// rest; a requested cell that no kept piece covers is taken from the store again or wanted again,
// and the job is not done until it arrives.
TEST_F(StreamJobTurn, CountsAndWhatThePageKeepsOnceNothingIsLeft) {
  const auto theatre = std::make_shared<const std::string>("Caucasus");
  work::Store& store = parts().store;
  store.hold_theatre(theatre);
  const auto stored = [&](std::uint64_t key, std::set<work::Cell> cells) {
    test::store_entry(store, key, entry_of(52), std::move(cells));
  };
  const auto mask = [](std::set<work::Cell> cells) { return work::SquareMask::of(cells); };
  list_job().theatre = theatre;
  // Cells (0,0) to (2,0) requested, (0,0) held by the page already (so not in the job's squares).
  job().requested = mask({{0, 0}, {1, 0}, {2, 0}});
  job().squares = mask({{1, 0}, {2, 0}});
  job().square_count = 1;
  stored(21, {{0, 0}});
  hold_piece(job(), 21, {{0, 0}});
  hold_piece(job(), 22, {{0, 0}, {1, 0}});  // re-cut away: 21 took (0,0) over
  hold_piece(job(), 23, {{1, 0}, {5, 5}});  // evicted, and nothing took its cells over
  hold_piece(job(), 24, {{2, 0}});          // evicted; 25 took its cell over
  stored(25, {{2, 0}, {3, 0}});

  // A cell still wanted: the square is not done and the page is not settled.
  job().wanted.insert({1, 0});
  streams::JobTurn turn = terrain.job_turn(kJob, *control, 0);
  EXPECT_EQ(turn.total, 1u);
  EXPECT_EQ(turn.done, 0u);
  EXPECT_FALSE(turn.keepable.has_value());
  job().wanted = work::SquareMask{};

  // The page holds nothing over (2,0) but a piece the store let go that another one replaced: the
  // stored piece is sent.
  turn = terrain.job_turn(kJob, *control, 0);
  EXPECT_FALSE(turn.keepable.has_value());
  EXPECT_EQ(turn.pins_left, 1u);
  EXPECT_EQ(job().pins, (std::deque<std::uint64_t>{25}));
  turn = terrain.job_turn(kJob, *control, 0);
  EXPECT_EQ(ids(turn), (std::vector<std::uint64_t>{25}));
  ASSERT_TRUE(turn.keepable.has_value());
  EXPECT_EQ(*turn.keepable, (std::set<std::uint32_t>{21, 23, 25}));

  // A requested cell that no piece covers, in the store or on the page, is wanted again in a square
  // of the job, and the job has that square to do.
  job().requested.insert({40, 0});
  turn = terrain.job_turn(kJob, *control, 0);
  EXPECT_FALSE(turn.keepable.has_value());
  EXPECT_TRUE(job().wanted.contains({40, 0}));
  EXPECT_EQ(turn.total, 2u);
  EXPECT_EQ(turn.done, 1u);
  stored(26, {{40, 0}});
  hold_piece(job(), 26, {{40, 0}});
  job().wanted = work::SquareMask{};
  turn = terrain.job_turn(kJob, *control, 0);
  ASSERT_TRUE(turn.keepable.has_value());
  EXPECT_EQ(*turn.keepable, (std::set<std::uint32_t>{21, 23, 25, 26}));

  // A failed square, or a pin left, settles nothing.
  job().failed_squares.insert(work::square_of({1, 0}));
  turn = terrain.job_turn(kJob, *control, 0);
  EXPECT_EQ(turn.failed, 1u);
  EXPECT_FALSE(turn.keepable.has_value());
  job().failed_squares.clear();
  job().pins = {99};
  turn = terrain.job_turn(kJob, *control, 2 * kMiB);
  EXPECT_EQ(turn.pins_left, 1u);
  EXPECT_FALSE(turn.keepable.has_value());
}

TEST_F(StreamJobTurn, AJobGoneOrAStreamReplacedTakesNothing) {
  pin_five();
  EXPECT_TRUE(terrain.job_turn(kJob + 1, *control, 0).gone);
  control->mark_replaced();
  const streams::JobTurn turn = terrain.job_turn(kJob, *control, 0);
  EXPECT_TRUE(turn.gone);
  EXPECT_TRUE(turn.taken.empty());
  EXPECT_EQ(job().pins.size(), 5u);
  EXPECT_EQ(work::StoreTestAccess::stamp_counter(schedule().store()), 10u);
}

TEST(StreamWorkLink, AJobLessStreamOfThePageDropsItsJobStreamsJobReservationAndPins) {
  const work::TerrainStateRef state = std::make_shared<work::TerrainState>();
  test::StreamRecords records;
  streams::StreamRegistry& registry = records.registry;
  const streams::StreamControlRef job_control = streams::new_stream_control();
  const streams::StreamControlRef other_control = streams::new_stream_control();
  registry.stream_open("work-link-page", false, kJob, job_control, platform::monotonic_now());
  registry.stream_open("work-link-other", false, kJob + 1, other_control, platform::monotonic_now());
  {
    platform::UniqueLock guard(state->schedule_lock());
    work::ScheduleParts s = schedule_parts(schedule_of(*state));
    s.next_job_id = kJob + 2;  // the two jobs as the schedule would have numbered them
    for (std::uint64_t id : {kJob, kJob + 1}) {
      s.jobs[id].pins = {1};
      s.reservations[id] = 5098470;
    }
  }
  const std::uint64_t changes = change_counter(*state);

  const streams::StreamControlRef control = streams::new_stream_control();
  const std::uint64_t id = open_jobless_stream(records.over(state), "work-link-page", false, control);
  EXPECT_TRUE(job_control->is_replaced());
  EXPECT_FALSE(other_control->is_replaced());
  {
    platform::UniqueLock guard(state->schedule_lock());
    const work::Schedule& s = schedule_of(*state);
    EXPECT_FALSE(s.jobs().count(kJob));
    EXPECT_FALSE(s.reservations().count(kJob));
    EXPECT_TRUE(s.jobs().count(kJob + 1));
    EXPECT_TRUE(s.reservations().count(kJob + 1));
  }
  EXPECT_GT(change_counter(*state), changes);  // the replaced stream is woken
  bool found = false;
  for (const streams::StreamRecord& r : streams::StreamsTestAccess::open_streams(registry)) {
    if (r.id != id) continue;
    found = true;
    EXPECT_EQ(r.page, "work-link-page");
    EXPECT_FALSE(r.job_id.has_value());
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qm
