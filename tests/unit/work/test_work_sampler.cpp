// The sampler thread's turns with the real schedule, store and height queues, a fake host that
// answers the sampler's height queue from an analytic terrain, and the builder with a stand-in
// build; and both worker loops on their own threads until a stop ends them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/time.hpp"
#include "base/fault.hpp"
#include "host/terrain_exchange.hpp"
#include "work/builder_run.hpp"
#include "work/sampler_run.hpp"
#include "work/worker_message.hpp"
#include "fault_text.hpp"
#include "terrain_fixture.hpp"
#include "work_host.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"
#include "work_jobs.hpp"

namespace qm::work {
namespace {

using namespace std::chrono_literals;

using test_host::answer_queue;
using test_host::TestPhases;
using test_host::text;

platform::Result<mesh::MeshPiece, mesh::Stopped> flat_piece(const mesh::BuildRequest& request, const mesh::BuildSnapshot& snapshot,
                                                  const mesh::StopCheck& stop) {
  // What the sampler filed is whole: the run is done and its refine pass too.
  EXPECT_EQ(request.phase, 1);
  EXPECT_EQ(request.refine_done, 1);
  EXPECT_TRUE(request.sampling.has_value() && request.sampling->finished);
  EXPECT_TRUE(request.refined.has_value() && request.refined->done);
  return test_host::cell_piece(request, snapshot, stop);
}

struct SamplerFixture {
  std::shared_ptr<TerrainState> state = std::make_shared<TerrainState>();
  TestPhases phases;
  host::HeightQueues queues;
  Sampler sampler;

  explicit SamplerFixture(GroupAdvance advance = &advance_group)
      : sampler(*state, phases, queues, std::make_shared<platform::Parker>(), advance) {}

