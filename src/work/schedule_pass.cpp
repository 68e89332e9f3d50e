#include "work/schedule_pass.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/fault.hpp"
#include "mesh/grid/cell_grid.hpp"
#include "mesh/sampling/lattice.hpp"

namespace qm::work {

namespace {

// The cells of one square that a filed group holds (its new cells).
CellBits held_by_groups(const Schedule& schedule, Square square) {
  CellBits held;
  for (const auto& [id, group] : schedule.groups()) {
    if (const CellBits* bits = group.cell_mask().find(square)) held.merge(*bits);
  }
  return held;
}

bool fits_frame(const SquareMask& cells) {
  const auto box = cells.bounds();
  if (!box) return false;
  return std::int64_t{(*box)[2]} - (*box)[0] <= kFrameSpan - 1 && std::int64_t{(*box)[3]} - (*box)[1] <= kFrameSpan - 1;
}

// The cells of one square's mask that neither a filed group's cells nor the store's cell map hold.
CellBits open_cells(const Schedule& schedule, Square square, CellBits bits) {
  bits.remove(held_by_groups(schedule, square));
  if (const CellBits* covered = schedule.store().cell_map().covered().find(square)) bits.remove(*covered);
  return bits;
}

// The window of candidate cells with `rings` rings of older cells taken in (kFrameRings, or
// kNarrowedFrameRings for a narrowed window); none when its frame is empty or wider than 36 cells.
std::optional<PlanWindow> build_window(const Schedule& schedule, const SquareMask& window, int rings) {
  // The window's cells that no entry covers, the covered cells next to them, and so on for each
  // ring: the frame re-cuts the older pieces around its new cells.
  const CellMap& cell_map = schedule.store().cell_map();
  const SquareMask& covered = cell_map.covered();
  PlanWindow out;
  out.fresh = window;
  out.fresh.subtract(covered);
  if (out.fresh.empty()) return std::nullopt;
  for (int ring = 0; ring < rings; ++ring) {
    out.taken = widen(ring == 0 ? out.fresh : out.taken, 1);  // holds the rings before, themselves covered
    out.taken.intersect(covered);
  }
  SquareMask frame_mask = out.fresh;
  frame_mask.unite(out.taken);
  if (!fits_frame(frame_mask)) return std::nullopt;
  for (const auto& [square, bits] : out.taken.squares()) {
    cell_map.for_each_in(square, bits, [&, sq = square](unsigned bit, std::uint64_t key) {
      out.taken_keys.emplace_back(cell_at(sq, bit), key);
    });
  }
  return out;
}

// The cells of the block of `side` x `side` cells at (bx, by) within a square.
CellBits block_bits(std::int32_t side, std::int32_t bx, std::int32_t by) {
  CellBits bits;
  for (std::int32_t x = bx * side; x < (bx + 1) * side; ++x)
    for (std::int32_t y = by * side; y < (by + 1) * side; ++y) bits.set(static_cast<unsigned>(x * 32 + y));
  return bits;
}

// Whether a square of the mask plans narrowed windows.
bool narrowed(const Schedule& schedule, const SquareMask& cells) {
  if (schedule.window_sides().empty()) return false;
  for (const auto& [square, bits] : cells.squares())
    if (schedule.window_side(square) < kWindowSide) return true;
  return false;
}

bool narrowed_group_listed(const Schedule& schedule) {
  return std::any_of(schedule.groups().begin(), schedule.groups().end(),
                     [](const auto& listed) { return listed.second.narrowed; });
}

// Whether a leased job of the theatre other than `job_id` wants cells.
bool others_want(const Schedule& schedule, std::uint64_t job_id, const base::SharedText& theatre) {
  for (const std::uint64_t id : schedule.job_index().leased()) {
    const Job& other = schedule.jobs().at(id);
    if (id != job_id && !other.wanted.empty() && base::same_theatre(other.theatre, theatre)) return true;
  }
  return false;
}

// The first free window of a square's candidate cells (every job's there): the whole square, or
// where the square plans narrowed windows, the first of its blocks of that side (in cell order)
// that holds a candidate and keeps clear of the filed groups; none there when `narrowed_held`.
std::optional<PlanWindow> square_window(const Schedule& schedule, Square square, const SquareMask& candidates,
                                        bool narrowed_held) {
  const std::int32_t side = schedule.window_side(square);
  if (side >= kWindowSide) {
    if (!window_is_free(schedule, candidates)) return std::nullopt;
    return build_window(schedule, candidates, kFrameRings);
  }
  if (narrowed_held) return std::nullopt;
  const CellBits* bits = candidates.find(square);
  if (!bits) return std::nullopt;
  const std::int32_t blocks = kWindowSide / side;
  for (std::int32_t bx = 0; bx < blocks; ++bx) {
    for (std::int32_t by = 0; by < blocks; ++by) {
      CellBits inside = block_bits(side, bx, by);
      inside.intersect(*bits);
      if (!inside.any()) continue;
      SquareMask window;
      window.merge(square, inside);
      if (!window_is_free(schedule, window)) continue;
      if (auto chosen = build_window(schedule, window, kNarrowedFrameRings)) {
        chosen->narrowed = true;
        return chosen;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

mesh::SamplingRun plan_run(const std::set<Cell>& frame_cells, bool narrowed) {
  mesh::SamplingRun run;
  run.finer = narrowed ? 0 : 1;
  run.cover = mesh::lattice_from_cells_owned(std::set<Cell>(frame_cells));
  run.lattice = mesh::lattice_new(run.cover, kPlanSpacing);
  return run;
}

SquareMask job_cells_filter(const Schedule& schedule, const Job& job) {
  SquareMask out;
  for (const auto& [square, bits] : job.wanted.squares()) out.merge(square, open_cells(schedule, square, bits));
  return out;
}

SquareMask jobs_named(const Schedule& schedule, Square square, const base::SharedText& theatre) {
  CellBits named;
  for (const std::uint64_t id : schedule.job_index().leased()) {
    const Job& job = schedule.jobs().at(id);
    if (!base::same_theatre(job.theatre, theatre)) continue;
    if (const CellBits* bits = job.wanted.find(square)) named.merge(*bits);
  }
  SquareMask out;
  out.merge(square, open_cells(schedule, square, named));
  return out;
}

std::optional<PlanWindow> schedule_job(const Schedule& schedule, std::uint64_t job_id) {
  const Job* found = schedule.job(job_id);
  if (!found) base::fault("no entry found for key");
  const Job& job = *found;
  if (job.held_back != 0 || job.wanted.empty()) return std::nullopt;

  const auto& squares = job.wanted.squares();
  const std::int32_t sx0 = squares.begin()->first.first, sx1 = squares.rbegin()->first.first;
  std::int32_t sy0 = std::numeric_limits<std::int32_t>::max(), sy1 = std::numeric_limits<std::int32_t>::min();
  for (const auto& [square, bits] : squares) {
    sy0 = std::min(sy0, square.second);
    sy1 = std::max(sy1, square.second);
  }

  // A small job is served as one window when it fits a frame.
  if (std::int64_t{sx1} - sx0 <= 2 && std::int64_t{sy1} - sy0 <= 2) {
    const SquareMask candidates = job_cells_filter(schedule, job);
    if (fits_frame(candidates) && !narrowed(schedule, candidates)) {
      if (!window_is_free(schedule, candidates)) return std::nullopt;
      if (auto chosen = build_window(schedule, candidates, kFrameRings)) return chosen;
    }
  }

  // Otherwise square by square, from the two leftmost columns of squares. While other jobs want
  // cells, the windows of narrowed squares go one group at a time (sampling, waiting for the
  // builder or in build): their builds are long, and between two of them the builder takes the
  // other jobs' groups sampled meanwhile.
  const bool narrowed_held = others_want(schedule, job_id, job.theatre) && narrowed_group_listed(schedule);
  std::vector<Square> order;
  for (const auto& [square, bits] : squares) {
    if (std::int64_t{square.first} > std::int64_t{sx0} + 1) break;
    order.push_back(square);
  }
  std::stable_sort(order.begin(), order.end(), [](const Square& a, const Square& b) {
    if (a.first != b.first) return a.first < b.first;
    const int pa = a.second & 1, pb = b.second & 1;
    if (pa != pb) return pa < pb;
    return a.second < b.second;
  });
  for (const Square& square : order) {
    const SquareMask candidates = jobs_named(schedule, square, job.theatre);
    if (candidates.empty()) continue;
    if (auto chosen = square_window(schedule, square, candidates, narrowed_held)) return chosen;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> mark_held_back(Schedule& schedule) {
  std::vector<std::uint64_t> ids;
  if (!schedule.store().theatre()) return ids;
  for (const std::uint64_t id : schedule.job_index().leased()) {
    const Job& job = schedule.jobs().at(id);
    if (base::same_theatre(job.theatre, schedule.store().theatre()) && !job.wanted.empty()) ids.push_back(id);
  }
  for (const std::uint64_t id : ids) schedule.set_held_back(id, over_budget(schedule, id));
  return ids;
}

std::optional<std::pair<std::uint64_t, PlanWindow>> next_window(const Schedule& schedule,
                                                                const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  std::size_t start = 0;
  if (const std::optional<std::uint64_t> last = schedule.last_served()) {
    const auto it = std::upper_bound(ids.begin(), ids.end(), *last);
    if (it != ids.end()) start = static_cast<std::size_t>(it - ids.begin());
  }
  // The jobs in turn from there, the fewest heights taken first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;  // heights taken, id
  order.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t id = ids[(start + i) % ids.size()];
    const Job* job = schedule.job(id);
    order.emplace_back(job ? job->heights_taken : 0, id);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [taken, id] : order) {
    if (auto chosen = schedule_job(schedule, id)) return std::make_pair(id, std::move(*chosen));
  }
  return std::nullopt;
}

PassStamp pass_stamp(const Schedule& schedule) {
  return PassStamp{schedule.job_changes(), schedule.store().meshes().changes(), schedule.next_group_id(),
                   schedule.groups().size(),  schedule.last_served(),               schedule.store().theatre().get()};
}

SchedulePlan make_plan(const PlanWindow& window) {
  SquareMask frame_mask = window.fresh;
  frame_mask.unite(window.taken);
  std::vector<std::pair<Cell, std::uint64_t>> keys = window.taken_keys;
  std::sort(keys.begin(), keys.end());
  SchedulePlan plan;
  plan.frame_cells = frame_mask.cells();
  plan.taken_in = window.taken.cells();
  plan.snapshot.reserve(plan.frame_cells.size());
  auto key = keys.begin();
  for (const Cell& c : plan.frame_cells) {
    while (key != keys.end() && key->first < c) ++key;
    std::optional<std::uint64_t> holder;
    if (key != keys.end() && key->first == c) holder = key->second;
    plan.snapshot.push_back(mesh::CellHolder{c.first, c.second, holder});
  }
  plan.narrowed = window.narrowed;
  return plan;
}

SampledGroup plan_group(const SchedulePlan& plan) {
  SampledGroup group;
  group.set_frame(plan.frame_cells);
  std::set<Cell> cells;
  std::set_difference(plan.frame_cells.begin(), plan.frame_cells.end(), plan.taken_in.begin(), plan.taken_in.end(),
                      std::inserter(cells, cells.end()));
  group.set_cells(std::move(cells));
  group.narrowed = plan.narrowed;
  return group;
}

std::uint64_t file_group(Schedule& schedule, SampledGroup group) {
  group.theatre = schedule.store().theatre();
  return schedule.file_group(std::move(group));
}

}  // namespace qm::work
