#pragma once
// The Earth as the module's maps take it.

namespace qm::geo {

// The WGS 84 equatorial radius (the ellipsoid's semi-major axis), in metres: the transverse
// Mercator's ellipsoid and the Web Mercator's sphere.
inline constexpr double kEarthEquatorialRadius = 6378137.0;

}  // namespace qm::geo
