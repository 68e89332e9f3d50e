/*
 * Turns a terrain request's query string into latitude/longitude points, gives each point an
 * equality key, and measures great-circle distance for the map range check. `parse_terrain_points`
 * first finds the first "points=" parameter among the '&'-separated pieces and decodes its
 * escapes. It then splits the value on ';' into points and each point at its first ','.
 * `within_map_range` is built on `great_circle_km`. Every failure returns one of the fixed
 * `terrain_errors` messages.
 */
#include "geo/terrain_points.hpp"

#include <cmath>
#include <string>

#include "base/numeric.hpp"
#include "base/text_rules.hpp"

namespace qm::geo {

namespace {

// 1 to 32 characters: a plain decimal number.
platform::Parsed<double> parse_number(std::string_view text) {
  // The length limit is checked before any parsing, so an empty side such as the longitude of
  // "12.5," fails here.
  if (text.empty() || text.size() > 32) return platform::failure("not 1 to 32 characters");
  return base::parse_plain_decimal(text);
}

}  // namespace

platform::Parsed<std::vector<LatLon>> parse_terrain_points(std::string_view query) {
  std::vector<LatLon> points;
  std::optional<std::string_view> raw;
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    // The piece runs to the next '&', or to the end of the query when there is none.
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The match is only at the start of a piece, so "xpoints=..." is not taken; substr on a
    // shorter piece just yields fewer characters.
    if (piece.substr(0, 7) == "points=") {
      raw = piece.substr(7);
      break;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!raw) {
    return platform::failure(terrain_errors::kMissing);
  }
  // Escapes are decoded only after the parameter is cut out, so the '&' split above sees only the
  // raw text.
  const std::string value = base::decode_escapes(*raw, ",;");
  // "points=" with nothing after it ends here.
  if (value.empty()) {
    return platform::failure(terrain_errors::kEmpty);
  }
  const std::string_view text(value);
  for (std::size_t start = 0;;) {
    const std::size_t semi = text.find(';', start);
    const std::string_view piece = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // This is checked before each piece is parsed, so 200 points pass and any 201st piece fails,
    // even an empty one.
    if (points.size() >= kTerrainPointsPerRequest) {
      return platform::failure(terrain_errors::kTooMany);
    }
    const std::size_t comma = piece.find(',');
    if (comma == std::string_view::npos) {
      return platform::failure(terrain_errors::kNeedsComma);
    }
    const platform::Parsed<double> lat = parse_number(piece.substr(0, comma));
    if (!lat) return platform::failure(terrain_errors::kNotANumber);
    const platform::Parsed<double> lon = parse_number(piece.substr(comma + 1));
    if (!lon) return platform::failure(terrain_errors::kNotANumber);
    // The bounds are inclusive, so a latitude of exactly 90 or a longitude of exactly -180 is
    // accepted.
    if (std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) {
      return platform::failure(terrain_errors::kOutOfRange);
    }
    points.push_back({*lat, *lon});
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return points;
}

PointKey point_key(const LatLon& point) {
  // For example, a latitude of 12.34567895 becomes 123456789.5, which rounds to 123456790.
  return {base::saturate<std::int64_t>(std::round(point.lat * 1e7)), base::saturate<std::int64_t>(std::round(point.lon * 1e7))};
}

double great_circle_km(const LatLon& a, const LatLon& b) {
  const double phi = a.lat * base::kRadiansPerDegree, lambda = a.lon * base::kRadiansPerDegree;
  const double phi0 = b.lat * base::kRadiansPerDegree, lambda0 = b.lon * base::kRadiansPerDegree;
  const double s1 = std::sin((phi - phi0) / 2.0);
  const double s2 = std::sin((lambda - lambda0) / 2.0);
  const double h = s1 * s1 + std::cos(phi) * std::cos(phi0) * s2 * s2;
  // The haversine form gives 2R·asin(√h) with 12742.0176 as 2R. fmin clamps rounding just above 1,
  // which could occur for antipodal points, so asin stays defined.
  return 12742.0176 * std::asin(std::fmin(1.0, std::sqrt(h)));
}

bool within_map_range(const LatLon& point, const LatLon& origin) {
  if (!std::isfinite(point.lat) || !std::isfinite(point.lon)) return false;
  // The limit is inclusive: a point exactly 2000 km away is in range.
  return great_circle_km(point, origin) <= 2000.0;
}

}  // namespace qm::geo
