#pragma once
// Named timing spans: a span adds its elapsed time to the calling thread's table when it ends
// (also when its scope is left by a fault). Nothing in the module reads the tables; tests do.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/time.hpp"

namespace qm::base {

struct SpanEntry {
  const char* name;
  double total_seconds;
  std::uint64_t count;
};

void span_end(const char* name, platform::Instant opened) noexcept;

class SpanTimer {
 public:
  explicit SpanTimer(const char* name);
  ~SpanTimer() { span_end(name_, opened_); }
  SpanTimer(const SpanTimer&) = delete;
  SpanTimer& operator=(const SpanTimer&) = delete;

 private:
  const char* name_;
  platform::Instant opened_;
};

}  // namespace qm::base
