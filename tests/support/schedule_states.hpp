#pragma once
// For tests that set a schedule up by hand: a store entry put in place as the store would have made
// it, and the check that what a test built and ran is a schedule its operations could have made.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "mesh/outline/cell_mesh.hpp"
#include "work/store_testing.hpp"
#include "work/terrain_state.hpp"
#include "work/testing.hpp"

namespace qm::test {

// Stores `mesh` under the key as the store would have: the mesh carries its key and its cells, the
// cells map to the key, the key is below the next key to give and the stamp within the stamp
// counter. Over the cells, with the stamp (none: the newest).
inline void store_entry(work::Store& store, std::uint64_t key, mesh::CellMesh mesh, std::set<work::Cell> cells = {},
                        std::optional<std::uint64_t> stamp = std::nullopt) {
  work::StoreParts parts = store_parts(store);
  mesh.id = key;
  mesh.cells = std::move(cells);
  parts.cell_map.set_all(mesh.cells, key);
  parts.meshes.put(key, std::move(mesh));
  parts.next_key = std::max(parts.next_key, key + 1);
  const std::uint64_t given = stamp ? *stamp : parts.stamp_counter + 1;
  parts.set_stamp(key, given);
  parts.stamp_counter = std::max(parts.stamp_counter, given);
}

// The schedule keeps its invariants (work/schedule.hpp), checked in every build: a fixture that
// breaks them tests a state the product never reaches.
inline void expect_sound_schedule(work::TerrainState& state) {
  platform::UniqueLock hold(state.schedule_lock());
  EXPECT_NO_THROW(work::check_invariants(schedule_of(state)));
}

}  // namespace qm::test
