#pragma once
// GET /v1/aircraft and GET /v1/neutrals: the units of the latest published snapshot. Pages poll
// these routes several times a second while the snapshot changes once per host frame, so the JSON
// array of each list is built once per snapshot and shared by reference count between requests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "host/host_state.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"

namespace qm::routes {

// The JSON array of one unit list, built from the snapshot of a given sequence number.
using SharedArray = std::shared_ptr<const std::string>;

// Writes one element of a list.
using EntryWriter = void (*)(base::JsonWriter& w, const host::UnitRecord& unit);

// One list's array cache: the cache lock guards the stored (sequence, array) pair and is held only
// to compare, clone or store; the build lock lets one thread build while the others wait for it.
// The process has one for each list, in its context; tests make their own.
class ListCache {
 public:
  ListCache() = default;
  ListCache(const ListCache&) = delete;
  ListCache& operator=(const ListCache&) = delete;

  // The stored array when it was built from this sequence number, else null.
  SharedArray lookup(std::uint64_t sequence) const;
  void store(std::uint64_t sequence, SharedArray array);
  platform::Mutex& build_lock() QM_RETURN_CAPABILITY(build_lock_) { return build_lock_; }

 private:
  mutable platform::Mutex lock_;
  std::uint64_t sequence_ QM_GUARDED_BY(lock_) = 0;
  SharedArray array_ QM_GUARDED_BY(lock_);
  platform::Mutex build_lock_;
};

// The array of `list` for the snapshot numbered `sequence`: the cached one when it was built from
// that snapshot, else built once and stored.
SharedArray cached_list_body(ListCache& cache, std::uint64_t sequence, const std::vector<host::UnitRecord>& list,
                             EntryWriter writer);

// {"id":..,"t":..,"coalition":..,"human":..,"kind":..,"type":..,"name":..,"group":..,"lat":..,
// "lon":..,"alt":..,"ground":..,"heading":..}
void aircraft_entry_json(base::JsonWriter& w, const host::UnitRecord& unit);
// {"id":..,"t":..,"type":..,"group":..,"levels":[..],"invisible":..,"lat":..,"lon":..,"alt":..}
void neutral_entry_json(base::JsonWriter& w, const host::UnitRecord& unit);

// A unit document: `prefix` (the head up to the list's key), the list's shared array, and `suffix`
// (what follows the array: the closing brace). The array is not copied into the document: answers
// send it by reference.
struct UnitDocument {
  std::string prefix;
  SharedArray array;   // null when the list is empty outside a mission: "[]" begins the suffix then
  std::string suffix;
};

// The documents: the head, then "self" and "aircraft" (or "neutrals"), closed. Outside a mission on
// the own server the lists are empty and "self" is null. The head is written for the instant `now`.
// The list's array comes from its cache.
UnitDocument aircraft_route(const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now,
                            ListCache& cache);
UnitDocument neutrals_route(const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now,
                            ListCache& cache);

}  // namespace qm::routes
