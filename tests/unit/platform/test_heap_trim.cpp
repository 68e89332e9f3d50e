// When the module's heap is given back to the system: LetGoMemory's rule, on a clock the test holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/heap_trim.hpp"

namespace qm::platform {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// One look of a case: at `at` (from the case's start), first note `bytes` (0: none), then ask
// whether a trim is due.
struct Look {
  Nanos at;
  std::uint64_t bytes;
  bool due;
};

struct TrimCase {
  const char* name;
  std::vector<Look> looks;
};

TEST(LetGoMemory, TrimsOnceEnoughWasLetGoOrOnceQuietAndNeverSoonerThanTheGap) {
  const std::vector<TrimCase> cases = {
      {"nothing let go, nothing to trim", {{0s, 0, false}, {10s, 0, false}}},
      {"a group's worth at once", {{0s, 40 * kMiB, true}, {0s, 0, false}, {5s, 0, false}}},
      {"the limit exactly", {{0s, kTrimAfterBytes, true}}},
      {"a little waits for the quiet", {{0s, kMiB, false}, {1s, 0, false}, {2s, 0, true}, {3s, 0, false}}},
      {"a later note puts the quiet off",
       {{0s, kMiB, false}, {1500ms, kMiB, false}, {3s, 0, false}, {3500ms, 0, true}}},
      {"little notes add up to the limit", {{0s, 16 * kMiB, false}, {500ms, 16 * kMiB, true}}},
      {"the gap holds even past the limit",
       {{0s, 40 * kMiB, true}, {500ms, 40 * kMiB, false}, {999ms, 0, false}, {1s, 0, true}}},
      {"what is noted after a trim counts toward the next",
       {{0s, 40 * kMiB, true}, {0s, kMiB, false}, {1s, 0, false}, {2s, 0, true}}},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    LetGoMemory memory;
    const Instant start = Instant{} + 1000s;
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.at.count());
      if (look.bytes != 0) memory.note(look.bytes, start + look.at);
      EXPECT_EQ(memory.take_due(start + look.at), look.due);
    }
  }
}

}  // namespace
}  // namespace qm::platform
