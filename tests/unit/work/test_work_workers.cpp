// The worker threads' start and end: names and priority, a start that fails, the exit guard's
// messages; and the terrain status facts read from a work state, busy while a lock is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.hpp"
#include "work/terrain_status.hpp"
#include "work/worker_message.hpp"
#include "work/workers.hpp"
#include "bounded_wait.hpp"
#include "thread_wait.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"

namespace qm::work {
namespace {

using namespace std::chrono_literals;

// start_workers calls the launcher once per worker, the sampler first and then the builder. The
// second request shows that a failed sampler start does not stop the builder from being asked for.
// The launcher's failure text ends up in the work state's message after a fixed prefix.
TEST(WorkWorkers, StartsBothThreadsAndReportsOneThatCannotStart) {
  auto state = std::make_shared<TerrainState>();
  host::ModuleStats stats;
  host::SnapshotSlot snapshots;
  host::HeightQueues queues;
  std::vector<std::pair<std::string, platform::Priority>> asked;
  start_workers(state, WorkerLinks{stats, snapshots, queues},
                [&](const std::string& name, platform::Priority priority,
                    std::function<void()>) -> platform::Result<void, std::string> {
                  asked.emplace_back(name, priority);
                  // Only the sampler's start fails here, so the test can check that the message
                  // names that thread.
                  if (name.ends_with("sampler")) return platform::failure(std::string("no more threads"));
                  return {};
                });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, "quillmarsh-exporter-sampler");
  EXPECT_EQ(asked[1].first, "quillmarsh-exporter-builder");
  EXPECT_EQ(asked[0].second, platform::Priority::below_normal_computing);
  EXPECT_EQ(asked[1].second, platform::Priority::below_normal_computing);
  EXPECT_EQ(worker_message(*state), "could not start the sampler thread: no more threads");
}

// WorkerExit lowers the counter it is given when it goes out of scope. It writes an "ended"
// message on a plain scope exit and a panic message when unwinding from a fault.
TEST(WorkWorkers, TheExitGuardTellsAnEndFromAPanic) {
  auto state = std::make_shared<TerrainState>();
  host::HeightQueues queues;
  queues.sampler_asking.store(1);
  state->building = 1;
  {
    // The plain scope exit takes building from 1 to 0 and leaves queues untouched, because only
    // the counter handed to the guard changes.
    WorkerExit exit(state, WorkerRole::builder, state->building);
  }
  EXPECT_EQ(state->building.load(), 0);
  EXPECT_EQ(queues.sampler_asking.load(), 1);
  EXPECT_EQ(worker_message(*state), "the builder thread ended");
  // The count is taken here so the panic exit below can be shown to add exactly one change.
  const std::uint64_t changes = change_counter(*state);

  try {
    WorkerExit exit(state, WorkerRole::sampler, queues.sampler_asking);
    base::fault("listed");
  } catch (const base::Fault&) {
  }
  // The exit during a fault still takes sampler_asking from 1 to 0.
  EXPECT_EQ(queues.sampler_asking.load(), 0);
  // That exit still counts as a change, but its panic text does not replace the message already
  // stored.
  EXPECT_EQ(worker_message(*state), "the builder thread ended");  // the first message stays
  EXPECT_EQ(change_counter(*state), changes + 1);

  // A fresh state has no earlier message, so the panic text is the one that shows.
  auto other = std::make_shared<TerrainState>();
  try {
    WorkerExit exit(other, WorkerRole::sampler, queues.sampler_asking);
    base::fault("listed");
  } catch (const base::Fault&) {
  }
  EXPECT_EQ(worker_message(*other), "the sampler thread stopped on a panic (see health.lastPanic)");
}

// phase() faults on every call, so the sampler cannot read a phase and its thread ends through the
// exit guard.
class ThrowingPhases : public host::PhaseSource {
 public:
  host::MissionPhase phase() const override { base::fault("a phase that cannot be read"); }
};

TEST(WorkWorkers, ASamplerFaultEndsItsThreadWithAMessageAndTheBuilderRuns) {
  auto state = std::make_shared<TerrainState>();
  // A 1 ms park keeps the builder's idle loop short while the test polls.
  state->idle_park = 1ms;
  host::ModuleStats stats;
  host::SnapshotSlot snapshots;
  host::HeightQueues queues;
  queues.sampler_asking = 1;
  std::atomic<int> ended{0};
  const WorkerLinks links{stats, snapshots, queues};
  // Only the sampler's body is swapped, for one that runs sampler_thread_main with the faulting
  // phase source and bumps ended after it returns. The builder keeps its own body and starts
  // through spawn_thread as usual.
  start_workers(state, links, [&](const std::string& name, platform::Priority priority, std::function<void()> body) {
    if (name.ends_with("sampler")) {
      body = [state, &ended, &queues] {
        sampler_thread_main(state, std::make_shared<ThrowingPhases>(), queues);
        ++ended;
      };
    }
    return platform::spawn_thread(name, priority, std::move(body));
  });
  // The shared 30 s deadline bounds both polls below, so a worker that never gets there fails the
  // test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ended, 1);
  EXPECT_EQ(worker_message(*state), "the sampler thread stopped on a panic (see health.lastPanic)");
  // The sampler's guard took sampler_asking from 1 to 0.
  EXPECT_EQ(queues.sampler_asking.load(), 0);
  const std::shared_ptr<const std::string> panic = base::last_panic();
  ASSERT_TRUE(panic);
  // The fault text is kept as the last panic.
  EXPECT_NE(panic->find("a phase that cannot be read"), std::string::npos);
  // The builder still runs: it stores its handle and parks (and goes on until the process ends).
  while (state->builder.get() == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(state->builder.get(), nullptr);
  EXPECT_EQ(worker_message(*state), "the sampler thread stopped on a panic (see health.lastPanic)");
}

TEST(WorkStatus, TheFactsAreReadFromTheWorkState) {
  auto state = std::make_shared<TerrainState>();
  {
    // The schedule is filled under its lock, the same way the workers change it.
    platform::UniqueLock lock(state->schedule_lock());
    ScheduleParts schedule = schedule_parts(schedule_of(*state));
    schedule.store.hold_theatre(std::make_shared<const std::string>("Plains"));
    mesh::CellMesh mesh;
    mesh.vertices.resize(3);
    mesh.triangles.resize(1);
    mesh.cells = {{0, 0}, {0, 1}};
    store_parts(schedule.store).meshes.put(4, mesh);
    schedule.store.put_sample({0, 0}, StoredSample{});
    store_parts(schedule.store).pinned_bytes = 1u << 30;
    store_parts(schedule.store).owners["Plains"][Square{0, 0}];
    store_parts(schedule.store).owners["Desert"][Square{1, 0}];
    store_parts(schedule.store).owners["Desert"][Square{2, 0}];
    // The reservations 1000 and 24 add up to the 1024 expected as reserved.
    schedule.reservations = {{1, 1000}, {2, 24}};
    Job job;
    // Each job pins mesh 4 twice and 77 once, and only 4 has a stored mesh. Two such jobs give the
    // 4 * piece expected as owed_bytes.
    job.pins = {4, 4, 77};
    schedule.jobs[1] = job;
    schedule.jobs[2] = job;
    // Only groups in sampling and sampled are counted below. The in-build group is in neither
    // count.
    schedule.groups[1].state = group_sampling;
    schedule.groups[2].state = group_sampled;
    schedule.groups[3].state = group_in_build;
    schedule.counters.held_back = 3;
  }
  state->counters.points_asked = 12;
  record_panic(*state, "the builder thread ended");

  const platform::Tried<TerrainFacts> facts = terrain_facts_of(*state, platform::LockWait::try_only);
  ASSERT_TRUE(facts);
  const StoreFacts& store = facts->store;
  const WorkFacts& work = facts->work;
  // The size of the stored mesh follows from its counts set above: (3 + 1) * 24 + 2 * 16 + 96 =
  // 224 bytes.
  const std::uint64_t piece = (3 + 1) * 24 + 2 * 16 + 96;
  EXPECT_EQ(store.theatre, "Plains");
  EXPECT_EQ(store.pieces, 1u);
  EXPECT_EQ(store.samples, 1u);
  EXPECT_EQ(store.bytes, 36 + piece);
  EXPECT_EQ(store.pinned, 1u << 30) << "as the store records it: the document caps it by the estimate";
  EXPECT_EQ(store.reserved, 1024u);
  // One Plains square plus two Desert squares gives 3.
  EXPECT_EQ(store.owner_squares, 3u);
  EXPECT_EQ(store.reservation_cap, schedule_of(*state).reservation_cap());
  EXPECT_EQ(work.sampling, 1u);
  EXPECT_EQ(work.sampled, 1u);
  EXPECT_EQ(work.counters[6], 3u) << "held back";
  EXPECT_EQ(work.owed_bytes, 4 * piece);
  EXPECT_EQ(work.points_asked, 12u);
  // The message written by record_panic comes back as the work error.
  EXPECT_EQ(work.error, "the builder thread ended");
}

TEST(WorkStatus, ANoWaitReadIsBusyWhileALockIsHeld) {
  auto state = std::make_shared<TerrainState>();
  // Each lock is checked both ways: a try_only read fails while the mutex is held and succeeds
  // once it is released.
  auto busy_while = [&](auto& mutex) {
    test::while_held(mutex, [&] { EXPECT_FALSE(terrain_facts_of(*state, platform::LockWait::try_only).ok()); });
    EXPECT_TRUE(terrain_facts_of(*state, platform::LockWait::try_only).ok());
  };
  // The schedule lock with its published facts: the facts lock alone is never met while the
  // schedule lock is free.
  test::while_held(state->schedule_lock(), [&] { busy_while(state->facts_lock); });
  busy_while(state->last_sampled_lock);
  busy_while(state->last_built_lock);
  busy_while(state->message_lock);

  // A held schedule lock is passed by with the published facts, unless the last publish failed.
  test::while_held(state->schedule_lock(), [&] {
    EXPECT_TRUE(terrain_facts_of(*state, platform::LockWait::try_only).ok());
    {
      // facts_current is cleared under facts_lock, which guards the published facts.
      platform::MutexLock slot(state->facts_lock);
      state->facts_current = false;
    }
    EXPECT_FALSE(terrain_facts_of(*state, platform::LockWait::try_only).ok());
  });

  // Waiting, the read answers once the holder lets go.
  platform::Tried<TerrainFacts> waited = platform::busy();
  {
    platform::UniqueLock lock(state->schedule_lock());
    // The id is stored plus one so that 0 can mean the reader has not started yet.
    std::atomic<std::uint64_t> reader_id{0};
    std::thread reader([&] {
      reader_id = test::this_thread_id() + 1;
      waited = terrain_facts_of(*state, platform::LockWait::wait);
    });
    EXPECT_TRUE(test::wait_until([&] { return reader_id.load() != 0; }));
    // The reader must be seen blocked, not finished, before the lock is released. Otherwise the
    // test would not show that the read waited.
    EXPECT_NE(test::wait_until_blocked(reader_id.load() - 1), test::Blocked::ended) << "the read did not wait";
    lock.unlock();
    reader.join();
  }
  // The waiting read succeeds once the schedule lock is released.
  EXPECT_TRUE(waited.ok());
}

}  // namespace
}  // namespace qm::work
