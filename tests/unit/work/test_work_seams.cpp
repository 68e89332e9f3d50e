// Pieces that border each other, built the whole way a page's areas are: the schedule pass plans a
// group, the sampler samples it from an analytic terrain through the sampler's height queue, and the
// builder builds it with the real piece build and commits it together with the re-cut of every
// older piece it takes cells from. Any two stored pieces must then meet along every side they share
// at the same points with the same heights, and no border vertex of one may lie inside a border
// edge of the other. And the builder's check before commit covers every cell the build looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/grid/cell_grid.hpp"
#include "work/builder_run.hpp"
#include "work/sampler_run.hpp"
#include "mesh_seams.hpp"
#include "schedule_states.hpp"
#include "terrain_fixture.hpp"
#include "work_host.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"

namespace qm::work {
namespace {

using mesh::fixture::rect_cells;
using mesh::fixture::Terrain;
using test_host::Road;
using test_host::text;
using mesh::seams::pair_faults;
using mesh::seams::piece_faults;

std::vector<std::string> store_faults(const Store& store) {
  std::vector<std::string> faults;
  for (const auto& [key, m] : store.meshes()) piece_faults(m, faults);
  for (auto p = store.meshes().begin(); p != store.meshes().end(); ++p)
    for (auto q = std::next(p); q != store.meshes().end(); ++q) pair_faults(p->second, q->second, faults);
  return faults;
}

std::set<Cell> minus(std::set<Cell> a, const std::set<Cell>& b) {
  for (const Cell& c : b) a.erase(c);
  return a;
}

TEST(WorkSeams, NeighbouringPiecesMeetAtTheSamePointsWhateverTheOrder) {
  struct Scenario {
    const char* name;
    std::vector<std::set<Cell>> areas;  // built one after another
  };
  const Scenario scenarios[] = {
      {"side by side", {rect_cells(0, 0, 4, 2), rect_cells(4, 0, 3, 2)}},
      {"a third in the corner between two", {rect_cells(0, 0, 6, 3), rect_cells(0, 3, 3, 3), rect_cells(3, 3, 3, 3)}},
      {"one extending an area on two sides", {rect_cells(0, 0, 4, 4), minus(rect_cells(0, 0, 6, 6), rect_cells(0, 0, 4, 4))}},
      {"one between two older pieces", {rect_cells(0, 0, 4, 2), rect_cells(7, 0, 4, 2), rect_cells(4, 0, 3, 2)}},
      {"to the left, then below both",
       {rect_cells(1, 2, 4, 3), rect_cells(-3, 2, 4, 3), rect_cells(-3, -1, 8, 3)}},
      {"around a corner of three", {rect_cells(0, 0, 3, 3), rect_cells(3, 3, 3, 3), rect_cells(0, 3, 3, 3),
                                    rect_cells(3, 0, 3, 3)}},
  };
  for (const Terrain& terrain : {mesh::fixture::cone(), mesh::fixture::ridge(), mesh::fixture::pyramid(),
                                 mesh::fixture::triangle_mesh(), mesh::fixture::triangle_mesh(3)}) {
    for (const Scenario& s : scenarios) {
      SCOPED_TRACE(terrain.name + ", " + s.name);
      Road road(terrain);
      for (const std::set<Cell>& area : s.areas) road.build_area(area);
      const Schedule& schedule = schedule_of(*road.state);
      EXPECT_EQ(schedule.counters().built, s.areas.size());
      EXPECT_EQ(schedule.counters().conflicts, 0u);
      EXPECT_EQ(schedule.counters().failed, 0u);
      std::set<Cell> covered;
      for (const auto& [key, m] : road.store().meshes()) covered.insert(m.cells.begin(), m.cells.end());
      std::set<Cell> asked;
      for (const auto& area : s.areas) asked.insert(area.begin(), area.end());
      EXPECT_EQ(covered, asked);
      EXPECT_GE(road.store().meshes().size(), 2u);
      const std::vector<std::string> faults = store_faults(road.store());
      EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    }
  }
}

// Windows whose groups pass their share are sampled again as smaller ones, down to single cells,
// each piece re-cutting the older ones around it: every cell is covered once and the pieces meet
// as those of whole windows do.
TEST(WorkSeams, PiecesOfNarrowedWindowsMeetTheirNeighbours) {
  for (const Terrain& terrain : {mesh::fixture::triangle_mesh(3), mesh::fixture::cone(), mesh::fixture::rough(8.0)}) {
    SCOPED_TRACE(terrain.name);
    Road road(terrain);
    {
      platform::UniqueLock lock(road.state->schedule_lock());
      set_group_memory_limit(schedule_of(*road.state), 256u << 10);
    }
    const std::set<Cell> area = rect_cells(0, 0, 5, 4);
    road.build_area(area);
    const Schedule& schedule = schedule_of(*road.state);
    EXPECT_GT(schedule.counters().narrowed, 0u);
    EXPECT_EQ(schedule.counters().failed, 0u);
    EXPECT_GT(schedule.counters().built, 2u);
    std::set<Cell> covered;
    for (const auto& [key, m] : road.store().meshes()) {
      for (const Cell& c : m.cells) EXPECT_TRUE(covered.insert(c).second) << "two pieces over one cell";
    }
    EXPECT_EQ(covered, area);
    const std::vector<std::string> faults = store_faults(road.store());
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  }
}

// A stored piece over the cells (the stand-in build below reads no mesh), the newest.
void store_piece(Store& store, const std::set<Cell>& cells, std::uint64_t id) {
  test::store_entry(store, id, mesh::CellMesh{}, cells);
}

// The store, and what happens to it while the stand-in build below runs.
Store* g_store = nullptr;
std::function<void(Store&)> g_during_build;
std::uint64_t g_builds = 0;

// A stand-in for the piece build: the store changes first (the schedule lock is free meanwhile),
// then comes a flat piece over the request's cells, every older piece cut back to the cells it keeps.
platform::Result<mesh::MeshPiece, mesh::Stopped> changing_build(const mesh::BuildRequest& request,
                                                      const mesh::BuildSnapshot& snapshot, const mesh::StopCheck& stop) {
  ++g_builds;
  // The build reads every cell around its frame as the store holds it when the build starts.
  for (const Cell& c : halo_of(request.cells)) {
    const std::optional<std::uint64_t> stored = g_store->cell_map().key_of(c);
    const auto read = snapshot.holder_map.find(c);
    EXPECT_EQ(stored.has_value(), read != snapshot.holder_map.end()) << c.first << "," << c.second;
    if (stored && read != snapshot.holder_map.end()) {
      EXPECT_EQ(*stored, read->second);
    }
  }
  if (g_during_build) g_during_build(*g_store);
  return test_host::cell_piece(request, snapshot, stop);
}

TEST(WorkSeams, ACellTheBuildReadsThatChangesMeanwhileIsAConflict) {
  // The new cell (0, 0) takes in (1, 0) and (2, 0) of piece 1, whose kept cell (3, 0) it borders;
  // piece 2 holds (3, 1) and (4, 1), across the corner at (192, 64); (-1, 0) is free.
  // While the group waits to be built, only its own frame matters: a cell of it that is built or
  // emptied meanwhile costs the sampling; the build reads the neighbours as they are when it
  // starts. While it is built, any change to a cell the build read is a conflict.
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
    bool before_build;  // while the group is sampled, else while it is built
    bool conflict;
  };
  const auto evict = [](Store& store, std::uint64_t id) { store.evict_entry(id); };
  const auto give_up = [](Store& store, std::uint64_t id, Cell cell) {  // as another build's re-cut does
    StoreTestAccess::erase(store_parts(store).cell_map, cell);
    mesh::CellMesh mesh = store.meshes().at(id);
    mesh.cells.erase(cell);
    store_parts(store).meshes.put(id, std::move(mesh));
  };
  const auto recut_under = [](Store& store, std::uint64_t id, std::uint64_t key) {  // a re-cut's new key
    StoreParts parts = store_parts(store);
    mesh::CellMesh mesh = *parts.meshes.take(id);
    mesh.id = key;
    for (const Cell& c : mesh.cells) StoreTestAccess::set(parts.cell_map, c, key);
    parts.meshes.put(key, std::move(mesh));
    parts.next_key = std::max(parts.next_key, key + 1);
    parts.set_stamp(key, ++parts.stamp_counter);
  };
  const Case cases[] = {
      {"nothing changes", [](Store&) {}, false, false},
      {"the group's new cell gets a piece", [](Store& s) { store_piece(s, {{0, 0}}, 9); }, true, true},
      {"the piece the group re-cuts is evicted", [&](Store& s) { evict(s, 1); }, true, true},
      {"the piece the group re-cuts is stored under a new key", [&](Store& s) { recut_under(s, 1, 9); }, true, false},
      {"the piece the group re-cuts is stored under a new key", [&](Store& s) { recut_under(s, 1, 9); }, false, true},
      {"a free cell next to the group gets a piece", [](Store& s) { store_piece(s, {{-1, 0}}, 9); }, true, false},
      {"a free cell next to the group gets a piece", [](Store& s) { store_piece(s, {{-1, 0}}, 9); }, false, true},
      {"a free corner cell gets a piece", [](Store& s) { store_piece(s, {{-1, -1}}, 9); }, false, true},
      {"the piece across the corner is evicted", [&](Store& s) { evict(s, 2); }, true, false},
      {"the piece across the corner is evicted", [&](Store& s) { evict(s, 2); }, false, true},
      {"the piece across the corner gives a cell up", [&](Store& s) { give_up(s, 2, {4, 1}); }, true, false},
      {"the piece across the corner gives a cell up", [&](Store& s) { give_up(s, 2, {4, 1}); }, false, true},
      {"a piece away from the group changes", [&](Store& s) { store_piece(s, {{9, 9}}, 9); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.before_build ? ", before the build" : ", during the build"));
    Road road(mesh::fixture::tilted_plane());
    road.build = &changing_build;
    Store& store = schedule_parts(schedule_of(*road.state)).store;
    g_store = &store;
    g_builds = 0;
    g_during_build = nullptr;
    {
      platform::UniqueLock lock(road.state->schedule_lock());
      store.hold_theatre(text("Plains"));
      store_piece(store, rect_cells(1, 0, 3, 1), 1);
      store_piece(store, {{3, 1}, {4, 1}}, 2);
    }
    const std::uint64_t job = road.file_job({{0, 0}});
    road.sample_one();
    {
      platform::UniqueLock lock(road.state->schedule_lock());
      const SampledGroup& group = schedule_of(*road.state).groups().begin()->second;
      ASSERT_EQ(group.request->cells, (std::set<Cell>{{0, 0}, {1, 0}, {2, 0}}));
      ASSERT_EQ(group.request->ring, (std::set<Cell>{{1, 0}, {2, 0}}));
      if (c.before_build) c.change(store);
    }
    if (!c.before_build) g_during_build = c.change;
    // A conflict seen before the build drops the group, and nothing else is ready.
    const bool dropped_early = c.conflict && c.before_build;
    EXPECT_EQ(builder_step(*road.state, road.build), dropped_early ? BuilderStep::idle : BuilderStep::built);
    const Schedule& schedule = schedule_of(*road.state);
    EXPECT_EQ(schedule.counters().conflicts, c.conflict ? 1u : 0u);
    EXPECT_EQ(schedule.counters().built, c.conflict ? 0u : 1u);
    EXPECT_EQ(g_builds, dropped_early ? 0u : 1u);
    EXPECT_EQ(schedule.jobs().at(job).wanted.empty(), !c.conflict);
  }
  g_during_build = nullptr;
}

}  // namespace
}  // namespace qm::work
