/*
 * Implements the scoped hold of the terrain state's schedule lock: the constructor takes the lock,
 * and unlock publishes the schedule facts before releasing it. The destructor calls unlock only
 * while owns_ says the lock is held, so an explicit unlock followed by destruction releases once.
 * With QM_HOLD_PROBE, lock stores the call site and the thread's CPU time, and unlock hands the
 * elapsed CPU time to record_hold. record_hold adds it to a per-place table, which is written to a
 * file at intervals.
 */
#include "work/schedule_hold.hpp"

#include "platform/mutex.hpp"
#include "work/terrain_status.hpp"

#ifdef QM_HOLD_PROBE
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#endif

namespace qm::work {

#ifdef QM_HOLD_PROBE
namespace {

struct PlaceTimes {
  std::uint64_t holds = 0;
  platform::Nanos cpu{};
  platform::Nanos longest{};
  std::uint64_t over_100us = 0;
  std::uint64_t over_1ms = 0;
  std::uint64_t over_5ms = 0;
};

// The probe's table, behind a lock of its own taken after the schedule lock is let go. Never
// destroyed: the module's threads outlive the process's static destructors.
struct HoldTimes {
  platform::Mutex lock;
  std::map<std::pair<std::string, std::uint32_t>, PlaceTimes> places QM_GUARDED_BY(lock);
  platform::Instant written QM_GUARDED_BY(lock){};
};

HoldTimes& hold_times() {
  // The function-local static is initialized once, even when several threads make the first call
  // together.
  static HoldTimes* const times = new HoldTimes;
  return *times;
}

void write_table(const char* path, const HoldTimes& times) QM_REQUIRES(times.lock) {
  std::FILE* out = std::fopen(path, "w");
  if (!out) return;
  std::fprintf(out, "%-48s %10s %12s %12s %10s %8s %8s\n", "place", "holds", "cpu_ms", "longest_us", ">100us",
               ">1ms", ">5ms");
  std::vector<std::pair<std::string, PlaceTimes>> rows;
  for (const auto& [place, t] : times.places) rows.emplace_back(place.first + ":" + std::to_string(place.second), t);
  // Rows are sorted by longest hold, descending, so the worst places come first.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.longest > b.second.longest; });
  for (const auto& [place, t] : rows) {
    // Times are in nanoseconds: 2,500,000 ns prints as 2.5 ms of CPU and 2500.0 us longest.
    std::fprintf(out, "%-48s %10llu %12.1f %12.1f %10llu %8llu %8llu\n", place.c_str(),
                 static_cast<unsigned long long>(t.holds), static_cast<double>(t.cpu.count()) / 1e6,
                 static_cast<double>(t.longest.count()) / 1e3, static_cast<unsigned long long>(t.over_100us),
                 static_cast<unsigned long long>(t.over_1ms), static_cast<unsigned long long>(t.over_5ms));
  }
  std::fclose(out);
}

void record_hold(const char* file, std::uint32_t line, platform::Nanos cpu) {
  HoldTimes& times = hold_times();
  platform::MutexLock hold(times.lock);
  PlaceTimes& t = times.places[{file, line}];
  ++t.holds;
  t.cpu += cpu;
  t.longest = std::max(t.longest, cpu);
  // Each bool adds 0 or 1; a 2 ms hold bumps over_100us and over_1ms but not over_5ms.
  t.over_100us += cpu > 100us;
  t.over_1ms += cpu > 1ms;
  t.over_5ms += cpu > 5ms;
  const platform::Instant now = platform::monotonic_now();
  // At most one write per 10 s across all threads; it runs under the probe lock, so other
  // recorders wait for it.
  if (now - times.written < 10s) return;
  times.written = now;
  // Without the environment variable, holds are counted but the table is never written.
  if (const char* path = std::getenv("QM_HOLD_PROBE")) write_table(path, times);
}

}  // namespace
#endif

ScheduleHold::ScheduleHold(TerrainState& state, std::source_location site) : state_(state) { lock(site); }

ScheduleHold::~ScheduleHold() {
  if (owns_) unlock();
}

void ScheduleHold::lock([[maybe_unused]] std::source_location site) QM_NO_THREAD_SAFETY_ANALYSIS {
  state_.schedule_lock().lock();
  owns_ = true;
#ifdef QM_HOLD_PROBE
  site_ = site;
  cpu_at_ = platform::thread_cpu_now();
#endif
}

void ScheduleHold::unlock() QM_NO_THREAD_SAFETY_ANALYSIS {
#ifdef QM_HOLD_PROBE
  const platform::Nanos published_at = platform::thread_cpu_now();
#endif
  // The facts are published while the lock is still held, so they match the schedule as this hold
  // leaves it.
  publish_schedule_facts(state_);
#ifdef QM_HOLD_PROBE
  const platform::Nanos end = platform::thread_cpu_now();
#endif
  owns_ = false;
  state_.schedule_lock().unlock();
#ifdef QM_HOLD_PROBE
  // Recording happens after the schedule lock is released, so the probe's lock and file writes do
  // not lengthen the hold.
  record_hold(site_.file_name(), site_.line(), end - cpu_at_);
  // The publish's own share of every hold, as one more row.
  record_hold("(the publish at the end of each hold)", 0, end - published_at);
#endif
}

}  // namespace qm::work
