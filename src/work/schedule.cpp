/*
 * Keeps the shared schedule: jobs with their reservations and retry instants, sampled groups with
 * their pins in the store, failed cells per theatre, narrowed window sides and the work counters.
 * A job is filed with a reservation and released with a retry instant, then expired or dropped
 * into released_jobs_. A group is filed with an empty pin, marked sampled with its request and
 * halo pin, and put in build. It then ends as committed, failed, cancelled, narrowed or
 * conflicting, and every one of these paths goes through remove_group, which unpins it. Changes
 * that affect jobs raise job_changes_. Free functions weigh memory room, window clearance and job
 * budgets, and check_invariants checks the links between all of these.
 */
#include "work/schedule.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "platform/heap_trim.hpp"
#include "work/page_pieces.hpp"

namespace qm::work {

namespace {

// Whether the group's square range meets a square of the mask.
bool squares_meet(const SampledGroup& group, const SquareMask& mask) {
  // Shifting by 5 turns the cell bounds into square coordinates, rounding toward negative infinity
  // for negative cells.
  const std::int32_t sx0 = group.min_x >> 5, sy0 = group.min_y >> 5;
  const std::int32_t sx1 = group.max_x >> 5, sy1 = group.max_y >> 5;
  // The squares are ordered by x, then y. The scan starts at the first square whose x is at least
  // sx0, stops past sx1, and tests each square's y against the range.
  for (auto it = mask.squares().lower_bound({sx0, std::numeric_limits<std::int32_t>::min()});
       it != mask.squares().end() && it->first.first <= sx1; ++it) {
    if (it->first.second >= sy0 && it->first.second <= sy1) return true;
  }
  return false;
}

}  // namespace

void SampledGroup::set_frame(std::set<Cell> frame) {
  // The set is ordered by x first, so the x bounds come from its two ends, while the y bounds need
  // a full scan. An empty frame fails the check.
  base::check(!frame.empty(), "a group has cells");
  min_x = frame.begin()->first;
  max_x = frame.rbegin()->first;
  min_y = std::numeric_limits<std::int32_t>::max();
  max_y = std::numeric_limits<std::int32_t>::min();
  for (const Cell& c : frame) {
    min_y = std::min(min_y, c.second);
    max_y = std::max(max_y, c.second);
  }
  // The frame is moved in only after the bounds are read from it.
  frame_cells = std::move(frame);
}

const Job* Schedule::job(std::uint64_t job_id) const {
  const auto it = jobs_.find(job_id);
  // The result is null for an unknown id; otherwise it points into the map.
  return it == jobs_.end() ? nullptr : &it->second;
}

const SampledGroup* Schedule::group(std::uint64_t group_id) const {
  const auto it = groups_.find(group_id);
  return it == groups_.end() ? nullptr : &it->second;
}

const SquareMask* Schedule::failed_cells(const std::string& theatre) const {
  const auto found = failed_cells_.find(theatre);
  return found == failed_cells_.end() ? nullptr : &found->second;
}

const SquareMask* Schedule::failed_cells_of(const Job& job) const {
  // A job without a theatre has no failed cells.
  return job.theatre ? failed_cells(*job.theatre) : nullptr;
}

void Schedule::remake_job_index(bool jobs_changed) {
  // The index is rebuilt wholesale from the jobs and the store. Only a change of jobs counts as a
  // job change.
  index_.rebuild(jobs_, store_, job_byte_limit());
  if (jobs_changed) ++job_changes_;
}

void let_go(ScheduleReleased& released) {
  // The released store's bytes are noted before the released state is reset.
  platform::note_let_go(heap_bytes(released.store));
  released = ScheduleReleased{};
}

std::uint64_t Schedule::owed_bytes() const {
  const auto owed_of = [&](const Job& job) {
    std::uint64_t owed = 0;
    // Pins whose mesh is no longer stored count nothing. A key pinned twice counts twice.
    for (const std::uint64_t key : job.pins) {
      const auto entry = store_.meshes().find(key);
      if (entry != store_.meshes().end()) owed += entry_bytes(entry->second);
    }
    return owed;
  };
  // Released jobs' pins are counted as they come and go.
  std::uint64_t owed = index_.owed_bytes();
  for (const std::uint64_t id : index_.leased()) owed += owed_of(jobs_.at(id));
  return owed;
}

Job& Schedule::listed_job(std::uint64_t job_id) {
  const auto it = jobs_.find(job_id);
  // Unlike job(), this faults on an unknown id.
  if (it == jobs_.end()) base::fault("no entry found for key");
  return it->second;
}

std::uint64_t Schedule::free_bytes(std::optional<std::uint64_t> except) const {
  std::uint64_t reserved = 0;
  for (const auto& [id, bytes] : reservations_) {
    if (except && id == *except) continue;
    // Reservations are summed with saturation, and leaving out one job shows the room that job has
    // without its own claim. Example: a cap of 100 and reservations of 30 and 50, leaving out the
    // 50, gives 70. A sum over the cap gives 0.
    reserved = reserved > UINT64_MAX - bytes ? UINT64_MAX : reserved + bytes;
  }
  return reserved > reservation_cap_ ? 0 : reservation_cap_ - reserved;
}

void Schedule::hold_theatre(base::SharedText theatre) {
  // An empty theatre cancels every group; otherwise only the groups of another theatre are
  // cancelled.
  const bool all = !theatre;
  store_.hold_theatre(std::move(theatre));
  // The store's entries may have changed, so the index is told they are gone and the narrowed
  // window sides are forgotten.
  index_.entries_gone();
  ++job_changes_;
  window_sides_.clear();
  // The ids are collected first, because cancel_group erases from groups_.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, group] : groups_) {
    if (all || !base::same_theatre(group.theatre, store_.theatre())) ids.push_back(id);
  }
  for (const std::uint64_t id : ids) cancel_group(id);
}

