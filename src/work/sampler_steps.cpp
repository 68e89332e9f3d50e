/*
 * Turns the host's answers into kept samples, reports the points a group waits for, estimates a
 * group's peak memory, and steps one group through its sampling run and then its refine pass.
 * advance_group wraps advance_unguarded. advance_unguarded feeds the answer map to model_step
 * while the run is unfinished, calls start_refine once the run finishes, and then calls
 * refine_iteration until the work is done, which is the end state that group_complete checks.
 * zero_point_height places zero-marked points during refine. The two memory estimates only read
 * the run and the work.
 */
#include "work/sampler_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "base/span.hpp"
#include "mesh/refine/group_bytes.hpp"
#include "mesh/sampling/model.hpp"
#include "mesh/triangulation/triangulation.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

// The widening by one cell is done on the square mask, and the result is turned back into a cell
// set.
std::set<Cell> halo_of(const std::set<Cell>& cells) { return widen(SquareMask::of(cells), 1).cells(); }

std::vector<std::pair<TerrainPoint, SampleAnswer>> take_answers(const std::vector<TerrainPoint>& points,
                                                                const host::AnswerTable::View& view,
                                                                MissCounts& misses, std::uint64_t& zeroed) {
  std::vector<std::pair<TerrainPoint, SampleAnswer>> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The view may hold fewer slots or seen flags than there are points. A point past either end
    // counts as unanswered and unseen, so it is skipped without a miss.
    const host::AnswerSlot* slot = i < view.slots.size() ? &view.slots[i] : nullptr;
    const std::uint8_t seen = i < view.seen.size() ? view.seen[i] : 0;
    if (slot != nullptr && slot->a.has_value()) {
      const double value = *slot->a;
      // A non-finite answer is dropped, and the continue also keeps it from counting as a miss.
      if (std::isfinite(value)) out.emplace_back(points[i], SampleAnswer{value == 0.0 ? 1u : 0u, value});
      continue;
    }
    // Only points the host marked as seen count a miss. Unseen points stay pending and are never
    // zeroed here.
    if (seen == 0) continue;
    std::uint8_t& count = misses[points[i]];
    // The count stops at 255, so it cannot wrap back to kMissesToZero. The zero sample comes only
    // at the exact third miss: counts 1 and 2 add nothing, 3 adds {1, 0.0}, and 4 and later add
    // nothing again.
    if (count < 255) ++count;
    if (count == kMissesToZero) {
      out.emplace_back(points[i], SampleAnswer{1, 0.0});
      ++zeroed;
    }
  }
  return out;
}

// The zero mark wins over any height, even a NaN. Without it, a non-finite height gives no entry
// and a finite 0.0 gets the mark, as in take_answers.
std::optional<SampleAnswer> answer_of_sample(std::uint64_t zero, double height) {
  if (zero != 0) return SampleAnswer{1, 0.0};
  if (!std::isfinite(height)) return std::nullopt;
  return SampleAnswer{height == 0.0 ? 1u : 0u, height};
}

const std::vector<TerrainPoint>* wanted_points(const std::optional<mesh::SamplingRun>& run,
                                               const std::optional<mesh::FaceWork>& work) {
  // An unfinished run's pending points come first even when refine work also exists. The pointer
  // refers into run or work.
  if (run && !run->finished) return &run->lattice.pending;
  if (work) return &work->wanted;
  return nullptr;
}

namespace {

// The samples of a lattice that its latest level's patches explain: the points that its refine
// point set will start with on a face.
std::uint64_t on_patches(const mesh::Lattice& l) {
  // Without levels nothing counts as on a patch. The callers then treat every sample as faced, or
  // every sample as refining.
  if (l.levels.empty()) return 0;
  const std::vector<std::uint32_t>& matched = l.levels.back().matched;
  return static_cast<std::uint64_t>(std::count_if(matched.begin(), matched.end(),
                                                  [](std::uint32_t m) { return m != mesh::kNoPatch; }));
}

// The refine point set of `points` points, `faced` of them on a face.
std::uint64_t point_set_bytes(std::uint64_t points, std::uint64_t faced) {
  // The sums saturate, so huge counts cap at the uint64 maximum instead of wrapping.
  return base::saturating_add(base::saturating_mul(points, kPointSetBytes), base::saturating_mul(faced, kPointSetFaceBytes));
}

}  // namespace

