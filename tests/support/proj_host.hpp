#pragma once
// A host that converts points between a Lambert conformal conic map and latitude/longitude with
// PROJ, for the tests of what asks the host for map conversions: the blocks projection's fits (map
// to geographic) and the regions' outlines (geographic to map).
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/map_conversions.hpp"
#include "test_projection_proj.hpp"

namespace qm::test {

// The map the host converts on.
inline constexpr const char* kLambertMap =
    "+proj=lcc +ellps=WGS84 +lat_1=40 +lat_2=48 +lat_0=44 +lon_0=35 +x_0=0 +y_0=0 +units=m";

// Answers every batch of its one kind of conversion from PROJ and records each batch it was asked.
// A point in `no_pair` is answered without a usable pair; a point that `unanswered` (point index,
// batch size) picks is left unanswered, as by a host whose wait ran out. Every batch must be of its
// kind and within the conversion queue's limit, and of the theatre and wait it expects when set.
struct ProjHost {
  host::PointKind kind;
  std::optional<std::string> theatre;
  std::optional<platform::Nanos> wait;
  std::vector<std::vector<std::array<double, 2>>> asked;
  std::set<std::pair<double, double>> no_pair;
  std::function<bool(std::size_t i, std::size_t size)> unanswered;  // none: every point answered

  explicit ProjHost(host::PointKind kind, std::optional<std::string> theatre = std::nullopt,
                    std::optional<platform::Nanos> wait = std::nullopt)
      : kind(kind), theatre(std::move(theatre)), wait(wait) {}

  host::ConvertPoints converter() {
    return [this](const std::vector<std::array<double, 2>>& points, host::PointKind asked_kind,
                  const host::TheatreRef& asked_theatre, platform::Nanos asked_wait) {
      EXPECT_EQ(asked_kind, kind);
      EXPECT_LE(points.size(), host::kConversionQueueLimit);
      if (theatre) {
        EXPECT_EQ(*asked_theatre, *theatre);
      }
      if (wait) {
        EXPECT_EQ(asked_wait, *wait);
      }
      asked.push_back(points);
      const auto converted = kind == host::PointKind::map_to_geographic ? qm_test::proj_from_map(kLambertMap, points)
                                                                         : qm_test::proj_to_map(kLambertMap, points);
      host::Conversions out;
      for (std::size_t i = 0; i < points.size(); ++i) {
        host::ConversionResult r = platform::failure(host::Unconverted::unanswered);
        if (unanswered && unanswered(i, points.size())) {
          out.some_unanswered = true;
        } else if (no_pair.count({points[i][0], points[i][1]})) {
          r = platform::failure(host::Unconverted::no_pair);
        } else {
          r = std::array{converted[i][0], converted[i][1]};
        }
        out.results.push_back(r);
      }
      return out;
    };
  }
};

}  // namespace qm::test
