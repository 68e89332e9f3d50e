#pragma once
// What the status document shows of the terrain work ("store" and "work"): plain values that
// `terrain_facts` copies out of the terrain work state under its locks, for the status writer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/time.hpp"
#include "work/schedule_limits.hpp"

namespace qm::work {

// What the last sampled group or the last built piece took.
struct TurnRecord {
  std::uint64_t cells = 0;
  std::uint64_t points = 0;
  std::uint64_t rounds = 0;
  platform::Nanos took{};
};

struct StoreFacts {
  std::optional<std::string> theatre;
  std::uint64_t pieces = 0;
  std::uint64_t samples = 0;
  std::uint64_t bytes = 0;         // the store's byte estimate
  std::uint64_t pinned = 0;        // the store's pinned bytes as recorded (may exceed `bytes`)
  std::uint64_t reserved = 0;      // sum of every job's reservation
  std::uint64_t owner_squares = 0;
  std::uint64_t pieces_evicted = 0;
  std::uint64_t samples_evicted = 0;
  std::uint64_t squares_forgotten = 0;
  std::uint64_t reservation_cap = kReservationCap;
};

struct SamplerTiming {
  std::uint64_t looks = 0;
  platform::Nanos look{};
  platform::Nanos start{};
  std::uint64_t advances = 0;
  platform::Nanos advance{};
  platform::Nanos answers{};
};

struct WorkFacts {
  std::uint64_t sampling = 0;  // groups in state 0
  std::uint64_t sampled = 0;   // groups in state 1
  bool building = false;
  // "started", "built", "cancelled", "conflicts", "failed", "returned", "heldBack"
  std::array<std::uint64_t, 7> counters{};
  std::uint64_t owed_bytes = 0;
  std::uint64_t builds_stopped = 0;
  std::uint64_t points_asked = 0;
  std::uint64_t zeroed_points = 0;
  platform::Nanos run_ahead_full{};
  SamplerTiming sampler;
  std::optional<TurnRecord> last_sampled;
  std::optional<TurnRecord> last_built;
  std::optional<std::string> error;
};

// The part of them read from the Schedule and its Store: what each hold of the schedule lock
// publishes as it lets go (work/schedule_hold.hpp), for a status that finds the lock held.
struct ScheduleFacts {
  StoreFacts store;
  std::uint64_t sampling = 0;
  std::uint64_t sampled = 0;
  std::array<std::uint64_t, 7> counters{};
  std::uint64_t owed_bytes = 0;
};

struct TerrainFacts {
  StoreFacts store;
  WorkFacts work;
};

}  // namespace qm::work
