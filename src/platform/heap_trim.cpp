/*
 * Keeps one process-wide count of the heap bytes that the module's threads let go of, and picks
 * the moment to trim. `note_let_go` adds to the count and stamps the time of the note.
 * `give_back_let_go` asks `take_due`, which lets one caller through per due moment by a
 * compare-exchange on the time of the last trim; that caller then runs `trim_heaps`.
 */
#include "platform/heap_trim.hpp"

#include "platform/heap.hpp"

namespace qm::platform {

std::int64_t LetGoMemory::ticks(Instant t) noexcept {
  return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
}

void LetGoMemory::note(std::uint64_t bytes, Instant now) noexcept {
  if (bytes == 0) return;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  last_note_.store(ticks(now), std::memory_order_relaxed);
}

bool LetGoMemory::take_due(Instant now) noexcept {
  const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  if (bytes == 0) return false;
  const std::int64_t t = ticks(now);
  std::int64_t last = last_trim_.load(std::memory_order_relaxed);
  // INT64_MIN means no trim yet, so the first trim waits for no gap, and `t - last` is never
  // computed on it here.
  if (last != INT64_MIN && t - last < kTrimGap.count()) return false;
  // For example, with 1 MiB noted and the last note 0.5 s ago, the count is under 32 MiB and the 2
  // s of quiet have not passed, so it is not due yet.
  if (bytes < kTrimAfterBytes && t - last_note_.load(std::memory_order_relaxed) < kTrimQuiet.count()) return false;
  if (!last_trim_.compare_exchange_strong(last, t, std::memory_order_relaxed)) return false;  // another took it
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);  // what was noted meanwhile counts toward the next
  return true;
}

LetGoMemory& let_go_memory() noexcept {
  static LetGoMemory memory;  // trivially destroyed: threads still note while the process exits
  return memory;
}

void note_let_go(std::uint64_t bytes) noexcept { let_go_memory().note(bytes, monotonic_now()); }

bool give_back_let_go() noexcept {
  if (!let_go_memory().take_due(monotonic_now())) return false;
  trim_heaps();
  return true;
}

}  // namespace qm::platform
