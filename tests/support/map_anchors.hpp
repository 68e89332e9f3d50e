#pragma once
// The anchors a host hands over for a map: the nine anchor map points converted to latitude and
// longitude, by the transverse Mercator formulas or by a list of conversions made elsewhere.
#include <array>
#include <cstddef>
#include <vector>

#include "geo/tm.hpp"
#include "host/anchors.hpp"

namespace qm::test {

// The anchors of the nine (latitude, longitude) pairs, in the order of the map points.
inline host::Anchors anchors_of(const std::vector<std::array<double, 2>>& lat_lon) {
  host::Anchors anchors;
  anchors.present = 1;
  for (std::size_t k = 0; k < host::Anchors::kMapPoints.size(); ++k) {
    anchors.values[2 * k] = lat_lon.at(k)[0];
    anchors.values[2 * k + 1] = lat_lon.at(k)[1];
  }
  return anchors;
}

// The anchors of a transverse Mercator map.
inline host::Anchors tm_anchors(const geo::TmParams& tm) {
  std::vector<std::array<double, 2>> lat_lon;
  for (const auto& [x, z] : host::Anchors::kMapPoints) {
    const auto [lat, lon] = geo::tm_inverse_point(tm, x, z);
    lat_lon.push_back({lat, lon});
  }
  return anchors_of(lat_lon);
}

}  // namespace qm::test
