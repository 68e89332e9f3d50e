#pragma once
// The host's side of the height queues: the per-thread batch that `terrain_take` hands to the host,
// `terrain_point` reads, `terrain_answer` fills, and `frame_end` delivers into the askers' tables.
// The logic takes its inputs (theatre, clock, budget, sampler flag) explicitly so it can be tested
// with a fake clock; the Lua functions feed it from the thread's state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/height_queue.hpp"
#include "platform/time.hpp"

namespace qm::host {

// The host's answer to one question; each value present only when finite.
struct HostAnswer {
  std::optional<double> a;
  std::optional<double> b;
};

struct ExchangeEntry {
  HeightJob job;
  std::optional<HostAnswer> answer;  // none until terrain_answer
};

struct DeliveryRecord {
  std::shared_ptr<AnswerTable> table;
  std::uint64_t index = 0;
  HostAnswer answer;
  bool seen = false;  // true only for a question that was handed to the host
};

struct TerrainExchange {
  std::vector<ExchangeEntry> batch;             // the last batch handed to the host (at most 5)
  std::vector<DeliveryRecord> deliveries;       // closed questions waiting for frame_end
  platform::Nanos page_time{};                            // host time on batches of the page and conversion queues, this frame
  std::optional<platform::Instant> frame_start;           // first terrain_take of this frame
  std::optional<platform::Instant> last_hand_out;         // end of the last terrain_take of this frame
  QueueKind last_kind = QueueKind::page;  // the sampler's after a call that stopped or found nothing
  std::uint64_t last_count = 0;                 // points in the last batch
  std::uint64_t frame_points = 0;               // points handed out this frame
  bool done = false;                            // taking has stopped for this frame
  bool dry = false;                             // nothing to take while the sampler was asking
};

inline constexpr std::uint64_t kBatchLimit = 5;
// The largest number that `terrain_point` and `terrain_answer` read as an index at all. A batch holds
// at most `kBatchLimit` questions, so any index past that names nothing anyway; the bound, far above
// any batch, is checked before the number is turned into an integer, which is defined only for a
// number that fits one.
inline constexpr double kIndexArgumentLimit = 1000.0;
static_assert(kIndexArgumentLimit >= kBatchLimit, "every batch entry has an index the host may name");
inline constexpr platform::Nanos kColdBatch = 5ms;  // a batch slower than this ends the frame

// The terrain budget: the time that the `terrain_take` calls of one frame may spend, unless `start`
// was given another.
inline constexpr platform::Nanos kDefaultTerrainBudget = 300us;

// The budget setting that `start` takes, in microseconds: a finite number rounded (halves away from
// zero) and clamped to 50..2000 us; `kDefaultTerrainBudget` for anything else.
platform::Nanos terrain_budget_setting(std::optional<double> argument);

// What terrain_take reads from the world.
struct TakeInputs {
  const std::string* theatre = nullptr;  // the current theatre when a mission runs on the own server
  platform::Instant now{};
  platform::Nanos budget = kDefaultTerrainBudget;
  bool sampler_asking = false;
};

struct TakeResult {
  std::uint64_t count = 0;        // points in the new batch
  bool cold = false;              // this call found the last batch cold
  std::uint64_t cold_points = 0;  // that batch's size
};

TakeResult exchange_take(TerrainExchange& exchange, const TakeInputs& in, HeightQueues& queues);

// A valid index names batch entry i (1-based): a whole number from 1 to `kIndexArgumentLimit`, at
// most the batch size.
std::optional<std::size_t> exchange_index(const TerrainExchange& exchange, std::optional<double> i);

// Stores the host's answer for batch entry `entry` (0-based), keeping only finite values; a later
// answer of the same entry replaces an earlier one.
void exchange_answer(TerrainExchange& exchange, std::size_t entry, std::optional<double> a,
                     std::optional<double> b);

// What frame_end measured for the frame that ends.
struct FrameEndResult {
  std::optional<platform::Nanos> cost;             // last hand-out minus frame start, when points were taken
  bool sampling = false;                 // the sampler was asking
  bool dry = false;                      // ... and a take of this frame found nothing
  std::uint64_t delivered = 0;           // deliveries handed to their tables (stored or dropped)
  std::uint64_t deferred = 0;            // deliveries kept for the next frame_end (table busy)
};

// The frame's end: measures, resets the per-frame fields, closes the batch and hands every delivery
// to its table, keeping those whose table is busy for the next frame_end.
FrameEndResult exchange_frame_end(TerrainExchange& exchange, bool sampler_asking);

}  // namespace qm::host