  void add_job(std::uint64_t id, const std::set<Cell>& cells, const char* theatre = "Plains") {
    platform::UniqueLock lock(state->schedule_lock());
    EXPECT_EQ(schedule_of(*state).file_job(test::job_wanting(text(theatre), cells), 0), id);
  }
  std::uint64_t groups_in(std::uint8_t s) {
    platform::UniqueLock lock(state->schedule_lock());
    std::uint64_t n = 0;
    for (const auto& [id, g] : schedule_of(*state).groups()) n += g.state == s ? 1 : 0;
    return n;
  }
  // Turns with the host answering from the terrain (and, when given, the builder building), until
  // the predicate holds or a generous number of turns has passed.
  template <class Until>
  void run(const mesh::fixture::Terrain& terrain, Until until, work::PieceBuild build = nullptr) {
    for (int turn = 0; turn < 400 && !until(); ++turn) {
      sampler.turn();
      answer_queue(queues, terrain);
      if (build) builder_step(*state, build);
    }
  }
  // Turns over white noise, the builder building a group a turn, until the job wants no more cells
  // and no group is left; `each` runs after every turn of the sampler.
  void run_rough(const Job& job, work::PieceBuild build, const std::function<void()>& each = {}) {
    for (int turn = 0; turn < 4000; ++turn) {
      {
        platform::UniqueLock lock(state->schedule_lock());
        if (job.wanted.empty() && schedule_of(*state).groups().empty()) return;
      }
      sampler.turn();
      if (each) each();
      answer_queue(queues, mesh::fixture::white_noise());
      builder_step(*state, build);
    }
  }
  // Whether a pin of a group is left in the store.
  bool group_pins_left() {
    platform::UniqueLock lock(state->schedule_lock());
    const auto& pins = schedule_of(*state).store().pins();
    return pins.lower_bound(group_pin_id(0)) != pins.end();
  }
};

TEST(WorkSampler, AFiledJobIsSampledRefinedBuiltAndCommitted) {
  SamplerFixture f;
  const std::set<Cell> cells = mesh::fixture::rect_cells(0, 0, 2, 2);
  f.add_job(1, cells);
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();

  bool parked_without_work = false;
  for (int turn = 0; turn < 200 && f.groups_in(group_sampled) == 0; ++turn) {
    const bool park = f.sampler.turn();
    const std::uint64_t answered = answer_queue(f.queues, terrain);
    if (park && answered == 0 && f.groups_in(group_sampled) == 0) parked_without_work = true;
  }
  EXPECT_FALSE(parked_without_work);
  ASSERT_EQ(f.groups_in(group_sampled), 1u);
  EXPECT_TRUE(WorkTestAccess::in_flight(f.sampler).empty());
  EXPECT_EQ(f.queues.sampler_asking.load(), 1);  // the last turn still had the group in flight
  EXPECT_GT(f.state->counters.points_asked.load(), 0u);
  EXPECT_GT(f.state->counters.advances.load(), 0u);
  EXPECT_EQ(schedule_of(*f.state).counters().started, 1u);
  {
    std::lock_guard lock(f.state->last_sampled_lock);
    ASSERT_TRUE(f.state->last_sampled.has_value());
    EXPECT_EQ(f.state->last_sampled->cells, cells.size());
    EXPECT_GT(f.state->last_sampled->points, 0u);
    EXPECT_GT(f.state->last_sampled->rounds, 1u);
  }
  // Every asked point is in the store, none was asked twice.
  EXPECT_EQ(schedule_of(*f.state).store().sample_count(), f.state->counters.points_asked.load());
  // The filed group keeps its halo from eviction until it is built.
  EXPECT_EQ(schedule_of(*f.state).store().pins().begin()->second.cells.size(), 16u);

  EXPECT_EQ(builder_step(*f.state, &flat_piece), BuilderStep::built);
  EXPECT_EQ(schedule_of(*f.state).counters().built, 1u);
  EXPECT_TRUE(schedule_of(*f.state).jobs().at(1).wanted.empty());
  EXPECT_EQ(schedule_of(*f.state).jobs().at(1).pins.size(), 1u);
  for (const Cell& c : cells) EXPECT_TRUE(schedule_of(*f.state).store().cell_map().contains(c));
  EXPECT_TRUE(schedule_of(*f.state).store().pins().empty());

  // Nothing is left to do: the next turn starts nothing and parks.
  EXPECT_TRUE(f.sampler.turn());
  EXPECT_EQ(schedule_of(*f.state).counters().started, 1u);
  EXPECT_EQ(f.queues.sampler_asking.load(), 0);
}

TEST(WorkSampler, NoQuestionWhileTheMissionIsNotRunningThere) {
  SamplerFixture f;
  f.add_job(1, {{0, 0}});
  f.phases.set(host::MissionPhase::loading, "Plains");
  f.sampler.turn();
  EXPECT_EQ(WorkTestAccess::in_flight(f.sampler).size(), 1u);
  EXPECT_EQ(queued_count(host::QueueKind::sampler, f.queues), 0u);
  EXPECT_EQ(f.queues.sampler_asking.load(), 0);
  f.phases.set(host::MissionPhase::running, "Plains");
  f.sampler.turn();
  EXPECT_GT(queued_count(host::QueueKind::sampler, f.queues), 0u);
  EXPECT_EQ(f.queues.sampler_asking.load(), 1);
  // The streams can see what was asked.
  const AskedBatches asked = f.state->asked_log.since(0, "Plains");
  ASSERT_EQ(asked.batches.size(), 1u);
  EXPECT_EQ(asked.batches[0]->size(), queued_count(host::QueueKind::sampler, f.queues));
  EXPECT_TRUE(f.state->asked_log.since(0, "Desert").batches.empty());
}

TEST(WorkSampler, ATheatreChangeEmptiesTheStoreAndWithdrawsItsGroups) {
  SamplerFixture f;
  f.add_job(1, mesh::fixture::rect_cells(0, 0, 2, 1));
  f.add_job(2, mesh::fixture::rect_cells(40, 40, 1, 1));
  f.sampler.turn();
  ASSERT_EQ(WorkTestAccess::in_flight(f.sampler).size(), 2u);
  EXPECT_GT(queued_count(host::QueueKind::sampler, f.queues), 0u);
  const CancelFlag cancel = WorkTestAccess::in_flight(f.sampler).front().cancel;
  {
    platform::UniqueLock lock(f.state->schedule_lock());
    schedule_of(*f.state).put_sample({1, 1}, StoredSample{0, 5.0});
  }

  f.phases.set(host::MissionPhase::running, "Desert");
  f.sampler.turn();
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(WorkTestAccess::in_flight(f.sampler).empty());
  EXPECT_EQ(queued_count(host::QueueKind::sampler, f.queues), 0u);
  platform::UniqueLock lock(f.state->schedule_lock());
  const Schedule& schedule = schedule_of(*f.state);
  EXPECT_EQ(*schedule.store().theatre(), "Desert");
  EXPECT_EQ(schedule.store().sample_count(), 0u);
  EXPECT_TRUE(schedule.groups().empty());
  EXPECT_EQ(schedule.counters().cancelled, 2u);
  // Jobs of the other theatre stay filed but are not started.
  EXPECT_EQ(schedule.jobs().size(), 2u);
  EXPECT_EQ(schedule.counters().started, 2u);
}

TEST(WorkSampler, PhaseOneDropsTheTheatreAndPhaseZeroKeepsIt) {
  SamplerFixture f;
  f.add_job(1, {{0, 0}});
  f.sampler.turn();
  f.phases.set(host::MissionPhase::none, nullptr);
  f.sampler.turn();
  {
    platform::UniqueLock lock(f.state->schedule_lock());
    EXPECT_TRUE(schedule_of(*f.state).store().theatre());
    EXPECT_EQ(schedule_of(*f.state).groups().size(), 1u);
  }
  f.phases.set(host::MissionPhase::other_server, nullptr);
  f.sampler.turn();
  platform::UniqueLock lock(f.state->schedule_lock());
  EXPECT_FALSE(schedule_of(*f.state).store().theatre());
  EXPECT_TRUE(schedule_of(*f.state).groups().empty());
}

TEST(WorkSampler, AnExpiredJobGoesBeforeAnyGroupStarts) {
  SamplerFixture f;
  f.add_job(1, {{0, 0}});
  {
    platform::UniqueLock lock(f.state->schedule_lock());
    // Its stream let go of it, and its retry instant has come.
    schedule_of(*f.state).release_reservation(1);
    schedule_parts(schedule_of(*f.state)).jobs.at(1).retry = platform::monotonic_now();
  }
  f.sampler.turn();
  EXPECT_TRUE(WorkTestAccess::in_flight(f.sampler).empty());
  platform::UniqueLock lock(f.state->schedule_lock());
  EXPECT_TRUE(schedule_of(*f.state).jobs().empty());
  EXPECT_EQ(schedule_of(*f.state).counters().started, 0u);
}

TEST(WorkSampler, TheRunAheadLimitsHowManyGroupsStart) {
  SamplerFixture f;
  for (std::uint64_t id = 1; id <= 4; ++id) f.add_job(id, {{static_cast<std::int32_t>(20 * id), 0}});
  f.sampler.turn();
  EXPECT_EQ(WorkTestAccess::in_flight(f.sampler).size(), 2u);
  EXPECT_EQ(f.groups_in(group_sampling), 2u);

  // Two groups wait for the builder: nothing starts, and the run-ahead-full time grows.
  SamplerFixture g;
  for (std::uint64_t id = 1; id <= 4; ++id) g.add_job(id, {{static_cast<std::int32_t>(20 * id), 0}});
  {
    platform::UniqueLock lock(g.state->schedule_lock());
    for (std::int32_t x : {20, 40}) {
      SampledGroup group;
      group.theatre = text("Plains");
      group.set_cells({{x, 0}});
      group.set_frame(group.cells());
      const std::uint64_t id = schedule_of(*g.state).file_group(std::move(group));
      ASSERT_TRUE(schedule_of(*g.state).mark_sampled(id, mesh::BuildRequest{}, PinRecord{}));
    }
  }
  g.sampler.turn();
  EXPECT_TRUE(WorkTestAccess::in_flight(g.sampler).empty());
  std::this_thread::sleep_for(5ms);
  {
    platform::UniqueLock lock(g.state->schedule_lock());
    for (const std::uint64_t id : {0u, 1u}) schedule_of(*g.state).cancel_group(id);
  }
  g.sampler.turn();
  EXPECT_GE(g.state->counters.run_ahead_full.load(), 5ms);
  EXPECT_EQ(WorkTestAccess::in_flight(g.sampler).size(), 2u);
}

TEST(WorkSampler, APrunedGroupIsDroppedWithItsQuestions) {
  SamplerFixture f;
  f.add_job(1, {{0, 0}});
  f.sampler.turn();
  ASSERT_EQ(WorkTestAccess::in_flight(f.sampler).size(), 1u);
  {
    platform::UniqueLock lock(f.state->schedule_lock());
    schedule_of(*f.state).drop_job(1);
  }
  EXPECT_GT(queued_count(host::QueueKind::sampler, f.queues), 0u);
  f.sampler.turn();
  EXPECT_TRUE(WorkTestAccess::in_flight(f.sampler).empty());
  EXPECT_EQ(queued_count(host::QueueKind::sampler, f.queues), 0u);
  // The group's pin went with it.
  platform::UniqueLock lock(f.state->schedule_lock());
  EXPECT_TRUE(schedule_of(*f.state).store().pins().empty());
}

TEST(WorkSampler, PointsWithoutAHeightAreAskedAgainAndZeroedAtTheThirdMiss) {
  SamplerFixture f;
  f.add_job(1, {{0, 0}});
  const mesh::fixture::Terrain sea = mesh::fixture::sea();
  f.sampler.turn();
  const std::uint64_t first = answer_queue(f.queues, sea);
  ASSERT_GT(first, 0u);
  f.sampler.turn();
  EXPECT_EQ(answer_queue(f.queues, sea), first);
  f.sampler.turn();
  EXPECT_EQ(answer_queue(f.queues, sea), first);
  EXPECT_EQ(f.state->counters.zeroed_points.load(), 0u);
  f.sampler.turn();
  EXPECT_EQ(f.state->counters.zeroed_points.load(), first);
}

// A step that trips on the group holding cell (0, 0) each time it is sampled, the way a terrain that
// breaks an invariant of the sampling or refine code would; other groups advance as usual.
StepFailure g_trouble = StepFailure::fault;
work::StepOutcome troubled_at_origin(std::optional<mesh::SamplingRun>& run, std::optional<mesh::FaceWork>& work,
                               const AnswerMap& answers, mesh::StopCheck stop) {
  if (run && run->cover.contains(0, 0)) return platform::failure(g_trouble);
  return advance_group(run, work, answers, stop);
}

// A job over two squares' cells, one group each, sampled and built over the terrain until the job
// wants nothing more: the group at the origin is failed once, its four cells recorded for the
// theatre and its square counted as failed, and the other group is built.
void expect_the_origin_group_failed(SamplerFixture& f, const mesh::fixture::Terrain& terrain) {
  std::set<Cell> cells = mesh::fixture::rect_cells(0, 0, 2, 2);
  cells.merge(mesh::fixture::rect_cells(100, 100, 2, 2));  // another square, another group
  f.add_job(1, cells);
  const Job& job = schedule_of(*f.state).jobs().at(1);
  f.run(terrain, [&] {
    platform::UniqueLock lock(f.state->schedule_lock());
    return job.wanted.empty();
  }, &flat_piece);

  platform::UniqueLock lock(f.state->schedule_lock());
  const Schedule& schedule = schedule_of(*f.state);
  EXPECT_EQ(schedule.counters().started, 2u);
  EXPECT_EQ(schedule.counters().failed, 1u);
  EXPECT_EQ(schedule.counters().built, 1u);
  EXPECT_TRUE(job.wanted.empty());
  EXPECT_EQ(job.squares_done(), job.square_count);  // what the stream reads to complete
  EXPECT_EQ(job.failed_squares, (std::set<Square>{{0, 0}}));  // what it reports as "failed"
  ASSERT_TRUE(schedule.failed_cells("Plains"));
  const SquareMask& failed = *schedule.failed_cells("Plains");
  EXPECT_EQ(WorkTestAccess::cell_count(failed), 4u);
  for (const Cell& c : mesh::fixture::rect_cells(0, 0, 2, 2)) EXPECT_TRUE(failed.contains(c));
  EXPECT_TRUE(schedule.groups().empty());
  EXPECT_TRUE(WorkTestAccess::in_flight(f.sampler).empty());
}

// A group given back on a Fault or an Unanswered step is failed: its cells are recorded for the theatre and
// its job stops waiting for them, so the job completes with the failure counted instead of the
// same cells being planned, sampled and given back again and again.
TEST(WorkSampler, AGroupGivenBackIsFailedOnceAndItsJobCompletes) {
  for (const StepFailure trouble : {StepFailure::fault, StepFailure::unanswered}) {
    SCOPED_TRACE(trouble == StepFailure::fault ? "fault" : "unanswered");
    g_trouble = trouble;
    SamplerFixture f(&troubled_at_origin);
    expect_the_origin_group_failed(f, mesh::fixture::pyramid());
    // Nothing is left to start: the sampler parks.
    EXPECT_TRUE(f.sampler.turn());
    EXPECT_EQ(schedule_of(*f.state).counters().started, 2u);
  }
}

// A frame the sampling lattice cannot hold (past 2^24 cells from the origin) is given back like a
// step that faults: the turn goes on, the group is failed and the job completes.
TEST(WorkSampler, AFrameTheLatticeCannotHoldIsFailedWithoutStoppingTheTurn) {
  SamplerFixture f;
  const std::int32_t far = (1 << 24) + 64;
  f.add_job(1, mesh::fixture::rect_cells(far, 0, 2, 2));
  EXPECT_NO_THROW(f.sampler.turn());
  platform::UniqueLock lock(f.state->schedule_lock());
  const Schedule& schedule = schedule_of(*f.state);
  EXPECT_EQ(schedule.counters().started, 1u);
  EXPECT_EQ(schedule.counters().failed, 1u);
  EXPECT_TRUE(schedule.jobs().at(1).wanted.empty());
  EXPECT_TRUE(schedule.groups().empty());
  EXPECT_TRUE(WorkTestAccess::in_flight(f.sampler).empty());
}

// A group whose estimated memory passes its share is given back before its heights are asked past
// it, and its cells are sampled again as smaller windows, down to single cells: no cell fails, and
// every cell gets a piece. Rough terrain, and a share that a single cell's frame stays under.
TEST(WorkSampler, AGroupOverItsShareIsSampledAsSmallerWindowsAndEveryCellGetsAPiece) {
  SamplerFixture f;
  constexpr std::uint64_t kShareSamples = 3000;  // a KiB and more a sample: fewer than 3000 samples
  set_group_memory_limit(schedule_of(*f.state), kShareSamples * 1024);
  const std::set<Cell> cells = mesh::fixture::rect_cells(0, 0, 4, 4);
  f.add_job(1, cells);
  const Job& job = schedule_of(*f.state).jobs().at(1);
  std::uint64_t largest = 0;  // the largest batch asked
  f.run_rough(job, &flat_piece, [&] { largest = std::max(largest, queued_count(host::QueueKind::sampler, f.queues)); });
  platform::UniqueLock lock(f.state->schedule_lock());
  const Schedule& schedule = schedule_of(*f.state);
  EXPECT_TRUE(job.wanted.empty());
  EXPECT_EQ(schedule.counters().failed, 0u);
  EXPECT_TRUE(job.failed_squares.empty());
  EXPECT_GE(schedule.counters().narrowed, 1u);
  EXPECT_EQ(schedule.window_side({0, 0}), 1);  // down to single cells
  std::set<Cell> covered;
  for (const auto& [key, m] : schedule.store().meshes()) covered.insert(m.cells.begin(), m.cells.end());
  EXPECT_EQ(covered, cells);
  EXPECT_GT(schedule.counters().built, 1u);
  // No batch went much past the share: the groups were given back before their heights were asked.
  EXPECT_LE(largest, kShareSamples * 1024 / kSampleStepBytes);
}

// The spacings of the runs of the groups built, by their new cells' count (in the build, which
// the builder runs on the test's thread).
std::vector<std::pair<std::size_t, double>> g_built_spacings;

platform::Result<mesh::MeshPiece, mesh::Stopped> spacing_noting_piece(const mesh::BuildRequest& request,
                                                                    const mesh::BuildSnapshot& snapshot,
                                                                    const mesh::StopCheck& stop) {
  g_built_spacings.emplace_back(request.cells.size() - request.ring.size(), request.sampling->lattice.spacing);
  return flat_piece(request, snapshot, stop);
}

// A group over rough ground is given back once, its windows chosen from the first levels' estimate
// projected to the finished run (not halved level after level, the early levels' work thrown away
// each time), and the smaller windows' runs stay at 2.0: the self-check's finer re-run, which
// rough ground asks for, would take them past the share again. Every cell still gets its piece.
TEST(WorkSampler, ARoughGroupIsNarrowedOnceAndItsWindowsStayAtTheirSpacing) {
  for (const std::int32_t side : {4, 6}) {
    SCOPED_TRACE(side);
    SamplerFixture f;
    set_group_memory_limit(schedule_of(*f.state), 3000 * 1024);
    const std::set<Cell> cells = mesh::fixture::rect_cells(0, 0, side, side);
    f.add_job(1, cells);
    const Job& job = schedule_of(*f.state).jobs().at(1);
    g_built_spacings.clear();
    f.run_rough(job, &spacing_noting_piece);
    platform::UniqueLock lock(f.state->schedule_lock());
    const Schedule& schedule = schedule_of(*f.state);
    EXPECT_TRUE(job.wanted.empty());
    EXPECT_EQ(schedule.counters().failed, 0u);
    EXPECT_EQ(schedule.counters().narrowed, 1u);
    ASSERT_FALSE(g_built_spacings.empty());
    for (const auto& [fresh, spacing] : g_built_spacings) EXPECT_EQ(spacing, 2.0) << fresh << " new cells";
    std::set<Cell> covered;
    for (const auto& [key, m] : schedule.store().meshes()) covered.insert(m.cells.begin(), m.cells.end());
    EXPECT_EQ(covered, cells);
  }
}

// A job over rough ground, whose groups pass their share and go on as many smaller windows, holds
// up no other job: a job over plain ground far from it completes within twice the sampler's turns
// it takes alone (each turn the host answers what was asked, as a frame's budget would).
TEST(WorkSampler, AJobOnRoughGroundHoldsUpNoOtherJob) {
  const mesh::fixture::Terrain noise = mesh::fixture::white_noise();
  const mesh::fixture::Terrain plane = mesh::fixture::tilted_plane();
  const mesh::fixture::Terrain terrain{"noise west of x = 4000", [&](double x, double y) {
                                         return x < 4000.0 ? noise.height(x, y) : plane.height(x, y);
                                       }};
  const std::set<Cell> plain = mesh::fixture::rect_cells(128, 0, 8, 160);  // five squares, one above the other
  // The turns until the plain job completes, and the rough job's groups narrowed by then.
  auto turns_until_plain_done = [&](bool with_rough, std::uint64_t& narrowed) {
    SamplerFixture f;
    set_group_memory_limit(schedule_of(*f.state), 3000 * 1024);
    std::uint64_t id = 1;
    if (with_rough) f.add_job(id++, mesh::fixture::rect_cells(0, 0, 8, 8));
    f.add_job(id, plain);
    const Job& job = schedule_of(*f.state).jobs().at(id);
    int turn = 0;
    for (; turn < 4000; ++turn) {
      {
        platform::UniqueLock lock(f.state->schedule_lock());
        if (job.wanted.empty()) break;
      }
      f.sampler.turn();
      answer_queue(f.queues, terrain);
      builder_step(*f.state, &flat_piece);
    }
    platform::UniqueLock lock(f.state->schedule_lock());
    EXPECT_TRUE(job.wanted.empty());
    EXPECT_EQ(schedule_of(*f.state).counters().failed, 0u);
    narrowed = schedule_of(*f.state).counters().narrowed;
    return turn;
  };
  std::uint64_t narrowed_alone = 0, narrowed_beside = 0;
  const int alone = turns_until_plain_done(false, narrowed_alone);
  const int beside = turns_until_plain_done(true, narrowed_beside);
  std::printf("turns until the plain job is done: %d alone, %d beside the rough job\n", alone, beside);
  EXPECT_EQ(narrowed_alone, 0u);
  EXPECT_GT(narrowed_beside, 0u);  // the rough job's groups did narrow meanwhile
  EXPECT_LE(beside, 2 * alone);
}

// While the host keeps its answers back, or the mission does not run, a group only waits: nothing
// is given back or failed, and it goes on once the answers come.
TEST(WorkSampler, AGroupWaitsForWithheldAnswersWithoutFailing) {
  SamplerFixture f;
  f.add_job(1, mesh::fixture::rect_cells(0, 0, 2, 2));
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();
  for (int turn = 0; turn < 20; ++turn) f.sampler.turn();
  const std::uint64_t asked = queued_count(host::QueueKind::sampler, f.queues);
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(f.state->counters.points_asked.load(), asked);  // asked once, not again
  answer_queue(f.queues, terrain);
  f.phases.set(host::MissionPhase::loading, "Plains");
  for (int turn = 0; turn < 20; ++turn) f.sampler.turn();
  EXPECT_EQ(WorkTestAccess::in_flight(f.sampler).size(), 1u);
  EXPECT_EQ(schedule_of(*f.state).counters().failed, 0u);
  EXPECT_EQ(schedule_of(*f.state).counters().started, 1u);

  f.phases.set(host::MissionPhase::running, "Plains");
  f.run(terrain, [&] { return f.groups_in(group_sampled) == 1; });
  EXPECT_EQ(f.groups_in(group_sampled), 1u);
  EXPECT_EQ(schedule_of(*f.state).counters().failed, 0u);
  EXPECT_EQ(schedule_of(*f.state).counters().started, 1u);
}

platform::Result<mesh::MeshPiece, mesh::Stopped> faulting_piece(const mesh::BuildRequest&, const mesh::BuildSnapshot&,
                                                      const mesh::StopCheck&) {
  base::fault("a ring cell is held");
}
platform::Result<mesh::MeshPiece, mesh::Stopped> stopped_piece(const mesh::BuildRequest&, const mesh::BuildSnapshot&,
                                                     const mesh::StopCheck&) {
  return mesh::stopped();
}
work::StepOutcome faulting_step(std::optional<mesh::SamplingRun>&, std::optional<mesh::FaceWork>&, const AnswerMap&,
                          mesh::StopCheck) {
  return platform::failure(StepFailure::fault);
}

// Whichever road takes a group out of the schedule, its pin goes with it at once: a pin left
// behind would keep cells from eviction for a group that no longer exists.
TEST(WorkSampler, NoGroupPinOutlivesItsGroup) {
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();
  struct Road {
    const char* name;
    work::GroupAdvance advance;
    bool sampled;  // the road starts from a group the builder can take
    std::function<void(SamplerFixture&)> take;
  };
  const std::vector<Road> roads = {
      {"pruned", &advance_group, false,
       [](SamplerFixture& f) {
         platform::UniqueLock lock(f.state->schedule_lock());
         schedule_of(*f.state).drop_job(1);  // as a replacing request of the page does
       }},
      {"given back", &faulting_step, false,
       [&](SamplerFixture& f) { f.run(terrain, [&] { return f.groups_in(group_sampling) == 0; }); }},
      {"theatre change", &advance_group, false,
       [](SamplerFixture& f) {
         f.phases.set(host::MissionPhase::running, "Desert");
         f.sampler.turn();
       }},
      {"built", &advance_group, true, [](SamplerFixture& f) { builder_step(*f.state, &flat_piece); }},
      {"failed build", &advance_group, true, [](SamplerFixture& f) { builder_step(*f.state, &faulting_piece); }},
      {"stopped build", &advance_group, true, [](SamplerFixture& f) { builder_step(*f.state, &stopped_piece); }},
      {"conflict", &advance_group, true,
       [](SamplerFixture& f) {
         {
           platform::UniqueLock lock(f.state->schedule_lock());
           StoreTestAccess::set(store_parts(schedule_parts(schedule_of(*f.state)).store).cell_map, {0, 0}, 99);  // another piece covers the cell meanwhile
         }
         builder_step(*f.state, &flat_piece);
         EXPECT_EQ(schedule_of(*f.state).counters().conflicts, 1u);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    SamplerFixture f(road.advance);
    f.add_job(1, {{0, 0}});
    f.sampler.turn();
    if (road.sampled) f.run(terrain, [&] { return f.groups_in(group_sampled) == 1; });
    ASSERT_TRUE(f.group_pins_left());
    road.take(f);
    platform::UniqueLock lock(f.state->schedule_lock());
    EXPECT_TRUE(schedule_of(*f.state).groups().empty());
    lock.unlock();
    EXPECT_FALSE(f.group_pins_left());
  }
}

// Where the build checks its invariants (the asan preset), the workers check them after each sweep
// of the store and each commit: a table broken before a sampler turn or a builder's commit faults
// there, named, in the thread that made the step.
TEST(WorkSampler, TheWorkersCheckTheInvariantsWhereTheBuildAsksForIt) {
  if (!kCheckInvariants) GTEST_SKIP() << "this build does not check its invariants as it runs";
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();
  struct Case {
    const char* name;
    bool sampled;  // the step starts from a group the builder can take
    std::function<void(SamplerFixture&)> step;
  };
  const Case cases[] = {
      {"a sampler turn", false, [](SamplerFixture& f) { f.sampler.turn(); }},
      {"a commit", true, [](SamplerFixture& f) { builder_step(*f.state, &flat_piece); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerFixture f;
    f.add_job(1, {{0, 0}});
    if (c.sampled) f.run(terrain, [&] { return f.groups_in(group_sampled) == 1; });
    {
      platform::UniqueLock lock(f.state->schedule_lock());
      check_invariants(schedule_of(*f.state));
      schedule_parts(schedule_of(*f.state)).reservations[99] = 1;  // names no job
    }
    EXPECT_EQ(testing::fault_text([&] { c.step(f); }).rfind("every reservation names a job that holds its lease", 0),
              0u);
  }
}

// Both loops on their own threads, the host on a third, until the job's piece is committed; then
// a stop ends both loops.
TEST(WorkSampler, BothWorkersRunUntilAStopEndsThem) {
  auto state = std::make_shared<TerrainState>();
  state->idle_park = 2ms;
  TestPhases phases;
  host::HeightQueues queues;
  {
    platform::UniqueLock lock(state->schedule_lock());
    schedule_of(*state).file_job(test::job_wanting(text("Plains"), mesh::fixture::rect_cells(-2, -2, 4, 3)), 0);
  }

  std::atomic<bool> stop{false}, sampler_ended{false}, builder_ended{false}, host_stop{false};
  std::thread sampler([&] {
    state->sampler.set(platform::current_parker());
    sampler_run(*state, phases, queues, &stop);
    sampler_ended = true;
  });
  std::thread builder([&] {
    state->builder.set(platform::current_parker());
    builder_run(*state, &flat_piece, &stop);
    builder_ended = true;
  });
  std::thread host([&] {
    const mesh::fixture::Terrain terrain = mesh::fixture::ridge();
    while (!host_stop) {
      answer_queue(queues, terrain);
      std::this_thread::sleep_for(1ms);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    platform::UniqueLock lock(state->schedule_lock());
    done = schedule_of(*state).jobs().at(1).wanted.empty();
  }
  EXPECT_TRUE(done);

  stop = true;
  unpark_workers(*state);
  sampler.join();
  builder.join();
  host_stop = true;
  host.join();
  EXPECT_TRUE(sampler_ended);
  EXPECT_TRUE(builder_ended);
  EXPECT_EQ(queues.sampler_asking.load(), 0);
  platform::UniqueLock lock(state->schedule_lock());
  EXPECT_GE(schedule_of(*state).counters().built, 1u);
  EXPECT_FALSE(worker_message(*state).has_value());
}

}  // namespace
}  // namespace qm::work
