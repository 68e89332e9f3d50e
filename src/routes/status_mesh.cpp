/*
 * Writes the "mesh" object of the status document: the epoch, the projection, the terrain slice's
 * costs against its budget, the terrain store and work facts, and the stream registry's open,
 * counted and recently ended streams. Each helper writes its keys with fixed decimals into the
 * shared JsonWriter. mesh_object calls the helpers in a fixed order, so the keys always come out
 * in that order. Durations are turned into seconds or microseconds here from facts that were
 * already copied out under their locks.
 */
#include "routes/status_mesh.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/hashing.hpp"
#include "base/shared_text.hpp"

namespace qm::routes {

namespace {

void seconds(base::JsonWriter& w, const char* name, platform::Nanos d, std::uint16_t decimals) {
  w.key(name).number(base::to_seconds(d), decimals);
}

double seconds_between(platform::Instant from, platform::Instant to) { return base::to_seconds(saturating_sub(to, from)); }

// Whole microseconds, as the slice's integer figures are written.
std::uint64_t whole_micros(platform::Nanos d) {
  // duration_cast truncates toward zero, so 1999 ns becomes 1 microsecond.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The turn as {"cells":…,"points":…,"rounds":…,"seconds":…} (points and rounds only for a sampled
// group), or null.
void turn_member(base::JsonWriter& w, const char* name, const std::optional<work::TurnRecord>& turn, bool sampled) {
  w.key(name);
  if (!turn) {
    w.null();
    return;
  }
  w.begin_object().key("cells").integer(turn->cells);
  // Points and rounds are written only for a sampled turn, so lastBuilt carries just cells and
  // seconds.
  if (sampled) w.key("points").integer(turn->points).key("rounds").integer(turn->rounds);
  w.key("seconds").number(base::to_seconds(turn->took), 3).end_object();
}

void store_object(base::JsonWriter& w, const work::StoreFacts& store) {
  // Pinned bytes are capped at the total so that bytes minus pinned cannot wrap: bytes 100 and
  // pinned 150 give pinnedBytes 100 and evictableBytes 0.
  const std::uint64_t pinned = std::min(store.bytes, store.pinned);
  w.begin_object();
  w.key("theatre").opt_text(base::opt_view(store.theatre));
  w.key("pieces").integer(store.pieces);
  w.key("samples").integer(store.samples);
  w.key("bytes").integer(store.bytes);
  w.key("evictableBytes").integer(store.bytes - pinned);
  w.key("pinnedBytes").integer(pinned);
  w.key("reservedBytes").integer(store.reserved);
  w.key("ownerSquares").integer(store.owner_squares);
  w.key("piecesEvicted").integer(store.pieces_evicted);
  w.key("samplesEvicted").integer(store.samples_evicted);
  w.key("squaresForgotten").integer(store.squares_forgotten);
  // pinsOver compares the capped pinned count with the reservation cap.
  w.key("pinsOver").boolean(pinned > store.reservation_cap);
  w.end_object();
}

void work_object(base::JsonWriter& w, const work::WorkFacts& work) {
  w.begin_object();
  w.key("sampling").integer(work.sampling);
  w.key("sampled").integer(work.sampled);
  w.key("building").boolean(work.building);
  // Names are matched to work.counters by index, and there are seven of them, so every counter
  // index must stay below seven.
  static constexpr const char* counter_names[7] = {"started", "built",    "cancelled", "conflicts",
                                                   "failed",  "returned", "heldBack"};
  for (std::size_t i = 0; i < work.counters.size(); ++i) w.key(counter_names[i]).integer(work.counters[i]);
  w.key("owedBytes").integer(work.owed_bytes);
  w.key("buildsStopped").integer(work.builds_stopped);
  w.key("pointsAsked").integer(work.points_asked);
  w.key("zeroedPoints").integer(work.zeroed_points);
  seconds(w, "runAheadFullSeconds", work.run_ahead_full, 1);

  w.key("sampler").begin_object();
  w.key("looks").integer(work.sampler.looks);
  seconds(w, "lookSeconds", work.sampler.look, 3);
  seconds(w, "startSeconds", work.sampler.start, 3);
  w.key("advances").integer(work.sampler.advances);
  seconds(w, "advanceSeconds", work.sampler.advance, 3);
  seconds(w, "answersSeconds", work.sampler.answers, 3);
  w.end_object();

  turn_member(w, "lastSampled", work.last_sampled, true);
  turn_member(w, "lastBuilt", work.last_built, false);
  w.key("error").opt_text(base::opt_view(work.error));
  w.end_object();
}

// The members an open and an ended stream share: the page's tag and whether it came from the LAN.
void stream_members(base::JsonWriter& w, std::string_view page_tag, bool lan) {
  w.key("page").text(page_tag);
  w.key("lan").boolean(lan);
}

}  // namespace

void projection_value(base::JsonWriter& w, const geo::Projection& projection) {
  w.begin_object();
  w.key("kind").text(projection.label());
  // Only kind_tm writes its central meridian, scale and offsets; kind_tm and kind_blocks add
  // worstMetres, and any other kind writes only its label.
  if (projection.kind == geo::Projection::kind_tm) {
    w.key("centralMeridian").number(projection.central_meridian, 9);
    w.key("scale").number(projection.scale, 9);
    w.key("xOffset").number(projection.x_offset, 4);
    w.key("zOffset").number(projection.z_offset, 4);
  }
  if (projection.kind == geo::Projection::kind_tm || projection.kind == geo::Projection::kind_blocks)
    w.key("worstMetres").number(projection.worst, 6);
  w.end_object();
}

void slice_member(base::JsonWriter& w, const host::TerrainCostStats& terrain, platform::Nanos budget, platform::Instant now) {
  // The recent maximum is measured over the time since the clock origin, as the export and hook
  // costs are.
  const platform::Nanos max_recent = terrain.cost.max_recent(base::since_origin(now));
  w.key("slice").begin_object();
  // The budget and p99 are written as whole microseconds, while the mean and the recent maximum
  // keep one decimal.
  w.key("micros").integer(whole_micros(budget));
  w.key("frames").integer(terrain.cost.count.load(std::memory_order_relaxed));
  w.key("meanMicros").number(terrain.cost.mean_micros(), 1);
  const std::optional<platform::Nanos> p99 = terrain.p99();
  // p99 is null when terrain.p99() has no value.
  w.key("p99Micros").opt_uint(p99 ? std::optional<std::uint64_t>(whole_micros(*p99)) : std::nullopt);
  w.key("maxRecentMicros").number(base::to_micros(max_recent), 1);
  w.key("coldFrames").integer(terrain.cold_frames.load(std::memory_order_relaxed));
  w.key("coldPoints").integer(terrain.cold_points.load(std::memory_order_relaxed));
  w.key("samplingFrames").integer(terrain.sampling_frames.load(std::memory_order_relaxed));
  w.key("dryFrames").integer(terrain.dry_frames.load(std::memory_order_relaxed));
  w.end_object();
}

void terrain_members(base::JsonWriter& w, const std::optional<work::TerrainFacts>& terrain) {
  // Without terrain facts, which is the case before the terrain work state exists, both store and
  // work are written as null, but their keys still appear.
  w.key("store");
  if (terrain) {
    store_object(w, terrain->store);
  } else {
    w.null();
  }
  w.key("work");
  if (terrain) {
    work_object(w, terrain->work);
  } else {
    w.null();
  }
}

void streams_member(base::JsonWriter& w, const streams::RegistryFacts& streams, platform::Instant now) {
  w.key("streams").begin_object();
  w.key("open").begin_array();
  for (const streams::OpenStreamFacts& s : streams.open) {
    w.begin_object();
    stream_members(w, s.page_tag, s.lan);
    // An open stream's seconds run from its opening to `now`, while an ended one's run from
    // opening to ending, with endedSecondsAgo measured from ending to `now`.
    w.key("seconds").number(seconds_between(s.opened, now), 1);
    w.key("beats").integer(s.beats);
    w.key("bytes").integer(s.bytes);
    w.key("state").text(s.state);
    // The squares object is closed on the next line together with the stream's own object.
    w.key("squares").begin_object().key("done").integer(s.squares_done).key("total").integer(s.squares_total);
    w.end_object().end_object();
  }
  w.end_array();
  w.key("opened").integer(streams.opened);
  w.key("ends").begin_object();
  // Every reason in kEndReasons gets a key, with streams.ends read at the same index, so a reason
  // with no ends still appears.
  for (std::size_t i = 0; i < streams::kEndReasons.size(); ++i) w.key(streams::end_reason_text(streams::kEndReasons[i])).integer(streams.ends[i]);
  w.end_object();
  w.key("recent").begin_array();
  for (const streams::EndedStream& s : streams.recent) {
    w.begin_object();
    stream_members(w, s.page_tag, s.lan);
    w.key("reason").text(end_reason_text(s.reason));
    w.key("seconds").number(seconds_between(s.opened, s.ended), 1);
    w.key("endedSecondsAgo").number(seconds_between(s.ended, now), 1);
    w.key("beats").integer(s.beats);
    w.key("bytes").integer(s.bytes);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void mesh_object(base::JsonWriter& w, const MeshFacts& mesh, platform::Instant now) {
  w.begin_object();
  w.key("epoch").text(base::epoch_hex());
  w.key("projection");
  projection_value(w, mesh.projection);
  slice_member(w, *mesh.terrain_cost, mesh.budget, now);
  terrain_members(w, mesh.terrain);
  streams_member(w, mesh.streams, now);
  w.end_object();
}

}  // namespace qm::routes
