// The mission hook's state on its own: the spacing of the snapshot's publication, the heading on
// the theatre's map and the unit ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "host/host_state.hpp"
#include "host/snapshot.hpp"

namespace qm {
namespace {

TEST(Publication, SpacedByAHundredMillisecondsUnlessAskedForAtOnce) {
  host::LuaState state;
  host::SnapshotSlot slot;
  const platform::Instant t0 = platform::Instant{} + 5s;
  EXPECT_FALSE(slot.publish_if_due(state, t0)) << "nothing changed";

  state.changed = true;
  EXPECT_TRUE(slot.publish_if_due(state, t0)) << "first publication";
  const std::uint64_t first = slot.current()->sequence;
  EXPECT_EQ(first, 1u) << "a slot's first publication";
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(state.last_publication, t0);

  state.changed = true;
  EXPECT_FALSE(slot.publish_if_due(state, t0 + host::kPublicationSpacing / 2)) << "half the spacing later";
  EXPECT_TRUE(state.changed) << "the change waits";
  EXPECT_FALSE(slot.publish_if_due(state, t0 + host::kPublicationSpacing - 1ns));
  EXPECT_TRUE(slot.publish_if_due(state, t0 + host::kPublicationSpacing)) << "the spacing later";
  EXPECT_EQ(slot.current()->sequence, first + 1);

  state.changed = true;
  state.publish_now = true;
  const platform::Instant at_once = t0 + host::kPublicationSpacing + 1ms;
  EXPECT_TRUE(slot.publish_if_due(state, at_once)) << "asked for at once";
  EXPECT_FALSE(state.publish_now);

  state.changed = true;
  EXPECT_FALSE(slot.publish_if_due(state, t0)) << "a clock that went back publishes nothing";
  EXPECT_FALSE(slot.publish_if_due(state, at_once + host::kPublicationSpacing / 2));
  EXPECT_TRUE(slot.publish_if_due(state, at_once + host::kPublicationSpacing));
}

TEST(MapHeading, FollowsTheGridConvergenceOfTheTheatre) {
  constexpr double kTwoPi = 6.283185307179586;
  struct Case {
    const char* theatre;
    double lat, lon, heading;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"Afghanistan", 0.0, 70.0, 1.0, std::round(1.0 * 57.29577951308232 * 10) / 10},  // lat 0: no convergence
      {"Afghanistan", 34.0, 63.0, 1.0, 57.3},
      {"Afghanistan", 34.0, 63.0, kTwoPi - 0.0001, 0.0},  // 359.99... rounds to 360, then 0
      {"Afghanistan", 34.0, 63.0, -0.5, 331.4},
      {"Afghanistan", 34.0, 63.0, 4 * kTwoPi + 0.1, 5.7},
      {"Afghanistan", 34.0, 63.0, std::nan(""), std::nullopt},
      {"Afghanistan", std::nan(""), 63.0, 1.0, std::nullopt},
      {"Afghanistan", 34.0, INFINITY, 1.0, std::nullopt},
      {"afghanistan", 34.0, 63.0, 1.0, std::nullopt},
      {"Caucasus", 34.0, 63.0, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = host::map_heading(c.theatre, c.lat, c.lon, c.heading);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.theatre << " " << c.heading;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.heading;
    }
  }
  // East of the central meridian in the north, grid north lies east of true north (true north lies
  // west of it): a course along grid north is a true heading of the convergence, a few degrees.
  const double c = *host::map_heading("Afghanistan", 35.0, 69.0, 0.0);
  EXPECT_GT(c, 0.0);
  EXPECT_LT(c, 4.0);
  // A heading that would print as "-0.0" prints as 0.0.
  EXPECT_EQ(base::json_number(host::map_heading("Afghanistan", 0.0, 63.0, -0.0), 1), "0.0");
  EXPECT_EQ(base::json_number(host::map_heading("Afghanistan", -10.0, 63.0, -0.0), 1), "0.0");
}

TEST(UnitIds, WholeNumbersBelowTwoToTheFiftyThird) {
  EXPECT_EQ(host::valid_unit_id(1.0), 1u);
  EXPECT_EQ(host::valid_unit_id(9007199254740991.0), 9007199254740991u);
  EXPECT_FALSE(host::valid_unit_id(9007199254740992.0));
  EXPECT_FALSE(host::valid_unit_id(0.0));
  EXPECT_FALSE(host::valid_unit_id(-0.0));
  EXPECT_FALSE(host::valid_unit_id(-1.0));
  EXPECT_FALSE(host::valid_unit_id(1.5));
  EXPECT_FALSE(host::valid_unit_id(std::nan("")));
  EXPECT_FALSE(host::valid_unit_id(INFINITY));
  EXPECT_FALSE(host::valid_unit_id(std::nullopt));
}

}  // namespace
}  // namespace qm
