/*
 * Checks the characters itself before calling std::from_chars, so only an optional leading "-",
 * digits and one dot reach the conversion, and the result must be finite.
 */
#include "base/numeric.hpp"

#include <charconv>
#include <system_error>

namespace qm::base {

platform::Parsed<double> parse_plain_decimal(std::string_view text) {
  constexpr std::string_view kNotDecimal = "not a plain decimal number";
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  int digits = 0, dots = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return platform::failure(kNotDecimal);
    }
  }
  // A lone "-" or "." has no digit, and "1.2.3" has two dots; both fail here.
  if (digits == 0 || dots > 1) return platform::failure(kNotDecimal);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return platform::failure(kNotDecimal);
  return value;
}

}  // namespace qm::base
