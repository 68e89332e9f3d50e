#pragma once
// Small text rules the server applies to what peers send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "base/utf8.hpp"

namespace qm::base {

bool ascii_iequals(std::string_view a, std::string_view b);

// Removes leading and trailing Unicode white space (the module's `trim_white_space`).
inline std::string_view trim_unicode_space(std::string_view text) { return trim_white_space(text); }

// The one decoder of a query value's escapes, "%" and two hex digits of either case for a byte, in
// its two readings:
//
// - `decode_query_value`: every escape decoded and "+" a space; none when a "%" is not followed by
//   two hex digits.
// - `decode_escapes`: only the escapes of the bytes in `bytes` decoded (the separators a value's own
//   syntax uses); every other escape, a "%" not followed by two hex digits and "+" stay as they are,
//   for the value's own checks to refuse.
std::optional<std::string> decode_query_value(std::string_view raw);
std::string decode_escapes(std::string_view raw, std::string_view bytes);

// A decimal port: digits after an optional "+", no overflow.
platform::Parsed<std::uint16_t> parse_port(std::string_view text);

}  // namespace qm::base
