/*
 * Builds the aircraft and neutrals documents in three pieces: the head up to the list's key, the
 * list's JSON array, and the suffix after it. The array is built from the snapshot's list and kept
 * in a `ListCache` keyed by the snapshot's sequence number. Every request for the same snapshot
 * gets the same shared array. `cached_list_body` looks the array up, then takes the build lock and
 * looks again, so concurrent requests build each snapshot's array once.
 */
#include "routes/unit_documents.hpp"

#include <string_view>
#include <utility>

#include "routes/document_head.hpp"
#include "base/json.hpp"
#include "platform/mutex.hpp"

namespace qm::routes {

namespace {

// Only sizes the array's initial reservation: n entries reserve 280·n + 64 bytes.
constexpr std::size_t kBytesPerEntry = 280;

// 1 is red, 2 is blue, and every other value is neutral.
std::string_view coalition_name(std::uint8_t coalition) {
  switch (coalition) {
    case 1: return "red";
    case 2: return "blue";
    default: return "neutral";
  }
}

// Decided by the first two levels: (1, 1) is a plane, (1, 2) a helicopter, anything else "other".
std::string_view aircraft_kind(const host::UnitRecord& unit) {
  if (unit.levels[0] == 1 && unit.levels[1] == 1) return "plane";
  if (unit.levels[0] == 1 && unit.levels[1] == 2) return "helicopter";
  return "other";
}

// The members every unit entry opens with, and those of its position.
void unit_head(base::JsonWriter& w, const host::UnitRecord& unit) {
  w.key("id").integer(unit.id);
  w.key("t").number(unit.t, 3);
}

void unit_position(base::JsonWriter& w, const host::UnitRecord& unit) {
  w.key("lat").number(unit.lat, 6);
  w.key("lon").number(unit.lon, 6);
  w.key("alt").number(unit.alt, 1);
}

bool on_own_server(const host::Snapshot& snapshot) { return snapshot.mission && snapshot.mission->on_own_server; }

UnitDocument unit_document(const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now,
                           ListCache& cache, bool aircraft) {
  const bool own = on_own_server(snapshot);
  UnitDocument document;
  std::string& out = document.prefix;
  out.reserve(256);
  base::JsonWriter w(out);
  mission_json(w, stats, snapshot, now);
  if (aircraft) {
    // "self" is null outside a mission on the own server.
    w.key("self").opt_uint(own ? snapshot.self_id : std::nullopt);
    w.key("aircraft");
  } else {
    w.key("neutrals");
  }
  // The offset where the list's value begins in `out`; everything written from here on becomes the
  // suffix.
  const std::size_t array_at = out.size();
  if (own) {
    document.array = aircraft ? cached_list_body(cache, snapshot.sequence, snapshot.aircraft, aircraft_entry_json)
                              : cached_list_body(cache, snapshot.sequence, snapshot.neutrals, neutral_entry_json);
    // The array is not written into `out`; the document carries it apart, between prefix and
    // suffix.
    w.value_sent_apart();
  } else {
    // Outside the own server's mission the array is null and "[]" is written here, so it begins
    // the suffix.
    w.begin_array().end_array();
  }
  w.end_object();
  // What follows the list goes after the shared array.
  document.suffix.assign(out, array_at);
  out.resize(array_at);
  return document;
}

}  // namespace

SharedArray ListCache::lookup(std::uint64_t sequence) const {
  platform::MutexLock guard(lock_);
  // Null both before any store and for an array built from another sequence.
  return array_ && sequence_ == sequence ? array_ : nullptr;
}

void ListCache::store(std::uint64_t sequence, SharedArray array) {
  SharedArray previous;
  {
    platform::MutexLock guard(lock_);
    sequence_ = sequence;
    // The previous array is swapped into a local, so its release happens after the guard's scope
    // ends.
    previous = std::exchange(array_, std::move(array));
  }
  // The replaced array is released outside the lock.
}

SharedArray cached_list_body(ListCache& cache, std::uint64_t sequence, const std::vector<host::UnitRecord>& list,
                             EntryWriter writer) {
  // A first lookup without the build lock, so requests for an already-built snapshot never wait on
  // a build.
  if (SharedArray hit = cache.lookup(sequence)) return hit;
  platform::MutexLock build(cache.build_lock());
  // Another thread may have built it while this one waited for the build lock.
  if (SharedArray hit = cache.lookup(sequence)) return hit;
  std::string text;
  text.reserve(kBytesPerEntry * list.size() + 64);
  base::JsonWriter w(text);
  w.begin_array();
  for (const host::UnitRecord& unit : list) writer(w, unit);
  w.end_array();
  // Stored and returned as one shared immutable text; requests hold it by reference count.
  SharedArray built = std::make_shared<const std::string>(std::move(text));
  cache.store(sequence, built);
  return built;
}

void aircraft_entry_json(base::JsonWriter& w, const host::UnitRecord& unit) {
  w.begin_object();
  unit_head(w, unit);
  w.key("coalition").text(coalition_name(unit.coalition));
  w.key("human").boolean(unit.human);
  w.key("kind").text(aircraft_kind(unit));
  w.key("type").text(host::text_view(unit.type));
  w.key("name").text(host::text_view(unit.name));
  w.key("group").text(host::text_view(unit.group));
  unit_position(w, unit);
  w.key("ground").number(unit.ground, 1);
  w.key("heading").number(unit.heading, 1);
  w.end_object();
}

void neutral_entry_json(base::JsonWriter& w, const host::UnitRecord& unit) {
  w.begin_object();
  unit_head(w, unit);
  w.key("type").text(host::text_view(unit.type));
  w.key("group").text(host::text_view(unit.group));
  w.key("levels").begin_array();
  for (const auto level : unit.levels) w.integer(level);
  w.end_array();
  w.key("invisible").boolean(unit.invisible);
  unit_position(w, unit);
  w.end_object();
}

UnitDocument aircraft_route(const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now,
                            ListCache& cache) {
  return unit_document(stats, snapshot, now, cache, true);
}

UnitDocument neutrals_route(const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now,
                            ListCache& cache) {
  return unit_document(stats, snapshot, now, cache, false);
}

}  // namespace qm::routes