std::uint64_t Schedule::file_job(Job job, std::uint64_t reserved_bytes) {
  store_.renew_stamps(job.pins);
  job.heights_taken = job.build_nanos = 0;
  // A new job starts at the highest counts of the leased jobs of its theatre that still want
  // cells. turn_of favours the least taken, so the new job does not jump ahead of them.
  for (const std::uint64_t id : index_.leased()) {
    const Job& other = jobs_.at(id);
    if (other.wanted.empty() || !base::same_theatre(other.theatre, job.theatre)) continue;
    job.heights_taken = std::max(job.heights_taken, other.heights_taken);
    job.build_nanos = std::max(job.build_nanos, other.build_nanos);
  }
  const std::uint64_t id = next_job_id_;
  // A job filed with a retry instant fails this check.
  base::check(!job.retry, "a filed job holds its lease");
  jobs_.insert_or_assign(id, std::move(job));
  // If recording the reservation or indexing throws, both steps are undone and next_job_id_ is not
  // advanced, so the id is used again by the next filing.
  try {
    reservations_[id] = reserved_bytes;
    index_.file(id);
  } catch (...) {
    reservations_.erase(id);
    jobs_.erase(id);
    throw;
  }
  ++next_job_id_;
  ++job_changes_;
  return id;
}

void Schedule::release_reservation(std::uint64_t job_id) { reservations_.erase(job_id); }

void Schedule::release_job(std::uint64_t job_id, platform::Instant now) {
  // The claims go first, so that they come back even when the instant below cannot be made.
  reservations_.erase(job_id);
  const auto job = jobs_.find(job_id);
  // A job already released keeps its first retry instant.
  if (job != jobs_.end() && !job->second.retry) {
    // The overflow check comes before any change to the job.
    if (now > platform::Instant::max() - kRetryDelay) base::fault("overflow when adding duration to instant");
    // The job stays listed with its page forgotten until expire_jobs or drop_job removes it.
    released_jobs_.push_back(forget_page(job->second));
    job->second.retry = now + kRetryDelay;
    index_.release(job_id, job->second, store_, job_byte_limit());
    ++job_changes_;
  }
}

void Schedule::drop_job(std::uint64_t job_id) {
  reservations_.erase(job_id);
  const auto job = jobs_.find(job_id);
  if (job != jobs_.end()) {
    // The job leaves the index before it is extracted, and groups wanted by nobody are pruned
    // afterwards.
    index_.remove(job_id, job->second);
    released_jobs_.push_back(std::move(jobs_.extract(job).mapped()));
    ++job_changes_;
  }
  prune_groups();
}

