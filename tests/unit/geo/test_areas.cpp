// Decoding the "areas" and "have" parameters of a mesh request.
#include <gtest/gtest.h>

#include <string>

#include "geo/areas.hpp"

using namespace qm;
namespace err = qm::geo::area_errors;

// The cases bound the accepted form: an optional minus and at most nine digits, so 999999999
// passes while 1000000000 fails, and the zero-padded 0000000001 fails although its value is 1, so
// length alone rejects it; a plus sign, dot, space, doubled or trailing minus, letters and empty
// text all fail, and "-0" gives 0.
TEST(ParseSmallInt, Cases) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},          {"-0", 0},           {"7", 7},         {"-123", -123}, {"999999999", 999999999},
      {"-999999999", -999999999},              {"1000000000", {}}, {"0000000001", {}}, {"", {}},
      {"-", {}},         {"+5", {}},          {"1.5", {}},      {"--1", {}},    {"1-", {}},
      {" 1", {}},        {"1a", {}},
  };
  for (const auto& c : cases) {
    const platform::Parsed<std::int64_t> got = geo::parse_small_int(c.text);
    // The outcome is asserted before the value is read, so a case that wrongly succeeds or fails
    // never dereferences an empty result.
    ASSERT_EQ(got.ok(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
}

// The table fixes the order of the checks: characters first (an 'x', exponent, plus sign, space or
// other percent escape fails even where other faults exist), then vertex shape (empty ring or
// vertex text, a vertex without a comma), then the count of at least three vertices, then the
// first vertex, then the deltas.
TEST(ParseAreas, ErrorTexts) {
  struct Case {
    const char* text;
    std::string_view error;
  };
  // A first-vertex number must lie within plus or minus 360 and have at most 16 characters:
  // "12345678901234.5" has 16 but is too large, and a 17-character tiny fraction fails on length
  // alone. A delta must be a whole number that parse_small_int accepts, so 1.5 and the ten-digit
  // 1234567890 fail.
  const Case cases[] = {
      {"|", err::kVertex},
      {"1,2;3,4;5,6|", err::kVertex},  // a trailing empty ring text
      {"|1,2;3,4;5,6", err::kVertex},
      {"1,2;3,4;5,6;", err::kVertex},  // a trailing empty vertex text
      {"1,2;34;5,6", err::kVertex},
      {"1,2;3,4", err::kThreeVertices},
      {"1,2", err::kThreeVertices},
      {"1,2;3,x", err::kCharacters},   // the character check comes before anything else
      {"1,2;3,4;5,6|1,2;3", err::kVertex},  // a bad vertex in a short ring reports the vertex
      {"1e5,2;3,4;5,6", err::kCharacters},
      {"+1,2;3,4;5,6", err::kCharacters},
      {"1,2;3,4;5,6 ", err::kCharacters},
      {"%41,2;3,4;5,6", err::kCharacters},  // other escapes are not decoded
      {"%2,2;3,4;5,6", err::kCharacters},
      {"360.00001,0;1,1;2,2", err::kFirstVertex},
      {"0,-360.00001;1,1;2,2", err::kFirstVertex},
      {"1.2.3,0;1,1;2,2", err::kFirstVertex},
      {".,0;1,1;2,2", err::kFirstVertex},
      {"-,0;1,1;2,2", err::kFirstVertex},
      {",0;1,1;2,2", err::kFirstVertex},
      {"1,;1,1;2,2", err::kFirstVertex},
      {"1--2,0;1,1;2,2", err::kFirstVertex},
      {"1-,0;1,1;2,2", err::kFirstVertex},
      {"12345678901234.5,0;1,1;2,2", err::kFirstVertex},  // 16 characters but above 360
      {"0.000000000000001,0;1,1;2,2", err::kFirstVertex},  // 17 characters
      {"0.00000000000001,1234567890123456;1,1;2,2", err::kFirstVertex},  // 16 characters each, second too big
      {"1,2,3;1,1;2,2", err::kFirstVertex},               // the second comma lands in the second number
      {"1,2;1.5,1;2,2", err::kDelta},
      {"1,2;-,1;2,2", err::kDelta},
      {"1,2;1234567890,1;2,2", err::kDelta},
      {"1,2;1,2,3;2,2", err::kDelta},
      {"1,2;1,;2,2", err::kDelta},
  };
  for (const auto& c : cases) {
    const auto parsed = geo::parse_areas(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;  // so no value
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Empty text is a successful parse with no rings, unlike "|", which is a vertex error.
TEST(ParseAreas, EmptyTextGivesNoRings) {
  EXPECT_TRUE(geo::parse_areas("").ok());
  EXPECT_TRUE(geo::parse_areas("").value().empty());
}

TEST(ParseAreas, FirstVertexInDegreesThenDeltas) {
  // The first vertex is in degrees and each later pair adds to a running total in units of 1e-5
  // degrees: 100,-200 gives 12.501,-3.252, and -100,200 brings the total back to 12.5,-3.25.
  const auto parsed = geo::parse_areas("12.5,-3.25;100,-200;-100,200");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed.value().size(), 1u);
  const auto& v = parsed.value()[0].vertices;
  ASSERT_EQ(v.size(), 3u);
  EXPECT_DOUBLE_EQ(v[0].lat, 12.5);
  EXPECT_DOUBLE_EQ(v[0].lon, -3.25);
  EXPECT_DOUBLE_EQ(v[1].lat, 12.501);
  EXPECT_DOUBLE_EQ(v[1].lon, -3.252);
  EXPECT_DOUBLE_EQ(v[2].lat, 12.5);
  EXPECT_DOUBLE_EQ(v[2].lon, -3.25);
  // The totals are whole 1e-5 degrees times 0.00001, so equal totals give bitwise-equal vertices.
  EXPECT_EQ(v[0].lat, v[2].lat);
  // Exact equality holds because 12.5 degrees is kept as 1250000 whole units and scaled back by
  // 0.00001.
  EXPECT_EQ(v[0].lat, 1250000 * 0.00001);
}

TEST(ParseAreas, RoundsTheFirstVertexHalfAwayFromZero) {
  // 0.000005 is half a unit and rounds away from zero to 1, and -0.000005 to -1; 360 and -360 lie
  // on the accepted bounds and become 36000000 units.
  const auto parsed = geo::parse_areas("0.000005,-0.000005;0,0;0,0|360,-360;0,0;0,0");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed.value().size(), 2u);
  EXPECT_EQ(parsed.value()[0].vertices[0].lat, 1 * 0.00001);
  EXPECT_EQ(parsed.value()[0].vertices[0].lon, -1 * 0.00001);
  EXPECT_EQ(parsed.value()[1].vertices[0].lat, 36000000 * 0.00001);
  EXPECT_EQ(parsed.value()[1].vertices[0].lon, -36000000 * 0.00001);
}

TEST(ParseAreas, DecodesItsThreeEscapesInEitherCase) {
  // The second ring's fourth vertex totals -5 degrees plus deltas -1, 0 and 1 units, which is -5.0
  // again.
  const auto plain = geo::parse_areas("1.5,2;10,-10;0,20|-5,.5;-1,0;0,-1;1,1");
  // %2C, %3B and %7C stand for the comma, semicolon and bar, and may be mixed with plain
  // separators in one text.
  const auto escaped = geo::parse_areas("1.5%2C2%3B10%2c-10%3b0,20%7C-5%2C.5;-1,0;0,-1;1,1");
  const auto lower = geo::parse_areas("1.5%2c2%3b10,-10;0,20%7c-5,.5;-1,0;0,-1;1,1");
  ASSERT_TRUE(plain.ok());
  for (const auto* other : {&escaped, &lower}) {
    ASSERT_TRUE(other->ok()) << other->error();
    ASSERT_EQ(other->value().size(), plain.value().size());
    for (std::size_t r = 0; r < plain.value().size(); ++r) {
      ASSERT_EQ(other->value()[r].vertices.size(), plain.value()[r].vertices.size());
      for (std::size_t i = 0; i < plain.value()[r].vertices.size(); ++i) {
        EXPECT_EQ(other->value()[r].vertices[i].lat, plain.value()[r].vertices[i].lat);
        EXPECT_EQ(other->value()[r].vertices[i].lon, plain.value()[r].vertices[i].lon);
      }
    }
  }
  EXPECT_EQ(plain.value()[1].vertices.size(), 4u);
  EXPECT_DOUBLE_EQ(plain.value()[1].vertices[3].lat, -5.0);
}

TEST(ParseAreas, DeltasMayCarryVerticesBeyondTheFirstVertexRange) {
  // Only the first vertex is range-checked: two deltas of 999999999 units each add 9999.99999
  // degrees, carrying the latitude from 359 to about 20359.
  const auto parsed = geo::parse_areas("359,0;999999999,0;999999999,0");
  ASSERT_TRUE(parsed.ok());
  EXPECT_DOUBLE_EQ(parsed.value()[0].vertices[2].lat, 359.0 + 2 * 9999.99999);
}

// Text without a colon is a shape error; the epoch before the colon must be exactly 16 hex digits;
// after it come comma-separated numbers or low-high pairs with low not above high, each number at
// most 20 digits and not above 2^64-1.
TEST(ParseHave, ErrorTexts) {
  const std::uint64_t epoch = 0x0123456789abcdefull;
  struct Case {
    const char* text;
    std::string_view error;
  };
  const Case cases[] = {
      {"0123456789abcdef", err::kHaveShape},
      {"0123456789abcde:1", err::kHaveEpoch},
      {"0123456789abcdef0:1", err::kHaveEpoch},
      {"0123456789abcdeg:1", err::kHaveEpoch},
      {":1", err::kHaveEpoch},
      {"0123456789abcdef:5-3", err::kHaveRanges},
      {"0123456789abcdef:1,,2", err::kHaveRanges},
      {"0123456789abcdef:1-", err::kHaveRanges},
      {"0123456789abcdef:-1", err::kHaveRanges},
      {"0123456789abcdef:1,", err::kHaveRanges},
      {"0123456789abcdef:1-2-3", err::kHaveRanges},
      {"0123456789abcdef:+1", err::kHaveRanges},
      {"0123456789abcdef:18446744073709551616", err::kHaveRanges},
      {"0123456789abcdef:000000000000000000001", err::kHaveRanges},  // 21 digits
      {"0123456789abcdef:1:2", err::kHaveRanges},
      {"fedcba9876543210:5-3", err::kHaveRanges},  // another epoch still checks the ranges
  };
  for (const auto& c : cases) {
    const auto parsed = geo::parse_have(c.text, epoch);
    ASSERT_FALSE(parsed.ok()) << c.text;  // so no value
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Results are sorted and merged where ranges overlap or touch: in "10-20,1-2,4,15-30,31" the
// ranges 10-20 and 15-30 overlap and 31 touches 30, giving 10-31, while 2 and 4 stay apart because
// 3 is missing. The maximum value merges without wrapping, uppercase hex is accepted, and a
// different epoch yields no ranges and no error.
TEST(ParseHave, RangesSortedAndMerged) {
  const std::uint64_t epoch = 0x0123456789abcdefull;
  const std::uint64_t max = ~0ull;
  struct Case {
    const char* text;
    geo::HaveRanges ranges;
  };
  const Case cases[] = {
      {"", {}},
      {"0123456789abcdef:", {}},
      {"0123456789ABCDEF:3,1-2", {{1, 3}}},
      {"0123456789abcdef:3,1-2", {{1, 3}}},
      {"0123456789abcdef%3A3%2C1-2", {{1, 3}}},
      {"0123456789abcdef%3a3%2c1-2", {{1, 3}}},
      {"0123456789abcdef:10-20,1-2,4,15-30,31", {{1, 2}, {4, 4}, {10, 31}}},
      {"0123456789abcdef:5,5,5-5", {{5, 5}}},
      {"0123456789abcdef:18446744073709551615", {{max, max}}},
      {"0123456789abcdef:0-18446744073709551615,18446744073709551615,7", {{0, max}}},
      {"0123456789abcdef:18446744073709551614,18446744073709551615", {{max - 1, max}}},
      {"0123456789abcdef:00000000000000000009", {{9, 9}}},  // 20 digits
      {"fedcba9876543210:1-5", {}},                         // another epoch: empty, no error
  };
  for (const auto& c : cases) {
    const auto parsed = geo::parse_have(c.text, epoch);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.ranges) << c.text;
  }
}

TEST(ParseAreas, SixteenCharacterFirstVertexIsAccepted) {
  // Both numbers have 16 characters: 0.00000000000001 rounds to 0 units and -359.99999999999
  // rounds to -36000000.
  const auto parsed = geo::parse_areas("0.00000000000001,-359.99999999999;1,1;2,2");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value()[0].vertices[0].lat, 0.0);
  EXPECT_EQ(parsed.value()[0].vertices[0].lon, -36000000 * 0.00001);
  EXPECT_TRUE(geo::parse_areas("-.5,5.;0,0;0,0").ok()) << "a leading or trailing dot is a number";
}
