#pragma once
// For tests: the Schedule behind the terrain state's lock, the records the sampler thread keeps and
// its holds, and how many cells a mask holds. Included by tests only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "work/terrain_state.hpp"
#include "work/sampler_run.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

struct WorkTestAccess {
  static const std::vector<work::InFlightGroup>& in_flight(const work::Sampler& sampler) {
    return sampler.in_flight_;
  }
  static Schedule& schedule(TerrainState& state) QM_REQUIRES(state.schedule_lock()) { return state.schedule_; }
  // The points the sampler puts or looks up under one hold, and what it runs between two holds
  // (with the lock let go) and is told which step it is in.
  static void set_points_per_hold(work::Sampler& sampler, std::size_t points) { sampler.points_per_hold_ = points; }
  using Between = work::Sampler::Between;
  static void set_between_holds(work::Sampler& sampler, std::function<void(Between)> hook) {
    sampler.between_holds_ = std::move(hook);
  }
  // Looks the points up as the sampler does before it asks for them; how many were missing.
  static std::size_t look_up(work::Sampler& sampler, const std::vector<TerrainPoint>& points) {
    InFlightGroup record;
    auto found = sampler.look_up(record, points);
    return found ? found->missing.size() : 0;
  }
  // Takes a batch of answers in as the sampler does when the host answered them all: point i gets
  // height `height(i)`.
  static void take_in(work::Sampler& sampler, const std::vector<TerrainPoint>& points,
                      const std::function<double(std::size_t)>& height) {
    InFlightGroup record;
    record.batch = HeightBatch{points, nullptr};
    host::AnswerTable::View view;
    view.slots.resize(points.size());
    view.seen.assign(points.size(), 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
      view.slots[i].answered = true;
      view.slots[i].a = height(i);
    }
    sampler.take_answers_in(record, view);
  }
  static std::uint64_t cell_count(const SquareMask& mask) {
    std::uint64_t n = 0;
    for (const auto& [square, bits] : mask.squares()) n += bits.count();
    return n;
  }
};

// The Schedule of a terrain state, for a test that holds its lock.
inline Schedule& schedule_of(TerrainState& state) QM_REQUIRES(state.schedule_lock()) {
  return WorkTestAccess::schedule(state);
}

}  // namespace qm::work