bool Schedule::expire_jobs(platform::Instant now, std::size_t most) {
  // The released jobs in order of their retry instants: the turn costs the jobs that expire. Room
  // for them first: a job's move may copy it (its pins' deque), and a list that grew would copy
  // every job already in it.
  std::size_t due = 0;
  // The due jobs are counted first, at most `most` of them, from the front of the retry order.
  for (auto it = index_.retries().begin(); it != index_.retries().end() && it->first <= now && due < most; ++it) ++due;
  released_jobs_.reserve(released_jobs_.size() + due);
  for (; due > 0; --due) {
    // The front is read afresh each turn, after the previous job's removal from the index.
    const std::uint64_t id = index_.retries().begin()->second;
    const auto job = jobs_.find(id);
    if (job == jobs_.end()) base::fault("a released job is listed");
    index_.remove(id, job->second);
    released_jobs_.push_back(std::move(jobs_.extract(job).mapped()));
    ++job_changes_;
  }
  prune_groups();
  // True when due jobs remain beyond `most`, so the caller can take another turn.
  return !index_.retries().empty() && index_.retries().begin()->first <= now;
}

void Schedule::hold_entry(Job& job, std::uint64_t key, const mesh::CellMesh& entry) {
  hold_stored_piece(job, store_, key, entry);
}

std::optional<std::vector<std::uint32_t>> Schedule::settle_page(std::uint64_t job_id) {
  Job& job = listed_job(job_id);
  // Settling a page counts as a job change whatever it returns.
  ++job_changes_;
  return work::settle_page(job, store_, failed_cells_of(job));
}

void Schedule::set_held_back(std::uint64_t job_id, bool over) {
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) base::fault("listed");
  // The counter counts only a change from not held back to held back, not repeats.
  if (over && it->second.held_back == 0) counters_.held_back += 1;
  it->second.held_back = over ? 1 : 0;
}

std::uint64_t Schedule::file_group(SampledGroup group) {
  // Group ids only increase, so map order is filing order, with older groups first.
  const std::uint64_t id = next_group_id_++;
  groups_.insert_or_assign(id, std::move(group));
  // Its pin holds no cells yet; the sampler pins the group's halo once it is sampled.
  PinRecord pin;
  pin.flag = 1;
  store_.pin(group_pin_id(id), std::move(pin));
  counters_.started += 1;
  return id;
}

bool Schedule::mark_sampled(std::uint64_t group_id, mesh::BuildRequest request, PinRecord pin) {
  const auto it = groups_.find(group_id);
  // An unlisted group leaves everything unchanged.
  if (it == groups_.end()) return false;
  it->second.request = std::move(request);
  it->second.state = group_sampled;
  // The halo pin replaces the empty pin filed with the group.
  store_.pin(group_pin_id(group_id), std::move(pin));
  return true;
}

namespace {

// A group's turn: the leased job of its theatre that wants it and has taken the least (`taken`
// of the job: the builder's time or the host's heights; the lowest id of those), and that much.
struct Turn {
  std::uint64_t job_id = 0;
  std::uint64_t taken = 0;
};

// The member pointer lets the same search rank jobs by build_nanos or by heights_taken. The strict
// less-than keeps the first job found among equals.
std::optional<Turn> turn_of(const Schedule& schedule, const SampledGroup& group, std::uint64_t Job::*taken) {
  std::optional<Turn> turn;
  for (const std::uint64_t id : schedule.job_index().leased()) {
    const Job& job = schedule.jobs().at(id);
    if ((!turn || job.*taken < turn->taken) && group_wanted_by(group, job)) turn = Turn{id, job.*taken};
  }
  return turn;
}

}  // namespace

mesh::BuildRequest Schedule::start_build(std::uint64_t group_id) {
  const auto it = groups_.find(group_id);
  if (it == groups_.end()) base::fault("found");
  if (!it->second.request) base::fault("a sampled group holds its request");
  mesh::BuildRequest request = std::move(*it->second.request);
  it->second.request.reset();
  it->second.state = group_in_build;
  // Remembered so that next_to_build can rank whole windows after this build.
  narrowed_built_last_ = it->second.narrowed;
  const std::optional<Turn> turn = turn_of(*this, it->second, &Job::build_nanos);
  // charge_build later adds the build's time to this job.
  built_for_ = turn ? std::optional<std::uint64_t>(turn->job_id) : std::nullopt;
  return request;
}

