#include "base/span.hpp"

#include <cstring>

#include "base/clock.hpp"
#include "base/testing.hpp"

namespace qm::base {

namespace {
std::vector<SpanEntry>& table() {
  // The calling thread's own spans.
  thread_local std::vector<SpanEntry> entries;
  return entries;
}
}  // namespace

SpanTimer::SpanTimer(const char* name) : name_(name), opened_(platform::monotonic_now()) {}

void span_end(const char* name, platform::Instant opened) noexcept {
  const double seconds = to_seconds(saturating_sub(platform::monotonic_now(), opened));
  try {
    auto& entries = table();
    const std::size_t length = std::strlen(name);
    for (auto& e : entries) {
      if (std::strlen(e.name) == length && std::memcmp(e.name, name, length) == 0) {
        e.total_seconds += seconds;
        e.count += 1;
        return;
      }
    }
    entries.push_back(SpanEntry{name, seconds, 1});
  } catch (...) {
    // Out of memory: the span is dropped; spans have no effect on any output.
  }
}

std::vector<SpanEntry> thread_span_table() { return table(); }

}  // namespace qm::base
