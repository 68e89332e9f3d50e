// The terrain route's points parameter, point keys and the distance rule.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "geo/terrain_points.hpp"

using namespace qm;
namespace err = qm::geo::terrain_errors;

// Each query must fail with exactly the listed error text. The name match is exact, so "xpoints"
// and "Points" count as missing, and only the first points parameter is read, even when it is
// empty. A trailing ";" leaves an item without a comma. Signs, exponents, escapes inside a number
// and a 33-character number are refused as not numbers.
TEST(TerrainPoints, ErrorTexts) {
  std::string many = "points=";
  // 200 complete points with a trailing separator, so one more item makes 201. The "garbage" case
  // shows the count is refused before that 201st item is parsed.
  for (int i = 0; i < 200; ++i) many += "1,2;";
  struct Case {
    std::string query;
    std::string_view error;
  };
  const Case cases[] = {
      {"", err::kMissing},
      {"xpoints=1,2", err::kMissing},
      {"a=1&Points=1,2", err::kMissing},
      {"points=", err::kEmpty},
      {"a=b&points=&points=1,2", err::kEmpty},  // the first parameter counts
      {"points=1,2;", err::kNeedsComma},
      {"points=1,2;3", err::kNeedsComma},
      {"points=1,2,3", err::kNotANumber},
      {"points=+1,2", err::kNotANumber},
      {"points=1e2,2", err::kNotANumber},
      {"points=1,123456789012345678901234567890123", err::kNotANumber},  // 33 characters
      {"points=.,2", err::kNotANumber},
      {"points=-,2", err::kNotANumber},
      {"points=1.2.3,2", err::kNotANumber},
      {"points=1-2,2", err::kNotANumber},
      {"points=%41,2", err::kNotANumber},
      {"points=90.5,2", err::kOutOfRange},
      {"points=0,-180.000001", err::kOutOfRange},
      {many + "1,2", err::kTooMany},
      {many + "garbage", err::kTooMany},
  };
  for (const auto& c : cases) {
    const auto parsed = geo::parse_terrain_points(c.query);
    // The query is cut to 60 characters so that the 800-character case stays readable in a failure
    // message.
    ASSERT_FALSE(parsed.ok()) << c.query.substr(0, 60);  // so no points
    EXPECT_EQ(parsed.error(), c.error) << c.query.substr(0, 60);
  }
}

// Parameters before and after points are skipped. Both bounds, 90 and -180, are accepted. ".5" and
// "5." parse as numbers. Escaped separators (%2C, %3B, either case) split pairs as the plain ones
// do.
TEST(TerrainPoints, AcceptedPoints) {
  const auto plain = geo::parse_terrain_points("x=1&points=90,-180;-45.5,12.25;.5,5.&y=2");
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_EQ(plain.value().size(), 3u);
  EXPECT_EQ(plain.value()[0].lat, 90.0);
  EXPECT_EQ(plain.value()[0].lon, -180.0);
  EXPECT_EQ(plain.value()[2].lat, 0.5);
  const auto escaped = geo::parse_terrain_points("points=90%2C-180%3B-45.5%2c12.25%3b.5,5.");
  ASSERT_TRUE(escaped.ok());
  ASSERT_EQ(escaped.value().size(), 3u);
  EXPECT_EQ(escaped.value()[1].lon, 12.25);
  // Exactly 200 points are accepted, against the refused 201 above.
  std::string many = "points=1,2";
  for (int i = 1; i < 200; ++i) many += ";1,2";
  EXPECT_EQ(geo::parse_terrain_points(many).value().size(), 200u);
}

// Keys count in units of 1e-7 degree: 1.00000005 gives 10000001, 1.00000004 gives 10000000, and
// negatives mirror. NaN gives 0 and 1e300 saturates at the int64 maximum. The range check follows
// the 2000 km rule, and a NaN point is out of range.
TEST(TerrainPoints, KeysAndDistance) {
  EXPECT_EQ(geo::point_key({1.00000005, -1.00000005}), (geo::PointKey{10000001, -10000001}));
  EXPECT_EQ(geo::point_key({1.00000004, 2.0}), (geo::PointKey{10000000, 20000000}));
  EXPECT_EQ(geo::point_key({std::numeric_limits<double>::quiet_NaN(), 1e300}),
            (geo::PointKey{0, std::numeric_limits<std::int64_t>::max()}));
  const geo::LatLon origin{45.0, 35.0};
  // Moving along the meridian, km / (12742.0176 / 2) is the angle in radians, which the factor
  // turns into degrees north of 45.
  const auto at_km = [](double km) { return geo::LatLon{45.0 + 2.0 * km / 12742.0176 * 57.29577951308232, 35.0}; };
  EXPECT_TRUE(within_map_range(at_km(1999.5), origin));
  EXPECT_FALSE(within_map_range(at_km(2000.5), origin));
  EXPECT_NEAR(great_circle_km(at_km(2500.0), origin), 2500.0, 1e-6);
  EXPECT_FALSE(within_map_range({std::numeric_limits<double>::quiet_NaN(), 35.0}, origin));
}