std::optional<std::uint64_t> Schedule::next_to_build() const {
  // Ordered by the turn's time (none: after every turn), then whole windows after a narrowed
  // window's build, then age.
  using Key = std::tuple<std::uint64_t, bool, std::uint64_t>;
  constexpr std::uint64_t no_turn = std::numeric_limits<std::uint64_t>::max();
  std::optional<Key> best;
  std::uint64_t least_sampling = no_turn;  // the least time of a turn whose group is being sampled
  for (const auto& [id, group] : groups_) {
    if (group.state == group_in_build) continue;
    const std::optional<Turn> turn = turn_of(*this, group, &Job::build_nanos);
    const std::uint64_t nanos = turn ? turn->taken : no_turn;
    if (group.state == group_sampling) {
      // Only a sampling group that could go ahead holds builds back. A group that waits for room
      // does not.
      if (nanos < least_sampling && room_for(*this, id, group.memory) != GroupRoom::wait) least_sampling = nanos;
      continue;
    }
    // The tuples compare in order: the turn's time first, then a narrowed window after a narrowed
    // build, then the lower id.
    const Key key{nanos, narrowed_built_last_ && group.narrowed, id};
    if (!best || key < *best) best = key;
  }
  const auto lead = static_cast<std::uint64_t>(platform::Nanos(kBuildLead).count());
  // A sampling group's turn far enough ahead holds the build back. Example: a best time of 5,000
  // and a least_sampling of 1,000 return none when the lead is below 4,000.
  if (!best || (least_sampling < std::get<0>(*best) && std::get<0>(*best) - least_sampling > lead)) return std::nullopt;
  return std::get<2>(*best);
}

void Schedule::charge_heights(std::uint64_t group_id, std::uint64_t heights) {
  const SampledGroup* listed = group(group_id);
  // An unlisted group, or one no leased job wants, charges nothing.
  if (!listed) return;
  if (const std::optional<Turn> turn = turn_of(*this, *listed, &Job::heights_taken)) {
    Job& job = jobs_.at(turn->job_id);
    job.heights_taken = base::saturating_add(job.heights_taken, heights);
  }
}

void Schedule::charge_build(platform::Nanos took) {
  if (!built_for_) return;
  const auto job = jobs_.find(*built_for_);
  // A job gone since the build started, or a non-positive duration, charges nothing.
  if (job == jobs_.end() || took.count() <= 0) return;
  job->second.build_nanos = base::saturating_add(job->second.build_nanos, static_cast<std::uint64_t>(took.count()));
}

const SampledGroup* Schedule::remove_group(std::uint64_t group_id) {
  auto node = groups_.extract(group_id);
  if (node.empty()) return nullptr;
  // Every path that ends a group goes through here, so its pin leaves the store with it.
  store_.unpin(group_pin_id(group_id));
  // The group is moved into released_groups_, and the pointer returned refers to that copy.
  return &released_groups_.emplace_back(std::move(node.mapped()));
}

void Schedule::prune_groups() {
  if (groups_.empty()) return;
  std::vector<std::uint64_t> unwanted;
  for (const auto& [id, group] : groups_) {
    // The leased jobs, then the released ones that want a cell in one of the group's squares.
    bool wanted = std::any_of(index_.leased().begin(), index_.leased().end(),
                              [&](std::uint64_t job_id) { return group_wanted_by(group, jobs_.at(job_id)); });
    if (!wanted) {
      index_.for_each_released_wanting(group.cell_mask(), [&](std::uint64_t job_id) {
        wanted = wanted || group_wanted_by(group, jobs_.at(job_id));
      });
    }
    if (!wanted) unwanted.push_back(id);
  }
  // The groups are cancelled after the scan, because cancelling erases from groups_.
  for (const std::uint64_t id : unwanted) cancel_group(id);
}

template <class F>
void Schedule::for_each_job_wanting(const SquareMask& area, F&& f) {
  // Leased jobs are all visited without an area test. Each released job found by area is visited,
  // then reported to the index as possibly wanting fewer cells.
  for (const std::uint64_t id : index_.leased()) f(id, jobs_.at(id));
  index_.for_each_released_wanting(area, [&](std::uint64_t id) {
    Job& job = jobs_.at(id);
    f(id, job);
    index_.wanted_shrank(id, job, area);
  });
}

void Schedule::cancel_group(std::uint64_t group_id) {
  const SampledGroup* group = remove_group(group_id);
  if (!group) return;
  // The release store pairs with an acquire load by whoever polls the flag.
  group->cancel->store(true, std::memory_order_release);
  counters_.cancelled += 1;
}

void Schedule::drop_conflicting_group(std::uint64_t group_id) {
  // Unlike cancel_group, this sets no cancel flag.
  if (remove_group(group_id)) counters_.conflicts += 1;
}

