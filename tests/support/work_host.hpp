#pragma once
// What the worker tests stand in for: the mission phase the sampler reads, and the host answering
// the sampler's height questions (height queue kind 2) from an analytic terrain; and both workers
// over one store, driven from the test's thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/mission_phase.hpp"
#include "platform/park.hpp"
#include "work/builder_run.hpp"
#include "work/sampler_run.hpp"
#include "host/height_queue.hpp"
#include "fake_host.hpp"
#include "terrain_fixture.hpp"
#include "work_jobs.hpp"
#include "work/testing.hpp"

namespace qm::work::test_host {

inline base::SharedText text(const char* s) { return std::make_shared<const std::string>(s); }

// A mission phase that a test sets; a running mission in "Plains" as made.
class TestPhases : public host::PhaseSource {
 public:
  host::MissionPhase phase() const override {
    std::lock_guard lock(mutex_);
    return phase_;
  }
  void set(host::MissionPhase::Code code, const char* theatre) {
    std::lock_guard lock(mutex_);
    phase_ = host::MissionPhase{code, theatre ? text(theatre) : nullptr};
  }

 private:
  mutable std::mutex mutex_;
  host::MissionPhase phase_{host::MissionPhase::running, text("Plains")};
};

// Answers every question queued for the sampler from the terrain; returns how many it answered.
inline std::uint64_t answer_queue(host::HeightQueues& queues, const mesh::fixture::Terrain& terrain) {
  return test::answer_queued(queues, host::QueueKind::sampler, [&](const host::HeightJob& job) {
    EXPECT_EQ(job.point_kind, host::PointKind::map_height);
    return std::optional(test::HostAnswer{terrain.height(job.x, job.y), std::nullopt});
  });
}

// A stand-in for the piece build, for tests that count what the sampler does: one flat triangle
// over the request's cells, every older piece whose cells the frame took in cut back to the cells
// it keeps.
inline platform::Result<mesh::MeshPiece, mesh::Stopped> cell_piece(const mesh::BuildRequest& request,
                                                                   const mesh::BuildSnapshot& snapshot,
                                                                   const mesh::StopCheck&) {
  mesh::MeshPiece piece;
  piece.holders = request.holders;
  mesh::CellMesh mesh;
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  mesh.triangles = {{0, 1, 2}};
  mesh.cells = request.cells;
  piece.mesh = std::move(mesh);
  std::set<std::uint64_t> older;
  for (const Cell& c : request.ring) older.insert(snapshot.holder_map.at(c));
  for (const std::uint64_t id : older) {
    mesh::CellMesh kept;
    for (const Cell& c : snapshot.meshes.at(id).cells)
      if (!request.ring.contains(c)) kept.cells.insert(c);
    piece.recut.push_back({id, snapshot.meshes.at(id).cells, std::move(kept)});
  }
  return piece;
}

// The sampler and the builder over one store, driven turn by turn from the test's thread, with a
// host that answers every question at once.
struct Road {
  std::shared_ptr<TerrainState> state = std::make_shared<TerrainState>();
  TestPhases phases;
  host::HeightQueues queues;
  Sampler sampler{*state, phases, queues, std::make_shared<platform::Parker>()};
  mesh::fixture::Terrain terrain;
  work::PieceBuild build = &mesh::scheme_build;

  explicit Road(mesh::fixture::Terrain t) : terrain(std::move(t)) {}

  std::uint64_t file_job(const std::set<Cell>& cells) {
    platform::UniqueLock lock(state->schedule_lock());
    return schedule_of(*state).file_job(test::job_wanting(text("Plains"), cells, /*requested=*/false), 0);
  }

  // Whether some job still wants a cell or a group is filed: a round has something to build.
  bool has_work() {
    platform::UniqueLock lock(state->schedule_lock());
    for (const auto& [id, job] : schedule_of(*state).jobs())
      if (!job.wanted.empty()) return true;
    return !schedule_of(*state).groups().empty();
  }

  bool settled(std::uint64_t job) {
    platform::UniqueLock lock(state->schedule_lock());
    return schedule_of(*state).jobs().at(job).wanted.empty() && schedule_of(*state).groups().empty();
  }

  // Sampler turns with their answers until a group waits for the builder.
  void sample_one() {
    for (int turn = 0; turn < 2000; ++turn) {
      sampler.turn();
      answer_queue(queues, terrain);
      platform::UniqueLock lock(state->schedule_lock());
      check_invariants(schedule_of(*state));
      for (const auto& [id, group] : schedule_of(*state).groups())
        if (group.state == group_sampled) return;
    }
    ADD_FAILURE() << "no group was sampled";
  }

  // One group sampled, then built with whatever else waits for the builder.
  void build_round() {
    sample_one();
    while (builder_step(*state, build) == BuilderStep::built) {
      platform::UniqueLock lock(state->schedule_lock());
      check_invariants(schedule_of(*state));
    }
  }

  // Files a job for the cells and runs both workers until the job wants nothing more.
  void build_area(const std::set<Cell>& cells) {
    const std::uint64_t job = file_job(cells);
    for (int round = 0; round < 50 && !settled(job); ++round) build_round();
    EXPECT_TRUE(settled(job)) << "the area was not built";
  }

  const Store& store() const { return schedule_of(*state).store(); }
};

}  // namespace qm::work::test_host
