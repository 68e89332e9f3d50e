/*
 * Reads the calling thread's theatre when it plays on the own server, and checks or converts two
 * kinds of host values: unit ids and headings.
 */
#include "host/host_state.hpp"

#include <cmath>

#include "base/fault.hpp"
#include "base/numeric.hpp"

namespace qm::host {

std::optional<base::SharedText> current_own_theatre() {
  LuaStateBorrow state;
  if (!state->on_own_server()) return std::nullopt;
  return state->mission->theatre;
}

std::optional<std::uint64_t> valid_unit_id(std::optional<double> value) {
  if (!value) return std::nullopt;
  const double x = *value;
  if (!(x - std::trunc(x) == 0.0)) return std::nullopt;  // also NaN and infinities
  // 0 and negative values fail here, and so does 2^53 itself, so every id that passes is a whole
  // number a double holds exactly.
  if (!(x > 0.0 && x < 9007199254740992.0)) return std::nullopt;
  return static_cast<std::uint64_t>(x);
}

std::optional<double> map_heading(std::string_view theatre, double lat, double lon, double heading_radians) {
  if (!std::isfinite(heading_radians) || theatre != "Afghanistan" || !std::isfinite(lat) || !std::isfinite(lon))
    return std::nullopt;
  // c is the grid convergence in degrees, atan(tan(lon − 63°)·sin lat). At lon 63 it is 0, so the
  // map heading equals the true heading.
  const double c =
      std::atan(std::tan((lon - 63.0) * base::kRadiansPerDegree) * std::sin(lat * base::kRadiansPerDegree)) *
      base::kDegreesPerRadian;
  const double h = c + heading_radians * base::kDegreesPerRadian;
  double r = std::fmod(h, 360.0);
  if (r < 0.0) r += 360.0;
  // Rounding after the wrap can reach 360.0, since 359.96 rounds to 360.0, and the next line turns
  // that into 0.0.
  r = std::round(r * 10.0) / 10.0;
  if (!(r < 360.0)) r -= 360.0;
  // A heading of exactly zero is written as 0.0, never "-0.0".
  if (r == 0.0) r = 0.0;
  return r;
}

}  // namespace qm::host