// The estimate is scaled by kBuildStagesPercent percent, multiplying before dividing so that small
// estimates keep their precision.
std::uint64_t memory_claim(std::uint64_t estimate) { return base::saturating_mul(estimate, kBuildStagesPercent) / 100; }

std::uint64_t Schedule::claimed_memory() const {
  std::uint64_t claimed = 0;
  for (const auto& [id, group] : groups_) claimed = base::saturating_add(claimed, memory_claim(group.memory));
  return claimed;
}

void Schedule::set_group_memory(std::uint64_t group_id, std::uint64_t bytes) {
  const auto it = groups_.find(group_id);
  if (it != groups_.end()) it->second.memory = bytes;
}

std::int32_t Schedule::window_side(Square square) const {
  const auto it = window_sides_.find(square);
  return it == window_sides_.end() ? kWindowSide : it->second;
}

std::uint64_t Schedule::narrowed_share() const {
  const std::uint64_t claim = base::saturating_mul(work_memory_bound_, kNarrowedClaimPercent) / 100;
  // This undoes memory_claim: it gives the estimate whose claim is kNarrowedClaimPercent percent
  // of the work memory bound, capped at the group memory limit.
  return std::min(group_memory_limit_, base::saturating_mul(claim, std::uint64_t{100}) / kBuildStagesPercent);
}

bool Schedule::narrow_group(std::uint64_t group_id, std::uint64_t estimate) {
  const SampledGroup* listed = group(group_id);
  if (!listed || listed->cells().empty()) return false;
  const std::set<Cell>& cells = listed->cells();
  std::int32_t min_y = std::numeric_limits<std::int32_t>::max(), max_y = std::numeric_limits<std::int32_t>::min();
  for (const Cell& c : cells) {
    min_y = std::min(min_y, c.second);
    max_y = std::max(max_y, c.second);
  }
  const std::int64_t span = std::max(std::int64_t{cells.rbegin()->first} - cells.begin()->first, std::int64_t{max_y} - min_y) + 1;
  // A group whose cells span a single cell both ways cannot be narrowed.
  if (span <= 1) return false;
  std::int32_t side = 1;
  while (std::int64_t{side} * 2 <= span / 2) side *= 2;
  // A window's memory goes with its frame's area: the window is the largest whose frame (its cells
  // and the rings of older cells it takes in) keeps the projected estimate per frame cell within
  // the narrowed share, so that the square's windows are chosen once.
  const double rate = static_cast<double>(estimate) / static_cast<double>(std::max<std::size_t>(listed->frame_cells.size(), 1));
  const double share = static_cast<double>(narrowed_share());
  const auto frame_side = [](std::int32_t window) { return static_cast<double>(window + 2 * kNarrowedFrameRings); };
  while (side > 1 && rate * frame_side(side) * frame_side(side) > share) side /= 2;
  const SampledGroup* removed = remove_group(group_id);
  // The group was found above, so `removed` is not null here.
  removed->cancel->store(true, std::memory_order_release);
  for (const auto& [square, bits] : removed->cell_mask().squares()) {
    const auto [it, fresh] = window_sides_.try_emplace(square, side);
    // A square already narrowed keeps the smaller of its two sides.
    if (!fresh) it->second = std::min(it->second, side);
  }
  counters_.narrowed += 1;
  return true;
}

GroupRoom room_for(const Schedule& schedule, std::uint64_t group_id, std::uint64_t estimate) {
  const SampledGroup* group = schedule.group(group_id);
  if (!group) return GroupRoom::go;
  if (estimate > schedule.group_memory_limit()) {
    const std::set<Cell>& cells = group->cells();
    // Over the limit, a group of more than one cell must narrow. A single-cell group goes on to
    // the shared check instead.
    if (!cells.empty() && *cells.begin() != *cells.rbegin()) return GroupRoom::narrow;
  }
  // What it waits for gives its memory back without waiting itself: older groups (which wait only
  // for older ones still) and groups past their sampling.
  bool waits_for = false;
  std::uint64_t claimed = memory_claim(estimate);
  for (const auto& [id, other] : schedule.groups()) {
    // The group itself and younger groups still sampling are left out.
    if (id == group_id || (id > group_id && other.state == group_sampling)) continue;
    waits_for = true;
    claimed = base::saturating_add(claimed, memory_claim(other.memory));
  }
  // A group with nothing to wait for always goes, even over the bound, so the oldest group is
  // never held back.
  return waits_for && claimed > schedule.work_memory_bound() ? GroupRoom::wait : GroupRoom::go;
}

