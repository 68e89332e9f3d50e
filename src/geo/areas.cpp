/*
 * Parses the "areas" and "have" query values of a mesh request. parse_areas decodes its separator
 * escapes, checks the characters, and splits the value into rings at "|" and vertices at ";". It
 * reads each ring's first vertex as degrees and every later one as integer deltas. parse_have
 * checks an epoch and id ranges, then hands the ranges to merged_ranges. Both report each failure
 * with one of the fixed area_errors texts.
 */
#include "geo/areas.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/numeric.hpp"
#include "base/text_rules.hpp"

namespace qm::geo {

namespace {

// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(separator, start);
    if (hit == std::string_view::npos) {
      // Example: "a||" gives "a", "", "", and an empty text gives one empty piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, hit - start));
    start = hit + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A first-vertex number: 1 to 16 characters, a plain decimal number at most 360 in magnitude.
platform::Parsed<double> parse_degrees(std::string_view text) {
  constexpr std::string_view kNotDegrees = "not 1 to 16 characters of degrees up to 360";
  if (text.empty() || text.size() > 16) return platform::failure(kNotDegrees);
  const platform::Parsed<double> value = base::parse_plain_decimal(text);
  // Example: 360 and -360 pass, and "360.5" fails. The 16-character cap is applied to the text
  // before parsing.
  if (!value || !(std::fabs(*value) <= 360.0)) return platform::failure(kNotDegrees);
  return value;
}

// 1 to 20 decimal digits whose value fits 64 bits unsigned.
platform::Parsed<std::uint64_t> parse_id(std::string_view text) {
  constexpr std::string_view kNotId = "not 1 to 20 digits of a 64-bit id";
  if (text.empty() || text.size() > 20) return platform::failure(kNotId);
  for (char c : text)
    if (!is_digit(c)) return platform::failure(kNotId);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can exceed 2^64 - 1, as "99999999999999999999" does. from_chars then reports out
  // of range, and the id fails.
  if (ec != std::errc() || end != text.data() + text.size()) return platform::failure(kNotId);
  return value;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

platform::Parsed<std::int64_t> parse_small_int(std::string_view text) {
  constexpr std::string_view kNotSmall = "not 1 to 9 decimal digits after an optional \"-\"";
  const std::size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
  const std::size_t digits = text.size() - sign;
  // At most nine digits keep the magnitude at or below 999999999, so the loop cannot overflow. An
  // empty text or a lone "-" has zero digits and fails.
  if (digits < 1 || digits > 9) return platform::failure(kNotSmall);
  std::int64_t value = 0;
  for (std::size_t i = sign; i < text.size(); ++i) {
    if (!is_digit(text[i])) return platform::failure(kNotSmall);
    value = value * 10 + (text[i] - '0');
  }
  return sign ? -value : value;
}

platform::Parsed<AreaList> parse_areas(std::string_view raw) {
  // Escapes are decoded before the character check, so "%2C" counts as ",". Any other escape keeps
  // its "%" and fails the check.
  const std::string text = base::decode_escapes(raw, ",;|");
  AreaList areas;
  if (text.empty()) return areas;
  for (char c : text) {
    if (!is_digit(c) && c != '.' && c != '-' && c != ',' && c != ';' && c != '|')
      return platform::failure(area_errors::kCharacters);
  }
  for (std::string_view ring_text : split_all(text, '|')) {
    AreaRing ring;
    // The running position is held in whole 1e-5 degrees. Integer sums keep every vertex exact
    // however many deltas precede it, and saturating_add stops at the int64 limits.
    std::int64_t t1 = 0, t2 = 0;
    bool first = true;
    for (std::string_view vertex_text : split_all(ring_text, ';')) {
      const std::size_t comma = vertex_text.find(',');
      // Only the first comma splits, so "1,2,3" leaves "2,3" as the second number, which both
      // parsers refuse. An empty piece from "||" or a trailing "|" fails here too.
      if (comma == std::string_view::npos) return platform::failure(area_errors::kVertex);
      const std::string_view a = vertex_text.substr(0, comma);
      const std::string_view b = vertex_text.substr(comma + 1);
      if (first) {
        const platform::Parsed<double> lat = parse_degrees(a);
        if (!lat) return platform::failure(area_errors::kFirstVertex);
        const platform::Parsed<double> lon = parse_degrees(b);
        if (!lon) return platform::failure(area_errors::kFirstVertex);
        // Example: a first vertex "10.5,20" gives 1050000, 2000000. A following "100,-50" moves
        // these to 1050100, 1999950, stored as 10.501, 19.9995.
        t1 = base::saturate<std::int64_t>(std::round(*lat * 100000.0));
        t2 = base::saturate<std::int64_t>(std::round(*lon * 100000.0));
        first = false;
      } else {
        const platform::Parsed<std::int64_t> d1 = parse_small_int(a);
        if (!d1) return platform::failure(area_errors::kDelta);
        const platform::Parsed<std::int64_t> d2 = parse_small_int(b);
        if (!d2) return platform::failure(area_errors::kDelta);
        t1 = base::saturating_add(t1, *d1);
        t2 = base::saturating_add(t2, *d2);
      }
      ring.vertices.push_back({static_cast<double>(t1) * 0.00001, static_cast<double>(t2) * 0.00001});
    }
    if (ring.vertices.size() < 3) return platform::failure(area_errors::kThreeVertices);
    areas.push_back(std::move(ring));
  }
  return areas;
}

platform::Parsed<HaveRanges> parse_have(std::string_view raw, std::uint64_t current_epoch) {
  const std::string text = base::decode_escapes(raw, ":,");
  if (text.empty()) return HaveRanges{};
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return platform::failure(area_errors::kHaveShape);
  }
  const std::string_view whole(text);
  const std::string_view epoch_text = whole.substr(0, colon);
  const std::string_view ranges_text = whole.substr(colon + 1);
  if (epoch_text.size() != 16 || !std::all_of(epoch_text.begin(), epoch_text.end(), is_hex)) {
    return platform::failure(area_errors::kHaveEpoch);
  }
  HaveRanges ranges;
  if (!ranges_text.empty()) {
    for (std::string_view piece : split_all(ranges_text, ',')) {
      const std::size_t dash = piece.find('-');
      const platform::Parsed<std::uint64_t> a = parse_id(piece.substr(0, dash));
      // A piece without "-" is the single id a-a. "5-" and "-5" leave an empty side, which
      // parse_id refuses, and "1-2-3" leaves "2-3" as its second id.
      const platform::Parsed<std::uint64_t> b = dash == std::string_view::npos ? a : parse_id(piece.substr(dash + 1));
      if (!a || !b || *a > *b) {
        return platform::failure(area_errors::kHaveRanges);
      }
      ranges.push_back({*a, *b});
    }
  }
  // The ranges are checked before the epoch, so a malformed value fails even under an old epoch.
  // Sixteen hex digits always fit 64 bits, so the conversion result is left unchecked.
  std::uint64_t epoch = 0;
  std::from_chars(epoch_text.data(), epoch_text.data() + epoch_text.size(), epoch, 16);
  // With a stale epoch, the caller gets an empty list, as if nothing were held.
  if (epoch != current_epoch) return HaveRanges{};
  return merged_ranges(std::move(ranges));
}

HaveRanges merged_ranges(std::vector<HaveRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const HaveRange& x, const HaveRange& y) {
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  HaveRanges merged;
  for (const HaveRange& r : ranges) {
    if (!merged.empty()) {
      HaveRange& previous = merged.back();
      const std::uint64_t next =
          previous.last == std::numeric_limits<std::uint64_t>::max() ? previous.last : previous.last + 1;
      // Example: 5-7, 1-3, 4-4, 10-12 sort to 1-3, 4-4, 5-7, 10-12. Then 4 ≤ 4 gives 1-4, 5 ≤ 5
      // gives 1-7, and 10 > 8 starts 10-12.
      if (r.first <= next) {
        // A later range may end inside the previous one, as 2-3 does after 1-9, so the larger end
        // is kept.
        previous.last = std::max(previous.last, r.last);
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

}  // namespace qm::geo
