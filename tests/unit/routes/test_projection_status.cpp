// The status document's "projection" member.
#include <gtest/gtest.h>

#include <limits>

#include "geo/projection_status.hpp"
#include "routes/status_mesh.hpp"
#include "map_anchors.hpp"
#include "test_projection_proj.hpp"

using namespace qm;

namespace {

// The "projection" object as the status document writes it.
std::string projection_json(const geo::Projection& projection) {
  std::string out;
  base::JsonWriter w(out);
  // The member as it would appear inside the status document, written through a writer of its own.
  routes::projection_value(w, projection);
  return out;
}

// The object of the projection the status shows for a snapshot, or "busy".
std::string status_projection_json(geo::ProjectionCache& cache, const host::Snapshot& snapshot, platform::LockWait how) {
  // An empty Tried means the cache lock could not be taken under try_only, shown here as "busy".
  const platform::Tried<geo::Projection> projection = status_projection(cache, snapshot, how);
  return projection ? projection_json(*projection) : "busy";
}

}  // namespace

// centralMeridian and scale keep nine decimals, the offsets four and worstMetres six. So worst
// 1.25e-7 is expected as 0.000000, and an infinite worst as null. Only tm writes its parameters.
TEST(ProjectionJson, EachKindWithItsDecimals) {
  geo::Projection none;
  EXPECT_EQ(projection_json(none), "{\"kind\":\"none\"}");
  geo::Projection tm;
  tm.kind = geo::Projection::kind_tm;
  tm.central_meridian = 33.0000000004;
  tm.scale = 0.99959999995;
  tm.x_offset = -4998765.43214;
  tm.z_offset = 123456.78905;
  tm.worst = 1.25e-7;
  EXPECT_EQ(projection_json(tm),
            "{\"kind\":\"tm\",\"centralMeridian\":33.000000000,\"scale\":0.999600000,\"xOffset\":-4998765.4321,"
            "\"zOffset\":123456.7891,\"worstMetres\":0.000000}");
  geo::Projection blocks;
  blocks.kind = geo::Projection::kind_blocks;
  blocks.worst = 1234.5678915;
  EXPECT_EQ(projection_json(blocks), "{\"kind\":\"blocks\",\"worstMetres\":1234.567892}");
  blocks.worst = std::numeric_limits<double>::infinity();
  EXPECT_EQ(projection_json(blocks), "{\"kind\":\"blocks\",\"worstMetres\":null}");
}

TEST(ProjectionJson, FromTheSnapshotOfAMissionOnTheOwnServer) {
  // The anchors are made from a map with known tm parameters. The cache must fit those parameters
  // back: zOffset 123456.789 is expected as 123456.7890.
  const std::string map = qm_test::tm_map_definition(33.0, 0.9996, -4998765.4321, 123456.789);
  const auto lat_lon = qm_test::proj_from_map(
      map, std::vector<qm_test::Point2>(host::Anchors::kMapPoints.begin(), host::Anchors::kMapPoints.end()));
  host::MissionInfo mission;
  mission.on_own_server = true;
  mission.anchors = test::anchors_of(lat_lon);
  host::Snapshot snapshot;
  snapshot.mission = mission;
  geo::ProjectionCache cache;
  const std::string expected =
      "{\"kind\":\"tm\",\"centralMeridian\":33.000000000,\"scale\":0.999600000,\"xOffset\":-4998765.4321,"
      "\"zOffset\":123456.7890,\"worstMetres\":0.000000}";
  EXPECT_EQ(status_projection_json(cache, snapshot, platform::LockWait::wait), expected);
  // With the cache lock free, try_only must give the same object as waiting.
  EXPECT_EQ(status_projection_json(cache, snapshot, platform::LockWait::try_only), expected);

  snapshot.mission->on_own_server = false;
  // Off the own server, as with no anchors or no mission below, the kind is "none".
  EXPECT_EQ(status_projection_json(cache, snapshot, platform::LockWait::try_only), "{\"kind\":\"none\"}");
  snapshot.mission->on_own_server = true;
  snapshot.mission->anchors.present = 0;
  EXPECT_EQ(status_projection_json(cache, snapshot, platform::LockWait::wait), "{\"kind\":\"none\"}");
  EXPECT_EQ(status_projection_json(cache, host::Snapshot{}, platform::LockWait::try_only), "{\"kind\":\"none\"}");
}