std::vector<std::uint64_t> make_room(Schedule& schedule, std::uint64_t group_id) {
  std::vector<std::uint64_t> cancelled;
  while (schedule.claimed_memory() > schedule.work_memory_bound()) {
    std::optional<std::uint64_t> youngest;
    // Groups are ordered by id, so the reverse scan finds the youngest first and stops at
    // group_id. Groups with a memory of 0 are passed over.
    for (auto it = schedule.groups().rbegin(); it != schedule.groups().rend() && it->first > group_id; ++it) {
      if (it->second.state == group_sampling && it->second.memory != 0) {
        youngest = it->first;
        break;
      }
    }
    // With no younger sampling group left to cancel, the loop ends even if the claim is still over
    // the bound.
    if (!youngest) break;
    schedule.cancel_group(*youngest);
    cancelled.push_back(*youngest);
  }
  return cancelled;
}

void Schedule::fail_group(std::uint64_t group_id) {
  const SampledGroup* removed = remove_group(group_id);
  if (!removed) return;
  const SampledGroup& group = *removed;
  const std::string theatre_name = group.theatre ? *group.theatre : std::string();
  SquareMask& failed = failed_cells_[theatre_name];
  // The group's cells are merged into its theatre's failed mask, which check_invariants requires
  // no job to want.
  for (const auto& [square, bits] : group.cell_mask().squares()) failed.merge(square, bits);
  for_each_job_wanting(group.cell_mask(), [&](std::uint64_t, Job& job) {
    // Only jobs of the group's theatre lose the failed cells.
    if (!base::same_theatre(job.theatre, group.theatre)) return;
    for (const Cell& cell : group.cells()) {
      // The job stops waiting for a failed cell, so that its stream can end with the failure
      // counted instead of sampling the cell again and again.
      if (job.wanted.erase(cell)) job.failed_squares.insert(square_of(cell));
    }
  });
  ++job_changes_;
  counters_.failed += 1;
}

CommittedKeys Schedule::commit_group(std::uint64_t group_id, mesh::MeshPiece& piece) {
  const SampledGroup* group = remove_group(group_id);
  if (!group) base::fault("a committed group is listed");
  const CommittedKeys keys = store_.commit_piece(piece);
  store_.forget_owner_squares(owner_square_limit_);
  // Keys the store dropped leave the job index too.
  for (const std::uint64_t key : keys.dropped) index_.entry_gone(key);
  ++job_changes_;

  if (keys.piece) {
    ++measured_groups_;
    // These totals give the mean piece size that over_budget charges for each group.
    measured_bytes_ += entry_bytes(store_.meshes().at(*keys.piece));
    // Only a leased job's page holds pieces: a released job forgot its page.
    std::optional<SquareMask> reach;
    for (const std::uint64_t id : index_.leased())
      note_built(jobs_.at(id), store_, group->theatre, store_.meshes().at(*keys.piece).cells, keys.dropped, reach);
  }
  // Every leased job whose request covers a cell of a stored mesh, the re-cut meshes of older
  // pieces too, pins it, whether or not its page held the older piece; every job that wanted one of
  // its cells stops wanting it.
  for (const std::uint64_t key : keys.stored()) {
    const SquareMask covered = SquareMask::of(store_.meshes().at(key).cells);
    for_each_job_wanting(covered, [&](std::uint64_t, Job& job) {
      if (!base::same_theatre(job.theatre, group->theatre)) return;
      // Released jobs gain no pins. A leased job gains one only when its request meets the covered
      // squares, and every visited job of the theatre loses the covered cells from `wanted`.
      if (!job.retry && job.requested.meets(covered)) job.pins.push_back(key);
      job.wanted.subtract(covered);
    });
  }
  ++counters_.built;
  return keys;
}

