/*
 * Tests the numeric helpers: saturating conversion from double to integer, saturating add and
 * multiply, floor division and modulus, two rounding modes, and a total order over every double,
 * signed zeros and NaNs included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/numeric.hpp"

namespace qm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(Saturate, ClampsAtTheLimitsAndMapsNanToZero) {
  struct Case {
    double in;
    std::int32_t i32;
    std::int64_t i64;
    std::uint64_t u64;
  };
  // Conversion truncates toward zero before clamping, so -2.9 gives -2 signed and 0 unsigned. 2^31
  // passes through int64 exactly but clamps for int32, and 2^63 clamps for int64 yet fits in
  // uint64.
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {-0.9, 0, 0, 0},
      {2.9, 2, 2, 2},
      {-2.9, -2, -2, 0},
      {kNan, 0, 0, 0},
      {kInf, INT32_MAX, INT64_MAX, UINT64_MAX},
      {-kInf, INT32_MIN, INT64_MIN, 0},
      {2147483647.0, INT32_MAX, 2147483647, 2147483647},
      {2147483648.0, INT32_MAX, 2147483648, 2147483648},
      {-2147483649.0, INT32_MIN, -2147483649, 0},
      {9223372036854775808.0, INT32_MAX, INT64_MAX, 9223372036854775808ull},
      {18446744073709551616.0, INT32_MAX, INT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::saturate<std::int32_t>(c.in), c.i32) << c.in;
    EXPECT_EQ(base::saturate<std::int64_t>(c.in), c.i64) << c.in;
    EXPECT_EQ(base::saturate<std::uint64_t>(c.in), c.u64) << c.in;
  }
}

TEST(SaturatingArithmetic, StopsAtTheLimitsInsteadOfWrapping) {
  constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kIMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kIMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(base::saturating_add<std::uint64_t>(kUMax - 1, 1), kUMax);
  EXPECT_EQ(base::saturating_add<std::uint64_t>(kUMax - 1, 2), kUMax);
  EXPECT_EQ(base::saturating_add<std::uint64_t>(3, 4), 7u);
  EXPECT_EQ(base::saturating_add<std::int64_t>(kIMax, 1), kIMax);
  EXPECT_EQ(base::saturating_add<std::int64_t>(kIMin, -1), kIMin);
  // Operands of opposite sign cannot overflow, so kIMin + kIMax is the plain -1.
  EXPECT_EQ(base::saturating_add<std::int64_t>(kIMin, kIMax), -1);
  EXPECT_EQ(base::saturating_add<std::int64_t>(-5, 3), -2);
  // kUMax / 2 times 2 is kUMax - 1 and fits, while one more in the first factor overflows and
  // saturates.
  EXPECT_EQ(base::saturating_mul<std::uint64_t>(kUMax / 2, 2), kUMax - 1);
  EXPECT_EQ(base::saturating_mul<std::uint64_t>(kUMax / 2 + 1, 2), kUMax);
  EXPECT_EQ(base::saturating_mul<std::uint64_t>(0, kUMax), 0u);
}

TEST(FloorDiv, RoundsTowardNegativeInfinity) {
  struct Case {
    std::int64_t a, b, q, r;
  };
  // The quotient rounds down and the remainder takes the divisor's sign: -7 / 2 is -4 with
  // remainder 1, and -65 / 64 is -2 with remainder 63.
  const Case cases[] = {{7, 2, 3, 1}, {-7, 2, -4, 1}, {-8, 2, -4, 0}, {-1, 64, -1, 63}, {0, 64, 0, 0}, {-64, 64, -1, 0},
                        {-65, 64, -2, 63}};
  for (const Case& c : cases) {
    EXPECT_EQ(base::floor_div(c.a, c.b), c.q) << c.a << "/" << c.b;
    EXPECT_EQ(base::floor_mod(c.a, c.b), c.r) << c.a << "%" << c.b;
  }
}

TEST(Rounding, HalvesAwayAndHalvesEven) {
  const double in[] = {0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 2.4999, 2.5001};
  const double away[] = {1, 2, 3, -1, -2, -3, 2, 3};
  // Ties go away from zero in one mode and to the even neighbour in the other. Values just off a
  // tie, 2.4999 and 2.5001, round to the nearer integer in both modes.
  const double even[] = {0, 2, 2, -0.0, -2, -2, 2, 3};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(base::round_half_away(in[i]), away[i]) << in[i];
    EXPECT_EQ(base::round_half_even(in[i]), even[i]) << in[i];
  }
}

TEST(TotalOrder, SortsEveryDouble) {
  std::vector<double> values = {1.0, -0.0, kNan, -kInf, 0.0, kInf, -1.0, -kNan};
  // total_order_less puts negative NaN first, positive NaN last and -0.0 before 0.0, so sort gets
  // a strict order even when NaNs are present.
  std::sort(values.begin(), values.end(), base::total_order_less);
  EXPECT_TRUE(std::isnan(values[0]) && std::signbit(values[0]));
  EXPECT_EQ(values[1], -kInf);
  EXPECT_EQ(values[2], -1.0);
  EXPECT_TRUE(values[3] == 0.0 && std::signbit(values[3]));
  EXPECT_TRUE(values[4] == 0.0 && !std::signbit(values[4]));
  EXPECT_EQ(values[5], 1.0);
  EXPECT_EQ(values[6], kInf);
  EXPECT_TRUE(std::isnan(values[7]) && !std::signbit(values[7]));
}

}  // namespace
}  // namespace qm
