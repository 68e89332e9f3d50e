#pragma once
// For tests only: the store's parts as plain references, so that a test can build a state that no
// sequence of the store's operations reaches in a few lines (an entry without a stamp, a cell
// mapped to a key nothing stores), and the store's counters and one-cell changes of its cell map.
// Production code never includes this header.
//
// The parts change past the store's indexes: when the StoreParts goes (for `store_parts(s).x = y;`
// at the end of the statement), the store makes its stamp order anew from the entries' stamps and
// its index of forgettable owner squares anew from the owner table and the cell map, and forgets
// which cells held its samples at the last sweep, so that every
// store operation after it runs the module's own path on indexes in step with the tables. So no
// store operation may run while a StoreParts lives. The pin records change only through
// Store::pin and Store::unpin, which count their changes.
#include <cstdint>
#include <optional>

#include "base/fault.hpp"
#include "work/store.hpp"

namespace qm::work {

struct StoreParts {
  Store& store;
  base::SharedText& theatre;
  SampleTable& samples;
  CellMap& cell_map;
  MeshTable& meshes;
  std::uint64_t& next_key;
  std::uint64_t& stamp_counter;
  OwnerTable& owners;
  std::uint64_t& last_estimate;
  std::uint64_t& pinned_bytes;
  std::uint64_t& pieces_evicted;
  std::uint64_t& samples_evicted;
  std::uint64_t& squares_forgotten;
  std::uint64_t& sweeps;
  std::uint64_t& sample_walks;

  ~StoreParts() {
    store.order_anew();
    store.forgettable_ = store.forgettable_squares();
    // The samples may have changed past the table: the next sweep looks at every square.
    store.samples_held_by_.reset();
  }

  // Gives the entry under the key the stamp (0 for none); the fault "no entry found for key" when
  // there is no such entry.
  void set_stamp(std::uint64_t key, std::uint64_t stamp) const {
    MeshTable::Entry* entry = meshes.find(key);
    if (!entry) base::fault("no entry found for key");
    entry->second.stamp = stamp;
  }
};

inline StoreParts store_parts(Store& store) {
  return StoreParts{store,
                    store.theatre_,
                    store.samples_,
                    store.cell_map_,
                    store.meshes_,
                    store.next_key_,
                    store.stamp_counter_,
                    store.owners_,
                    store.last_estimate_,
                    store.pinned_bytes_,
                    store.pieces_evicted_,
                    store.samples_evicted_,
                    store.squares_forgotten_,
                    store.sweeps_,
                    store.sample_walks_};
}

struct StoreTestAccess {
  // The counters of a store a test only reads.
  static std::uint64_t next_key(const Store& store) { return store.next_key_; }
  static std::uint64_t stamp_counter(const Store& store) { return store.stamp_counter_; }
  static std::uint64_t last_estimate(const Store& store) { return store.last_estimate_; }
  static std::uint64_t sweeps(const Store& store) { return store.sweeps_; }
  static std::uint64_t sample_walks(const Store& store) { return store.sample_walks_; }

  // The key of the entry that covers the cell; the fault "no entry found for key" when none does.
  static std::uint64_t at(const CellMap& map, Cell cell) {
    const std::optional<std::uint64_t> key = map.key_of(cell);
    if (!key) base::fault("no entry found for key");
    return *key;
  }
  // Maps one cell to the key; unmaps one cell, whichever key covers it.
  static void set(CellMap& map, Cell cell, std::uint64_t key) { map.set_all({cell}, key); }
  static void erase(CellMap& map, Cell cell) {
    if (const std::optional<std::uint64_t> key = map.key_of(cell)) map.erase_where({cell}, *key);
  }
};

}  // namespace qm::work