void check_invariants(const Schedule& schedule) {
  const Store& store = schedule.store();
  // 1.
  store.check_invariants();
  // 2: the group pins.
  constexpr std::uint64_t kGroupBit = group_pin_id(0);
  for (const auto& [id, record] : store.pins()) {
    // Group pin ids carry the bit of group_pin_id(0), and a pin with that bit must name a listed
    // group.
    if ((id & kGroupBit) != 0) base::check(schedule.group(id & ~kGroupBit) != nullptr, "a group pin names a listed group");
  }
  for (const auto& [id, group] : schedule.groups())
    base::check(store.pins().contains(group_pin_id(id)), "every listed group has its pin");
  // 3: the ids.
  for (const auto& [id, group] : schedule.groups())
    base::check(id < schedule.next_group_id(), "every group id is below the next group id");
  for (const auto& [id, job] : schedule.jobs())
    base::check(id >= 1 && id < schedule.next_job_id() && id < kGroupBit, "every job id is at least 1, below the next job id and the group pin bit");
  std::uint64_t in_build = 0;
  for (const auto& [id, group] : schedule.groups()) {
    // 4: the frame.
    base::check(!group.frame_cells.empty(), "a group has frame cells");
    SampledGroup framed;
    // The bounds are recomputed on a copy with set_frame and compared with the stored ones.
    framed.set_frame(group.frame_cells);
    base::check(std::tie(group.min_x, group.min_y, group.max_x, group.max_y) ==
              std::tie(framed.min_x, framed.min_y, framed.max_x, framed.max_y),
          "a group's bounds are its frame's");
    base::check(std::includes(group.frame_cells.begin(), group.frame_cells.end(), group.cells().begin(), group.cells().end()),
          "a group's new cells lie in its frame");
    // 5: the state.
    base::check(group.state == group_sampling || group.state == group_sampled || group.state == group_in_build,
          "a group's state is sampling, sampled or in build");
    base::check(group.request.has_value() == (group.state == group_sampled),
          "a group holds its request exactly while sampled");
    if (group.state == group_in_build) ++in_build;
    // 6: the theatre.
    base::check(store.theatre() && base::same_theatre(group.theatre, store.theatre()), "every group is of the held theatre");
  }
  base::check(in_build <= 1, "at most one group is in build");
  // 7: the spacing.
  for (auto later = schedule.groups().begin(); later != schedule.groups().end(); ++later) {
    if (later == schedule.groups().begin()) continue;
    const SquareMask near = widen(later->second.cell_mask(), kGroupClearance);
    for (auto earlier = schedule.groups().begin(); earlier != later; ++earlier) {
      for (const Cell& c : earlier->second.frame_cells)
        base::check(!near.contains(c), "a group's new cells keep clear of the frames filed before");
    }
  }
  // 8: the counts.
  const WorkCounters& c = schedule.counters();
  // Every filed group is either still listed or counted by exactly one ending.
  base::check(c.started == c.built + c.cancelled + c.conflicts + c.failed + c.narrowed + schedule.groups().size(),
        "every filed group is counted once");
  // 9: the reservations.
  for (const auto& [id, bytes] : schedule.reservations()) {
    const Job* job = schedule.job(id);
    base::check(job != nullptr && !job->retry, "every reservation names a job that holds its lease");
  }
  for (const auto& [id, job] : schedule.jobs()) {
    // 10: the job's squares.
    SquareMask outside = job.wanted;
    outside.subtract(job.squares);
    base::check(outside.empty(), "a job's wanted cells lie in its squares");
    base::check(job.square_count == job.squares.square_count(), "a job's square count is its squares'");
    // 11: failed cells.
    const SquareMask* failed = job.theatre ? schedule.failed_cells(*job.theatre) : nullptr;
    base::check(!failed || !job.wanted.meets(*failed), "no job wants a failed cell");
    // 12: pieces known stored.
    if (job.pieces_stored_at == store.meshes().changes()) {
      for (const auto& [key, piece] : job.page_pieces)
        base::check(store.meshes().contains(key), "a job's pieces known stored are stored");
    }
    // 14: the page pieces by square.
    std::size_t indexed = 0;
    for (const auto& [square, keys] : job.page_piece_squares) {
      for (const std::uint64_t key : keys) {
        const auto piece = job.page_pieces.find(key);
        base::check(piece != job.page_pieces.end() && piece->second.cells.find(square) != nullptr,
                    "a job's page pieces are indexed by their squares");
      }
      indexed += keys.size();
    }
    std::size_t squares = 0;
    for (const auto& [key, piece] : job.page_pieces) squares += piece.cells.square_count();
    base::check(indexed == squares, "a job's page pieces are indexed by their squares");
  }
  // 13: the job index.
  base::check(schedule.job_index().matches(schedule.jobs(), store, schedule.job_byte_limit()),
              "the job index holds what a rebuild would");
  for (const auto& [at, id] : schedule.job_index().retries()) {
    const Job& job = schedule.jobs().at(id);
    // For each released job, the pins a sweep keeps must be exactly its pins that are still
    // stored.
    base::check(kept_pins(job, store, schedule.job_byte_limit()).size() ==
                    static_cast<std::size_t>(std::count_if(job.pins.begin(), job.pins.end(),
                                                           [&](std::uint64_t key) { return store.meshes().contains(key); })),
                "a released job's stored pins are those a sweep keeps");
  }
}

