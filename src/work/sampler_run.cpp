#include "work/sampler_run.hpp"

#include <algorithm>
#include <utility>

#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "base/fault.hpp"
#include "platform/handback.hpp"
#include "platform/heap_trim.hpp"
#include "work/schedule_limits.hpp"
#include "work/store_eviction.hpp"
#include "work/schedule_hold.hpp"
#include "work/worker_message.hpp"

namespace qm::work {

namespace {

platform::Nanos elapsed_since(platform::Instant t) { return saturating_sub(platform::monotonic_now(), t); }

struct GroupCounts {
  std::uint64_t sampling = 0;
  std::uint64_t sampled = 0;
};

// Where the build checks its invariants: the store holds the same theatre in every hold of one of
// the sampler's steps as in its first (only the sampler's own turn changes it).
void same_theatre_throughout(const Schedule& schedule, const std::string*& first) {
  if constexpr (kCheckInvariants) {
    const std::string* now = schedule.store().theatre().get();
    if (first == nullptr) first = now;
    base::check(now == first, "the theatre stays while the sampler lets the lock go");
  }
}

// Drops the record at `i`, noting the memory its group held at its most (a group given up at its
// memory bound leaves that much free in this thread's heap) where the heap is trimmed: the estimate
// is a walk over the group's points.
void drop_record(std::vector<InFlightGroup>& records, std::size_t i) {
  if (platform::heap_trims()) platform::note_let_go(group_memory_estimate(records[i].run, records[i].work));
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
}

GroupCounts count_groups(const Schedule& schedule) {
  GroupCounts counts;
  for (const auto& [id, group] : schedule.groups()) {
    if (group.state == group_sampling) ++counts.sampling;
    if (group.state == group_sampled) ++counts.sampled;
  }
  return counts;
}

}  // namespace

Sampler::Sampler(TerrainState& state, const host::PhaseSource& phases, host::HeightQueues& queues,
                 std::shared_ptr<platform::Parker> self, GroupAdvance advance)
    : state_(state), phases_(phases), queues_(queues), self_(std::move(self)), advance_(advance) {}

void Sampler::withdraw(InFlightGroup& record) {
  if (record.batch) withdraw_heights(host::QueueKind::sampler, record.batch->table, queues_);
}

void Sampler::track_theatre(const host::MissionPhase& phase) {
  Schedule& schedule = state_.schedule_;
  switch (phase.code) {
    case host::MissionPhase::none:
      return;
    case host::MissionPhase::other_server:
      if (schedule.store().theatre()) schedule.hold_theatre(nullptr);
      return;
    case host::MissionPhase::loading:
    case host::MissionPhase::running:
      if (!phase.theatre) return;
      if (!base::same_present_theatre(schedule.store().theatre(), phase.theatre)) schedule.hold_theatre(base::make_text(*phase.theatre));
      return;
  }
}

bool Sampler::may_start() {
  const Schedule& schedule = std::as_const(state_.schedule_);
  const GroupCounts counts = count_groups(schedule);
  if (counts.sampling >= schedule.run_ahead_limit() || counts.sampled >= kSampledBacklogLimit) return false;
  if (!schedule.store().theatre() || schedule.jobs().empty()) return false;
  // No group starts while those in flight claim all of the terrain work's memory.
  return schedule.claimed_memory() < schedule.work_memory_bound();
}

std::optional<Sampler::ChosenWindow> Sampler::choose_window() {
  Schedule& schedule = state_.schedule_;
  const std::vector<std::uint64_t> ids = mark_held_back(schedule);
  if (ids.empty()) return std::nullopt;
  std::optional<std::pair<std::uint64_t, PlanWindow>> found = next_window(schedule, ids);
  if (!found) return std::nullopt;
  const Job* job = schedule.job(found->first);
  if (!job) base::fault("no entry found for key");
  return ChosenWindow{found->first, std::move(found->second), pass_stamp(schedule), job->theatre};
}

Sampler::MadeStart Sampler::make_start(ChosenWindow chosen) {
  SchedulePlan plan = make_plan(chosen.window);
  SampledGroup group = plan_group(plan);
  return MadeStart{std::move(chosen), std::move(plan), std::move(group)};
}

void Sampler::start_made(MadeStart& made) {
  Schedule& schedule = state_.schedule_;
  schedule.note_served(made.chosen.job_id);
  const std::uint64_t group_id = file_group(schedule, std::move(made.group));
  const SampledGroup* group = schedule.group(group_id);
  if (!group) base::fault("no entry found for key");
  InFlightGroup record;
  record.cells = made.plan.frame_cells.size();
  record.plan = std::move(made.plan);
  record.started = platform::monotonic_now();
  record.theatre = std::move(made.chosen.theatre);
  record.cancel = group->cancel;
  record.group_id = group_id;
  in_flight_.push_back(std::move(record));
}

bool Sampler::file_and_choose(std::optional<MadeStart>& made, std::optional<ChosenWindow>& chosen, bool& choose_later) {
  choose_later = false;
  bool filed = false;
  if (made && may_start()) {
    if (made->chosen.stamp != pass_stamp(state_.schedule_)) {
      // Something the pass reads changed meanwhile: the start stands when the pass still chooses
      // its window, else the window chosen now is made next.
      chosen = choose_window();
      if (!chosen || chosen->job_id != made->chosen.job_id || chosen->window != made->chosen.window) return false;
      chosen.reset();
      choose_later = true;  // this hold has run the pass once: the next window is the next hold's
    }
    start_made(*made);
    filed = true;
  }
  if (!choose_later && may_start()) chosen = choose_window();
  return filed;
}

void Sampler::account_run_ahead(platform::Instant t0) {
  const Schedule& schedule = std::as_const(state_.schedule_);
  const bool behind = in_flight_.size() < schedule.run_ahead_limit() && count_groups(schedule).sampled >= kSampledBacklogLimit;
  if (behind && !run_ahead_since_) {
    run_ahead_since_ = t0;
  } else if (!behind && run_ahead_since_) {
    state_.counters.run_ahead_full.add(saturating_sub(t0, *run_ahead_since_));
    run_ahead_since_.reset();
  }
}

bool Sampler::turn() {
  const platform::Instant t0 = platform::monotonic_now();
  const host::MissionPhase phase = phases_.phase();
  const platform::Instant t1 = platform::monotonic_now();
  ScheduleReleased released;  // destroyed after the lock
  // The first hold keeps the store to the phase's theatre; it and the holds after it expire the
  // jobs due, a few a hold (a job forgets its wanted squares from the index one by one), and take
  // out the records of cancelled groups.
  for (bool first = true, expiring = true; expiring; first = false) {
    if (!first) between_holds(Between::expiries);
    std::vector<InFlightGroup> dropped;  // withdrawn and destroyed after the lock
    {
      ScheduleHold lock(state_);
      Schedule& schedule = state_.schedule_;
      if (first) track_theatre(phase);
      expiring = schedule.expire_jobs(t0, kJobsExpiredPerHold);
      for (std::size_t i = 0; i < in_flight_.size();) {
        if (in_flight_[i].cancel->load()) {
          dropped.push_back(std::move(in_flight_[i]));
          in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      if constexpr (kCheckInvariants) check_invariants(schedule);
      released = schedule.take_released();
    }
    // A cancelled group's questions are withdrawn after the lock: a batch may hold thousands.
    for (InFlightGroup& record : dropped) withdraw(record);
    while (!dropped.empty()) drop_record(dropped, dropped.size() - 1);
    let_go(released);
  }
  std::optional<MadeStart> made;  // destroyed after the lock
  std::optional<ChosenWindow> chosen;
  bool choose_later = false;
  {
    ScheduleHold lock(state_);
    (void)start_and_settle(t0, made, chosen, choose_later, released);
  }
  let_go(released);
  // Each group starts over two holds, its plan made between them without the lock, and a turn
  // may start several. A start that the schedule outran is made again from the window chosen
  // then, a few times in a row at most: the next turn tries again. A start filed after a pass of
  // its own leaves the next window to the next hold.
  for (int outrun = 0; (chosen || choose_later) && outrun < kStartsOutrunPerTurn;) {
    const bool making = chosen.has_value();
    if (making) {
      made = make_start(std::move(*chosen));
      chosen.reset();
    }
    between_holds(Between::starts);
    bool filed = false;
    {
      ScheduleHold lock(state_);
      filed = start_and_settle(t0, made, chosen, choose_later, released);
    }
    made.reset();
    let_go(released);
    if (making) outrun = filed ? 0 : outrun + 1;
  }
  state_.counters.look.add(elapsed_since(t1));
  state_.counters.looks.fetch_add(1);

  bool asking = false;
  if (phase.code == host::MissionPhase::running) {
    for (const InFlightGroup& record : in_flight_) asking = asking || base::same_theatre(record.theatre, phase.theatre);
  }
  queues_.sampler_asking.store(asking ? 1 : 0, std::memory_order_relaxed);

  if (in_flight_.empty()) return true;
  return !process(phase);
}

bool Sampler::start_and_settle(platform::Instant t0, std::optional<MadeStart>& made,
                               std::optional<ChosenWindow>& chosen, bool& choose_later, ScheduleReleased& released) {
  Schedule& schedule = state_.schedule_;
  const platform::Instant t_start = platform::monotonic_now();
  const bool filed = file_and_choose(made, chosen, choose_later);
  state_.counters.start.add(elapsed_since(t_start));
  account_run_ahead(t0);
  (void)split_store_into_cells(schedule);
  if constexpr (kCheckInvariants) check_invariants(schedule);
  released = schedule.take_released();
  return filed;
}

void Sampler::between_holds(Between step) {
  if (between_holds_) between_holds_(step);
  platform::let_waiters_in(state_.schedule_lock(), kLetWaitersIn);
}

// The answers go into the store a chunk at a time, each in a hold of its own that ends with the
// store's eviction, and what that let go of is destroyed after the lock, chunk by chunk. Between
// two chunks other threads take the lock: the builder commits and sweeps (and may evict samples
// put by an earlier chunk), streams file and drop jobs (and the group may be cancelled). None of
// that needs a check here: only this thread's turn changes the store's theatre, so every chunk
// goes into the theatre the batch was asked for; a put is a host's answer for its point, right
// whatever else the store holds or let go of; a sample evicted meanwhile is simply missing at the
// next look-up and asked again; and a cancelled group is dropped at its next step, as it would be
// after a whole batch.
void Sampler::take_answers_in(InFlightGroup& record, const host::AnswerTable::View& view) {
  const platform::Instant t = platform::monotonic_now();
  std::uint64_t zeroed = 0;
  const auto kept = take_answers(record.batch->points, view, record.misses, zeroed);
  const std::size_t chunk = std::max<std::size_t>(points_per_hold_, 1);
  const std::string* theatre = nullptr;  // the store's, at the first hold
  for (std::size_t from = 0;;) {
    const std::size_t most = from + std::min(chunk, kept.size() - from);
    std::size_t to = from;
    ScheduleReleased released;  // destroyed after the lock
    {
      ScheduleHold lock(state_);
      Schedule& schedule = state_.schedule_;
      same_theatre_throughout(schedule, theatre);
      if (from == 0) schedule.charge_heights(record.group_id, kept.size());
      std::uint64_t moved = 0;
      while (to < most && moved < kMovedPerHold) {
        moved += schedule.put_sample(kept[to].first, StoredSample{kept[to].second.zero, kept[to].second.height});
        ++to;
      }
      (void)split_store_into_cells(schedule);
      if constexpr (kCheckInvariants) check_invariants(schedule);
      released = schedule.take_released();
    }
    let_go(released);
    if (to == kept.size()) break;
    from = to;
    between_holds(Between::puts);
  }
  if (zeroed != 0) state_.counters.zeroed_points.fetch_add(zeroed);
  state_.counters.answers.add(elapsed_since(t));
  platform::note_let_go(record.batch->points.size() * kBatchPointBytes);
  record.batch.reset();
}

void Sampler::ask(InFlightGroup& record, std::vector<TerrainPoint> missing) {
  std::vector<host::QuestionItem> items;
  items.reserve(missing.size());
  for (const TerrainPoint& p : missing) {
    items.push_back(host::QuestionItem{static_cast<double>(p.first), static_cast<double>(p.second), host::PointKind::map_height});
  }
  record.points += missing.size();
  state_.counters.points_asked.fetch_add(missing.size());
  auto logged = std::make_shared<AskedPoints>();
  logged->reserve(missing.size());
  for (const TerrainPoint& p : missing) logged->push_back({p.first, p.second});
  state_.asked_log.append(record.theatre, std::move(logged));
  auto table = ask_heights(host::QueueKind::sampler, items, record.theatre, self_, queues_);
  record.batch = HeightBatch{std::move(missing), std::move(table)};
}

void Sampler::give_back(InFlightGroup& record) {
  {
    ScheduleHold lock(state_);
    // The same cells would be planned again and trip the step the same way (a Wait too: it comes
    // only when the store lacks an answer it was just seen to hold), so they are recorded as
    // failed for the theatre and their jobs stop waiting for them.
    state_.schedule_.fail_group(record.group_id);
  }
  notify_all(state_);
}

void Sampler::narrow(InFlightGroup& record) {
  const std::uint64_t estimate = projected_memory_estimate(record.run, group_memory_estimate(record.run, record.work));
  {
    ScheduleHold lock(state_);
    // Nothing for a group no longer listed (room_for narrows only a group of several cells).
    (void)state_.schedule_.narrow_group(record.group_id, estimate);
  }
  notify_all(state_);
}

void Sampler::file(InFlightGroup& record) {
  base::check(!record.taken, "held");
  record.taken = true;
  const platform::Nanos took = elapsed_since(record.started);
  // The group's claim stays what its last look-up settled, an estimate up to its piece build; a
  // group that never looked up claims what it holds now.
  const std::uint64_t estimate = group_memory_estimate(record.run, record.work);
  // The request and the pin are made before the lock is taken (the frame's cells copied and its
  // halo are thousands of cells), and destroyed after it when the group is gone meanwhile.
  mesh::BuildRequest request;
  request.holders = std::move(record.plan.snapshot);
  request.sampling = std::move(record.run);
  request.phase = 1;
  request.refined = std::move(record.work);
  request.refine_done = 1;
  request.cells = record.plan.frame_cells;
  request.ring = std::move(record.plan.taken_in);
  PinRecord pin;
  pin.cells = halo_of(record.plan.frame_cells);
  bool filed = false;
  {
    ScheduleHold lock(state_);
    Schedule& schedule = state_.schedule_;
    if (schedule.group(record.group_id)) {
      if (schedule.group(record.group_id)->memory == 0) schedule.set_group_memory(record.group_id, estimate);
      filed = schedule.mark_sampled(record.group_id, std::move(request), std::move(pin));
    }
  }
  if (!filed) {
    platform::note_let_go(estimate);  // what the group held goes with the request
    return;
  }
  {
    platform::MutexLock lock(state_.last_sampled_lock);
    state_.last_sampled = TurnRecord{record.cells, record.points, record.rounds, took};
  }
  state_.builder.unpark();
}

bool Sampler::make_run(InFlightGroup& record) {
  // Made here rather than with the plan, outside the schedule lock; a frame the lattice cannot
  // hold gives the group back like a step that faults.
  try {
    record.run = plan_run(record.plan.frame_cells, record.plan.narrowed);
    record.run_made = true;
    return true;
  } catch (...) {
    (void)base::caught_message();
    give_back(record);
    return false;
  }
}

// The wanted points are looked up a chunk at a time, each in a hold of its own; the memory check
// comes first, in the first hold, before any point is looked up. Between two chunks the builder's
// commit and sweep may evict samples (the theatre stays: only this thread's turn changes it). The
// look-up copies what it finds, so a sample evicted after its chunk was looked up has served its
// step all the same (its value was the host's answer); one evicted before is missing and asked
// again, as if the sweep had come before the look-up.
platform::Result<Sampler::HeldPoints, GroupRoom> Sampler::look_up(const InFlightGroup& record,
                                                               const std::vector<TerrainPoint>& wanted) {
  HeldPoints out;
  // Both lists have room for every point before the lock is taken: a list that grew under it would
  // copy itself there, a level's millions of points at once.
  out.held.reserve(wanted.size());
  out.missing.reserve(wanted.size());
  // The group belongs to this thread: its estimate (a walk over its points) is made before the
  // lock is taken.
  const std::uint64_t estimate = group_memory_estimate(record.run, record.work);
  const std::size_t chunk = std::max<std::size_t>(points_per_hold_, 1);
  const std::string* theatre = nullptr;  // the store's, at the first hold
  for (std::size_t from = 0;;) {
    const std::size_t to = from + std::min(chunk, wanted.size() - from);
    ScheduleReleased released;  // the groups given back, destroyed after the lock
    {
      ScheduleHold lock(state_);
      same_theatre_throughout(state_.schedule_, theatre);
      // The group's memory is settled before its heights are asked: it goes on with its estimate
      // claimed (and younger groups given back while the claims pass the bound), waits for older
      // groups, or is given back to be sampled as smaller windows.
      if (from == 0) {
        Schedule& schedule = state_.schedule_;
        const GroupRoom room = room_for(schedule, record.group_id, estimate);
        if (room != GroupRoom::go) return platform::failure(room);
        schedule.set_group_memory(record.group_id, estimate);
        (void)make_room(schedule, record.group_id);
        released = schedule.take_released();
      }
      const SampleTable& samples = state_.schedule_.store().samples();
      for (std::size_t i = from; i < to; ++i) {
        const TerrainPoint& p = wanted[i];
        if (const StoredSample* s = samples.find(p)) {
          if (out.missing.empty()) out.held.push_back(*s);
        } else {
          out.missing.push_back(p);
        }
      }
    }
    if (to == wanted.size()) break;
    from = to;
    between_holds(Between::look_ups);
  }
  return out;
}

Sampler::RecordStep Sampler::advance_record(InFlightGroup& record, const AnswerMap& answers) {
  const platform::Instant t = platform::monotonic_now();
  const StepOutcome outcome = advance_(record.run, record.work, answers, mesh::faces_stop_check(*record.cancel));
  state_.counters.advance.add(elapsed_since(t));
  state_.counters.advances.fetch_add(1);
  if (!outcome) {
    switch (outcome.error()) {
      case StepFailure::unanswered:
      case StepFailure::fault:
        give_back(record);
        return RecordStep::drop;
      case StepFailure::stopped:
        return RecordStep::drop;
    }
  }
  ++record.rounds;
  if (group_complete(record.run, record.work)) {
    file(record);
    return RecordStep::drop;
  }
  // Otherwise the same record again (a set cancel flag removes it first).
  return RecordStep::again;
}

Sampler::RecordStep Sampler::step_record(InFlightGroup& record, const host::MissionPhase& phase) {
  if (record.cancel->load()) {
    withdraw(record);
    return RecordStep::drop;
  }
  if (!record.run_made && !make_run(record)) return RecordStep::drop;
  if (record.batch) {
    if (record.batch->table->pending() != 0) return RecordStep::wait;
    take_answers_in(record, record.batch->table->view());
  }

  // One look at the store per wanted point, in short holds of the lock; the answers are made after.
  const std::vector<TerrainPoint>* wanted = wanted_points(record.run, record.work);
  platform::Result<HeldPoints, GroupRoom> look = HeldPoints{};
  if (wanted) look = look_up(record, *wanted);
  if (!look) {
    if (look.error() == GroupRoom::wait) return RecordStep::wait;
    narrow(record);
    return RecordStep::drop;
  }
  if (!look->missing.empty()) {
    if (phase.code == host::MissionPhase::running && base::same_theatre(record.theatre, phase.theatre)) {
      ask(record, std::move(look->missing));
    }
    return RecordStep::wait;
  }
  AnswerMap answers;
  if (wanted) {
    answers.reserve(look->held.size());
    for (std::size_t k = 0; k < look->held.size(); ++k) {
      if (const std::optional<SampleAnswer> a = answer_of_sample(look->held[k].zero_mark, look->held[k].height))
        answers[(*wanted)[k]] = *a;
    }
  }
  return advance_record(record, answers);
}

// The records take turns, one step each, until every one waits or is dropped: a group whose steps
// are long or many does not hold up the others' questions to the host.
bool Sampler::process(const host::MissionPhase& phase) {
  bool removed = false;
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < in_flight_.size();) {
      switch (step_record(in_flight_[i], phase)) {
        case RecordStep::wait:
          ++i;
          break;
        case RecordStep::again:
          again = true;
          ++i;
          break;
        case RecordStep::drop:
          drop_record(in_flight_, i);
          removed = true;
          break;
      }
    }
  }
  return removed;
}

void Sampler::leave() {
  queues_.sampler_asking.store(0, std::memory_order_relaxed);
  for (InFlightGroup& record : in_flight_) withdraw(record);
  while (!in_flight_.empty()) drop_record(in_flight_, in_flight_.size() - 1);
}

void sampler_run(TerrainState& state, const host::PhaseSource& phases, host::HeightQueues& queues,
                 const std::atomic<bool>* stop) {
  std::shared_ptr<platform::Parker> self = platform::current_parker();
  Sampler sampler(state, phases, queues, self);
  while (!(stop && stop->load())) {
    // What the host's thread let go of that the module's threads made is freed here, on this side,
    // and what this thread and the builder let go of goes back to the system once enough did.
    platform::free_returns();
    (void)platform::give_back_let_go();
    if (sampler.turn()) self->park(state.idle_park);
  }
  sampler.leave();
}

}  // namespace qm::work
