#pragma once
// Map conversions made by the host: a batch of points goes to the host through the conversion
// queue and comes back as one result per point, or as unanswered when the wait ran out. Area
// outlines (latitude/longitude to map x, z) and block samples (map x, z to latitude/longitude)
// are converted this way when no transverse Mercator fits the map.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/time.hpp"
#include "host/point_kind.hpp"

namespace qm::host {

struct HeightQueues;

// Why a point has no conversion.
enum class Unconverted : std::uint8_t {
  unanswered,  // the host did not answer in time, or never saw the question
  no_pair,     // the host answered without two finite values
};

// One point's conversion: the host's two values, or why there are none.
using ConversionResult = platform::Result<std::array<double, 2>, Unconverted>;

// A wait for conversions that ran out before the host answered every point.
struct Unanswered {};

struct Conversions {
  bool some_unanswered = false;
  std::vector<ConversionResult> results;  // one per point, in order
};

using TheatreRef = std::shared_ptr<const std::string>;

// Asks the host to convert the points and waits at most `wait` for the answers.
using ConvertPoints = std::function<Conversions(const std::vector<std::array<double, 2>>& points, PointKind kind,
                                                const TheatreRef& theatre, platform::Nanos wait)>;

// The most points the conversion queue may hold with a new batch added.
inline constexpr std::size_t kConversionQueueLimit = 25000;

// The whole cycle through the conversion queue: checks the queue limit (over it, every
// point is unanswered and nothing is queued), asks, waits at most `wait`, withdraws what is still
// queued, and reads each slot: unanswered when pending or never seen by the host, the pair when
// both values came back, else answered without a usable pair.
Conversions convert_points(const std::vector<std::array<double, 2>>& points, PointKind kind,
                           const TheatreRef& theatre, platform::Nanos wait, HeightQueues& queues);

// `convert_points` over the given queues.
ConvertPoints host_converter(HeightQueues& queues);

}  // namespace qm::host
