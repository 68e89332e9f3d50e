#pragma once
// What the module's threads let go of goes back to the system soon after, not at the heap's
// leisure.
//
// The large blocks of a group's working memory (the hash tables' bucket arrays and the largest
// vectors of its sampling run, refine pass and piece build) are mapped for themselves and go back
// to the system as they are freed (platform/page_block.hpp). The rest of it, a batch of heights and
// a sweep's evicted meshes are freed into the heap of the thread that frees them, and a heap keeps
// free memory for its next blocks. So the module's workers note what they let go of, and once
// enough was let go, or some was and nothing more for a while, the one of them that looks next
// gives the heap's free pages back to the system (`trim_heaps`, heap.hpp: the module's own heap on
// Windows, compacted; with glibc nothing, and `heap_trims` says so, so that nothing is walked to
// count for it), holding no lock of the module. Between two trims at least kTrimGap passes: each
// one walks the heap under its lock.
#include <atomic>
#include <cstdint>

#include "platform/time.hpp"

namespace qm::platform {

// Let go of this much since the last trim, the heaps are trimmed at the next look.
inline constexpr std::uint64_t kTrimAfterBytes = std::uint64_t{32} << 20;
// Less than that is given back once nothing more was let go for this long.
inline constexpr Nanos kTrimQuiet = 2s;
// The least time from one trim to the next.
inline constexpr Nanos kTrimGap = 1s;

// The count of what the module's threads let go of since the heaps were last trimmed, and the
// rule above on it. Any thread may note and look at once.
class LetGoMemory {
 public:
  // About `bytes` of heap were let go of at `now`.
  void note(std::uint64_t bytes, Instant now) noexcept;
  // Whether the heaps are to be trimmed at `now`: true to one caller, which trims them, and what was
  // noted up to then is counted as given back.
  bool take_due(Instant now) noexcept;
  // Bytes noted since the last trim that `take_due` gave.
  std::uint64_t noted() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  static std::int64_t ticks(Instant t) noexcept;

  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> last_note_{0};
  std::atomic<std::int64_t> last_trim_{INT64_MIN};
};

// The process's count, which the two functions below use.
LetGoMemory& let_go_memory() noexcept;

// Notes that the calling thread let go of about `bytes` of heap.
void note_let_go(std::uint64_t bytes) noexcept;

// On a module thread that holds no lock: trims the heaps when the process's count says so. True
// when it did.
bool give_back_let_go() noexcept;

}  // namespace qm::platform
