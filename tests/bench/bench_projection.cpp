// Prints the time of one anchor fit and of 10^6 forward and inverse transverse Mercator transforms.
#include <chrono>
#include <cstdio>

#include "bench/bench_timing.hpp"
#include "geo/projection.hpp"
#include "map_anchors.hpp"

using namespace qm;
using qm::bench::seconds_since;

int main() {
  const geo::TmParams tm{33.0, 0.9996, -4998765.4321, 123456.789};
  const host::Anchors anchors = test::tm_anchors(tm);

  constexpr int kFits = 200;
  auto start = std::chrono::steady_clock::now();
  double sink = 0.0;
  // The sink adds up every fit's and transform's result and is printed at the end, so each call's
  // output is used and the timed loops cannot be dropped as work without effect.
  for (int i = 0; i < kFits; ++i) sink += geo::fit_projection(anchors)->central_meridian;
  const double fit_seconds = seconds_since(start) / kFits;

  constexpr int kCalls = 1000000;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // The two indices cycle with periods 1000 and 997, which share no factor, so an input pair
    // repeats only every 997,000 calls. The first argument spans 40.0 to 44.995 and the second
    // spans -2.0 to 1.984.
    const auto [p, q] = geo::tm_forward(40.0 + (i % 1000) * 0.005, -2.0 + (i % 997) * 0.004);
    sink += p + q;
  }
  const double forward_seconds = seconds_since(start);

  const auto conversion = geo::MapConversion::transverse_mercator(tm);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const auto ll = tm_inverse(conversion, -200000.0 + (i % 1000) * 400.0, -200000.0 + (i % 997) * 401.0);
    sink += ll->first + ll->second;
  }
  const double inverse_seconds = seconds_since(start);

  std::printf("fit_projection: %.1f us per fit (mean of %d)\n", fit_seconds * 1e6, kFits);
  // With 10^6 calls, nanoseconds per call is seconds × 1e9 / 1e6 = seconds × 1e3. For example,
  // 0.050 s prints as 50.0 ns.
  std::printf("tm_forward: %.3f s for 10^6 calls (%.1f ns per call)\n", forward_seconds, forward_seconds * 1e3);
  std::printf("tm_inverse: %.3f s for 10^6 calls (%.1f ns per call)\n", inverse_seconds, inverse_seconds * 1e3);
  std::printf("(checksum %.3f)\n", sink);
  return 0;
}
