#pragma once
// For tests: handles on this layer's locks, which a test holds to see that a caller only tries one;
// the calling thread's span table; and the JSON helpers' appending forms as returned texts.
// Included by tests, and by the files that define what it declares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/span.hpp"
#include "platform/mutex.hpp"

namespace qm::base {

// The last-panic lock.
platform::Mutex& last_panic_lock();

// A copy of the calling thread's span table (defined beside the table).
std::vector<SpanEntry> thread_span_table();

inline std::string json_quote(std::string_view text) {
  std::string out;
  json_quote(out, text);
  return out;
}

inline std::string json_number(std::optional<double> value, std::uint16_t decimals) {
  std::string out;
  json_number(out, value, decimals);
  return out;
}

inline std::string json_opt_string(std::optional<std::string_view> text) {
  std::string out;
  json_opt_string(out, text);
  return out;
}

}  // namespace qm::base