std::uint64_t group_memory_estimate(const std::optional<mesh::SamplingRun>& run,
                                    const std::optional<mesh::FaceWork>& work) {
  using U = std::uint64_t;
  auto add = [](U a, U b) { return base::saturating_add(a, b); };
  auto per = [](U count, U bytes) { return base::saturating_mul(count, bytes); };
  const U run_bytes = run ? mesh::heap_bytes(*run) : 0;
  const U work_bytes = work ? mesh::heap_bytes(*work) : 0;
  // `most` is the running maximum over every phase ahead, starting from what the run and the work
  // hold now.
  U most = add(run_bytes, work_bytes);
  // The piece build (and the refine iterations before it) over `points`, on top of `held`.
  auto ahead_of_points = [&](U held, U points, U cuts, bool iterating) {
    // Each phase adds its transient bytes to `held` and raises `most` only when the total is
    // larger. The iteration term counts only while another iteration can still come.
    if (iterating) most = std::max(most, add(held, add(per(points, kIterationBytes), kIterationFixedBytes)));
    most = std::max(most, add(held, add(add(per(points, kPieceBuildBytes), per(cuts, kPieceBuildCutBytes)),
                                       kPieceBuildFixedBytes)));
  };
  if (run && !run->finished) {
    const mesh::Lattice& l = run->lattice;
    // Pending points count as samples already, since the next step answers them.
    const U samples = add(l.samples.size(), l.pending.size());
    // The grid at the lattice's current step and the grids at every level's step are all counted
    // at once.
    U grids = mesh::node_grid_bytes(l, l.step);
    for (const mesh::Level& level : l.levels) grids = add(grids, mesh::node_grid_bytes(l, level.step));
    most = std::max(most, add(add(run_bytes, grids), add(per(samples, kSampleStepBytes), kSampleStepFixedBytes)));
    most = std::max(most, add(run_bytes, add(per(samples, kRefineStartBytes), kRefineStartFixedBytes)));
    // The samples still to come are taken to lie on patches as often as those of the latest level.
    const U level = l.levels.empty() ? 0 : l.levels.back().keys.size();
    const U on = on_patches(l);
    // Example: 200 samples, 50 pending, and a latest level of 100 keys with 40 matched gives faced
    // = 40 + 50 × 0.4 = 60. With no level, every sample is taken as faced.
    const U faced = level == 0 ? samples : add(on, static_cast<U>(static_cast<double>(l.pending.size()) *
                                                                  (static_cast<double>(on) / static_cast<double>(level))));
    ahead_of_points(point_set_bytes(samples, faced), samples, faced, true);
  } else if (run && !work) {
    const U samples = run->lattice.samples.size();
    most = std::max(most, add(run_bytes, add(per(samples, kRefineStartBytes), kRefineStartFixedBytes)));
    const U faced = on_patches(run->lattice);
    ahead_of_points(point_set_bytes(samples, faced), samples, faced, true);
  }
  if (work) {
    // The latest face build goes before the next one is made and when the group is filed.
    const U last = work->last_faces ? mesh::heap_bytes(*work->last_faces) : 0;
    // The last face build's bytes come out of the work's bytes, and the wanted points are added as
    // a point set with every point on a face.
    const U held = add(run_bytes, add(work_bytes - last, point_set_bytes(work->wanted.size(), work->wanted.size())));
    // The points counted are those held plus those wanted. The iteration counts only while the
    // work is not done.
    ahead_of_points(held, add(work->points.xs.size(), work->wanted.size()), work->cut_triangles, !work->done);
  }
  return most;
}

std::uint64_t projected_memory_estimate(const std::optional<mesh::SamplingRun>& run, std::uint64_t estimate) {
  if (!run || run->finished) return estimate;
  const mesh::Lattice& l = run->lattice;
  const double samples = static_cast<double>(l.samples.size() + l.pending.size());
  if (samples == 0.0) return estimate;
  const double level = l.levels.empty() ? 0.0 : static_cast<double>(l.levels.back().keys.size());
  // Without a level, every sample is taken to refine.
  const double refining = level == 0.0 ? 1.0 : 1.0 - static_cast<double>(on_patches(l)) / level;
  constexpr double kCellSamples = 33.0 * 33.0;  // a cell's lattice at 2.0
  const double full = static_cast<double>(run->cover.cells.size()) * kCellSamples;
  // Example: an estimate of 1,000,000 bytes, 1,000 samples, a latest level of 100 keys with 25 on
  // patches, and a 4-cell cover give refining 0.75, full 4,356, and a factor of 0.75 × 4,356 /
  // 1,000 ≈ 3.27, so about 3,267,000. The max with 1.0 keeps the result at least the estimate.
  const double projected = static_cast<double>(estimate) * std::max(1.0, refining * full / samples);
  // Values near the uint64 maximum (about 1.84e19) are not cast from double; they give the maximum
  // instead.
  return projected >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                             : std::max(estimate, static_cast<std::uint64_t>(projected));
}

std::optional<double> zero_point_height(const mesh::FaceWork& work, double lx, double ly) {
  // Without a last face build, every zero-marked point is kept at 0.0.
  if (!work.last_faces) return 0.0;
  const mesh::Location at = work.last_faces->triangulation.locate(lx, ly);
  const std::vector<double>& hs = work.points.hs;
  auto low = [&](std::uint64_t p) {
    // Each height index the location names is checked against the heights before it is read.
    base::check_index(p < hs.size());
    return hs[p] <= 10.0;
  };
  switch (at.kind) {
    case mesh::LocationKind::outside:
      return 0.0;
    case mesh::LocationKind::vertex:
      if (low(at.points[0])) return 0.0;
      return std::nullopt;
    case mesh::LocationKind::edge:
      if (low(at.points[0]) || low(at.points[1])) return 0.0;
      return std::nullopt;
    case mesh::LocationKind::face:
      if (low(at.points[0]) || low(at.points[1]) || low(at.points[2])) return 0.0;
      return std::nullopt;
  }
  return std::nullopt;
}