bool window_is_free(const Schedule& schedule, const SquareMask& cells) {
  const auto box = cells.bounds();
  if (!box || schedule.groups().empty()) return true;
  // The bounds are held in int64, so adding the clearance cannot overflow int32.
  const std::int64_t bx0 = std::int64_t{(*box)[0]} - kGroupClearance, by0 = std::int64_t{(*box)[1]} - kGroupClearance;
  const std::int64_t bx1 = std::int64_t{(*box)[2]} + kGroupClearance, by1 = std::int64_t{(*box)[3]} + kGroupClearance;
  std::optional<SquareMask> near;  // the cells within the clearance of a window cell, made when first needed
  for (const auto& [id, group] : schedule.groups()) {
    // Groups whose bounding box misses the widened window are skipped before any cell test.
    if (!(group.max_x >= bx0 && group.min_y <= by1 && group.max_y >= by0 && group.min_x <= bx1)) continue;
    // The widened mask is built only when some group's box overlaps.
    if (!near) near = widen(cells, kGroupClearance);
    const std::int64_t from = std::max<std::int64_t>(bx0, group.min_x), to = std::min<std::int64_t>(bx1, group.max_x);
    // The low y is clamped to the int32 range, so the cast in the lookup is exact.
    const std::int64_t low_y = std::max<std::int64_t>(by0, std::numeric_limits<std::int32_t>::min());
    for (std::int64_t x = from; x <= to; ++x) {
      // For each column in the overlap, the group's frame cells from low_y up to by1 are tested
      // against the widened window.
      for (auto it = group.frame_cells.lower_bound({static_cast<std::int32_t>(x), static_cast<std::int32_t>(low_y)});
           it != group.frame_cells.end() && it->first == x && it->second <= by1; ++it)
        if (near->contains(*it)) return false;
    }
  }
  return true;
}

bool over_budget(const Schedule& schedule, std::uint64_t job_id) {
  const Job* job = schedule.job(job_id);
  if (!job) return false;
  const Store& store = schedule.store();
  std::uint64_t groups = 0;
  for (const auto& [id, group] : schedule.groups()) {
    // The square test is a cheap filter before the full wanted test.
    if (!squares_meet(group, job->wanted)) continue;
    if (group_wanted_by(group, *job)) groups += 1;
  }
  // Before any piece is measured, a fixed per-group figure stands in for the mean.
  const std::uint64_t mean = schedule.measured_groups() == 0 ? kUnmeasuredGroupBytes
                                                             : schedule.measured_bytes() / schedule.measured_groups();
  const std::uint64_t limit = schedule.job_byte_limit();
  // What the job holds only grows with each pin counted: the pins are counted until it is over,
  // so that a job with many pins costs what its limit holds, not what it pins.
  std::uint64_t held = base::saturating_mul<std::uint64_t>(groups, mean);
  // Example: 2 groups and a mean of 100 give held = 200, so a limit of 250 (below 300) is over
  // budget before any pin is counted.
  if (held != 0 && limit < base::saturating_add<std::uint64_t>(held, mean)) return true;
  for (const std::uint64_t key : job->pins) {
    const auto entry = store.meshes().find(key);
    // Pins whose mesh is gone are skipped.
    if (entry == store.meshes().end()) continue;
    held = base::saturating_add<std::uint64_t>(held, entry_bytes(entry->second));
    if (limit < base::saturating_add<std::uint64_t>(held, mean)) return true;
  }
  return false;
}

std::vector<mesh::CellHolder> holders_of(const Store& store, const std::set<Cell>& cells) {
  std::vector<mesh::CellHolder> holders;
  holders.reserve(cells.size());
  for (const Cell& c : cells) {
    // There is one holder for each cell, in set order, with the store's key for that cell.
    holders.push_back(mesh::CellHolder{c.first, c.second, store.cell_map().key_of(c)});
  }
  return holders;
}

bool group_wanted_by(const SampledGroup& group, const Job& job) {
  // Jobs of another theatre never want the group.
  if (!base::same_theatre(group.theatre, job.theatre)) return false;
  return job.wanted.meets(group.cell_mask());
}

}  // namespace qm::work
