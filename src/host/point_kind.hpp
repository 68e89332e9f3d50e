#pragma once
// What the two coordinates of a question to the host are and what the host answers. The number of
// each kind is the third result of `terrain_point`, which the host's script reads.
#include <cstdint>

namespace qm::host {

enum class PointKind : std::uint8_t {
  map_height = 1,         // map x, z -> a = height (the terrain route under a transverse Mercator, the sampler)
  map_to_geographic = 2,  // map x, z -> a = latitude, b = longitude (block samples)
  geographic_to_map = 3,  // latitude, longitude -> a = map x, b = map z (area outlines)
  geographic_height = 4,  // latitude, longitude -> a = height (the terrain route on other maps)
};

// The number the host's script sees.
constexpr std::uint8_t point_kind_number(PointKind kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace qm::host