StepOutcome refine_iteration(mesh::FaceWork& work, const AnswerMap& answers, mesh::StopCheck stop) {
  base::SpanTimer span("refine");
  std::vector<TerrainPoint> taken;
  // The swap leaves work.wanted empty on every path out of this call, so its points are consumed
  // whether or not the iteration advances.
  taken.swap(work.wanted);
  if (taken.empty()) {
    work.done = true;
    work.last_faces.reset();
    return Advanced::done;
  }
  std::uint64_t added = 0;
  for (const TerrainPoint& p : taken) {
    // The coordinates are cast to int64 before the origin is taken off, so the subtraction is
    // signed and exact before the conversion to double.
    const double lx = static_cast<double>(static_cast<std::int64_t>(p.first) - work.points.origin_x);
    const double ly = static_cast<double>(static_cast<std::int64_t>(p.second) - work.points.origin_y);
    const auto found = answers.find(p);
    if (found == answers.end()) base::fault("every wanted point answered");
    double h = found->second.height;
    // A zero-marked answer takes the height zero_point_height gives, or is skipped when it gives
    // none. Skipped points still count in `asked`.
    if (found->second.zero != 0) {
      const std::optional<double> zero_h = zero_point_height(work, lx, ly);
      if (!zero_h) continue;
      h = *zero_h;
    }
    if (mesh::add_point(work.points, lx, ly, h)) ++added;
  }
  work.asked += taken.size();
  // When no wanted point changed the point set, the pass ends and its last face build is released.
  if (added == 0) {
    work.done = true;
    work.last_faces.reset();
    return Advanced::done;
  }
  if (!mesh::refine_faces(work, stop)) return platform::failure(StepFailure::stopped);
  // refine_faces may mark the work done. Otherwise its new wanted points are asked for.
  return work.done ? Advanced::done : Advanced::ask;
}

namespace {

mesh::HeightAnswers model_answers(const AnswerMap& answers) {
  mesh::HeightAnswers out;
  out.reserve(answers.size());
  // A zero-marked answer reaches the model as 0.0, whatever height it carries.
  for (const auto& [point, answer] : answers) out.emplace(point, answer.zero != 0 ? 0.0 : answer.height);
  return out;
}

// Starts the refine pass of a finished run (its levels are released).
StepOutcome start_refine(mesh::SamplingRun& run, std::optional<mesh::FaceWork>& work, mesh::StopCheck stop) {
  platform::Result<mesh::FaceWork, mesh::Stopped> made = mesh::refine(run, stop);
  if (!made) return platform::failure(StepFailure::stopped);
  work = std::move(made).value();
  // A refine pass that needs no heights can be done at once.
  return work->done ? Advanced::done : Advanced::ask;
}

StepOutcome advance_unguarded(std::optional<mesh::SamplingRun>& run, std::optional<mesh::FaceWork>& work,
                              const AnswerMap& answers, mesh::StopCheck stop) {
  // A group without a run has nothing to advance.
  if (!run) return Advanced::done;
  if (!run->finished) {
    const mesh::AdvanceResult r = mesh::model_step(*run, model_answers(answers));
    // `wait` means the model step still lacks answers for pending points.
    if (r.tag == mesh::AdvanceTag::wait) return platform::failure(StepFailure::unanswered);
    // A step that finishes the run goes straight on to start the refine pass in the same advance.
    if (run->finished) return start_refine(*run, work, stop);
    return Advanced::ask;
  }
  if (!work) return start_refine(*run, work, stop);
  if (!work->wanted.empty()) {
    // Every wanted point must be answered before an iteration. A missing one reports `unanswered`
    // instead of reaching the fault inside refine_iteration.
    if (answers.empty()) return platform::failure(StepFailure::unanswered);
    for (const TerrainPoint& p : work->wanted) {
      if (!answers.contains(p)) return platform::failure(StepFailure::unanswered);
    }
    return refine_iteration(*work, answers, stop);
  }
  // With nothing wanted and the work not done, the iteration's empty-input branch marks the work
  // done.
  if (!work->done) return refine_iteration(*work, answers, stop);
  return Advanced::done;
}

}  // namespace

StepOutcome advance_group(std::optional<mesh::SamplingRun>& run, std::optional<mesh::FaceWork>& work,
                          const AnswerMap& answers, mesh::StopCheck stop) {
  try {
    return advance_unguarded(run, work, answers, stop);
  } catch (...) {
    (void)base::caught_message();
    return platform::failure(StepFailure::fault);
  }
}

bool group_complete(const std::optional<mesh::SamplingRun>& run, const std::optional<mesh::FaceWork>& work) {
  if (!run) return true;
  // A finished run still needs refine work that is present and done, so a run whose refine pass
  // never started is not complete.
  return run->finished != 0 && work.has_value() && work->done;
}

}  // namespace qm::work
