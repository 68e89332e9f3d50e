// libFuzzer target: a mesh request's "areas" and "have" values through their parsers into what
// consumes them. The first byte picks the map; the rest is the query after the page and theatre.
// Every accepted set of rings goes to the region rasterisation over a fitted transverse Mercator
// and, through a host that converts with that same projection, over the host's conversions;
// every accepted "have" goes to the drop record against kept ids at its ranges' edges.
// Beyond the sanitizers it checks what a caller relies on:
// - a region holds at most 400000 cells and its kept rings at most 20000 outline points, else it is
//   refused with the cap and a count over it;
// - the refused rings are exactly those with a vertex past 85 degrees of latitude or 2000 km from
//   the map's origin; spans are sorted, separate and add up to the cell count;
// - every outline point lies in a covered cell;
// - the same request gives the same region again, and both builders give the same region;
// - the drop record names exactly the ids of the ranges that are not kept, as maximal runs.
// With QM_FUZZ_SHOW set, each input prints what its areas came to to stderr.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "geo/areas.hpp"
#include "geo/region.hpp"
#include "geo/terrain_points.hpp"
#include "geo/tm.hpp"
#include "host/map_conversions.hpp"
#include "streams/mesh_request.hpp"
#include "streams/wire.hpp"

namespace {

using namespace qm;

const bool show = std::getenv("QM_FUZZ_SHOW") != nullptr;

void shown(const geo::RegionResult& result) {
  if (!show) return;
  if (result) {
    std::fprintf(stderr, "region: %llu cells, %zu rings refused\n", static_cast<unsigned long long>(result->cells),
                 result->refused.size());
  } else {
    const bool outline = result.error().kind == geo::RegionError::Kind::outline_points;
    std::fprintf(stderr, "region: over the %s cap\n", outline ? "outline" : "cell");
  }
}

// The epoch a "have" names to be taken as current.
constexpr std::uint64_t kEpoch = 0x0123456789abcdef;

// A map whose origin lies at (lat0, lon0) on a transverse Mercator about lon0, as the region tests
// make theirs.
struct Map {
  geo::TmParams tm;
  geo::LatLon centre;
};

Map tm_map(double lat0, double lon0) {
  return {{lon0, 0.9996, -0.9996 * geo::tm_forward(lat0, 0.0).first, 1234.5}, {lat0, lon0}};
}

// Mid latitudes, near the latitude limit, the equator, and across the 180th meridian.
const std::array<Map, 4> kMaps{tm_map(45.0, 35.0), tm_map(75.0, 35.0), tm_map(0.0, 35.0), tm_map(-20.0, 179.0)};

std::array<double, 2> to_map(const Map& map, const geo::LatLon& p) {
  const auto [pn, qn] = geo::tm_forward(p.lat, p.lon - map.tm.central_meridian);
  return {pn * map.tm.scale + map.tm.x_offset, qn * map.tm.scale + map.tm.z_offset};
}

// A host that answers every point with the map's own projection.
host::ConvertPoints converter(const Map& map) {
  return [&map](const std::vector<std::array<double, 2>>& points, host::PointKind, const host::TheatreRef&,
                platform::Nanos) {
    host::Conversions out;
    for (const auto& p : points) out.results.push_back(to_map(map, {p[0], p[1]}));
    return out;
  };
}

bool same(const geo::RegionResult& a, const geo::RegionResult& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok())
    return a.error().kind == b.error().kind && a.error().count == b.error().count && a.error().cap == b.error().cap;
  return a->refused == b->refused && a->columns == b->columns && a->cells == b->cells;
}

bool covered(const geo::Region& region, double x, double z) {
  const auto it = region.columns.find(static_cast<std::int32_t>(std::floor(x / 64.0)));
  if (it == region.columns.end()) return false;
  const auto row = static_cast<std::int64_t>(std::floor(z / 64.0));
  for (const geo::RowSpan& s : it->second)
    if (s.first <= row && row <= s.last) return true;
  return false;
}

void check_region(const geo::AreaList& areas, const Map& map, const geo::RegionResult& result) {
  if (!result) {
    const geo::RegionError& e = result.error();
    if (e.kind == geo::RegionError::Kind::outline_points && e.cap == geo::kOutlinePointCap && e.count > e.cap) return;
    if (e.kind == geo::RegionError::Kind::cells && e.cap == geo::kRegionCellCap && e.count > e.cap) return;
    std::abort();
  }
  const geo::Region& region = *result;
  if (region.cells > geo::kRegionCellCap) std::abort();

  std::uint64_t cells = 0;
  for (const auto& [column, spans] : region.columns) {
    if (spans.empty()) std::abort();
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (spans[i].first > spans[i].last) std::abort();
      if (i > 0 && static_cast<std::int64_t>(spans[i - 1].last) + 1 >= spans[i].first) std::abort();
      cells += static_cast<std::uint64_t>(static_cast<std::int64_t>(spans[i].last) - spans[i].first + 1);
    }
  }
  if (cells != region.cells) std::abort();

  std::size_t next_refused = 0;
  std::uint64_t outline = 0;
  for (std::size_t r = 0; r < areas.size(); ++r) {
    const bool refused = next_refused < region.refused.size() && region.refused[next_refused] == r;
    if (refused) ++next_refused;
    bool in_range = true;
    for (const geo::LatLon& v : areas[r].vertices)
      in_range = in_range && std::fabs(v.lat) <= 85.0 && geo::within_map_range(v, map.centre);
    if (refused == in_range) std::abort();
    if (refused) continue;
    const std::vector<geo::LatLon> points = geo::densify_ring(areas[r]);
    outline += points.size();
    if (outline > geo::kOutlinePointCap) std::abort();
    for (const geo::LatLon& p : points) {
      const auto [x, z] = to_map(map, p);
      if (!covered(region, x, z)) std::abort();
    }
  }
  if (next_refused != region.refused.size()) std::abort();  // out of order, repeated or past the last ring
}

// The runs of a drop record's text: "a" or "a-b" with a < b, joined by ",".
std::vector<geo::HaveRange> drop_runs(const std::string& record) {
  constexpr std::string_view kHead = "{\"drop\":\"", kTail = "\"}";
  std::string_view text(record);
  if (text.size() <= kHead.size() + kTail.size() || !text.starts_with(kHead) || !text.ends_with(kTail)) std::abort();
  text = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  const auto number = [](std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) std::abort();
    return value;
  };
  std::vector<geo::HaveRange> runs;
  while (true) {
    const std::string_view run = text.substr(0, text.find(','));
    const std::size_t dash = run.find('-');
    const std::uint64_t first = number(run.substr(0, dash));
    const std::uint64_t last = dash == std::string_view::npos ? first : number(run.substr(dash + 1));
    if (dash != std::string_view::npos && first >= last) std::abort();
    runs.push_back({first, last});
    if (run.size() == text.size()) return runs;
    text.remove_prefix(run.size() + 1);
  }
}

void check_drop(const geo::HaveRanges& have) {
  std::set<std::uint32_t> keep;
  for (const geo::HaveRange& r : have)
    for (const std::uint64_t id : {r.first, r.first + 1, r.last - 1, r.last, r.last + 1, r.first / 2 + r.last / 2})
      if (id <= 0xFFFFFFFFu) keep.insert(static_cast<std::uint32_t>(id));

  using Wide = unsigned __int128;
  Wide have_ids = 0, kept_ids = 0;
  for (const geo::HaveRange& r : have) {
    have_ids += Wide{r.last} - r.first + 1;
    for (auto it = keep.lower_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(r.first, 0xFFFFFFFFu)));
         it != keep.end() && *it <= r.last; ++it)
      if (*it >= r.first) ++kept_ids;
  }
  const std::optional<std::string> record = streams::drop_record(have, keep);
  if (!record) {
    if (have_ids != kept_ids) std::abort();
    return;
  }
  // Runs inside the ranges, holding no kept id, separate and not adjacent; with the kept ids they
  // make up the ranges.
  const std::vector<geo::HaveRange> runs = drop_runs(*record);
  Wide dropped = 0;
  std::size_t range = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const geo::HaveRange& run = runs[i];
    if (i > 0 && Wide{runs[i - 1].last} + 1 >= run.first) std::abort();
    while (range < have.size() && have[range].last < run.first) ++range;
    if (range == have.size() || run.first < have[range].first || run.last > have[range].last) std::abort();
    const auto kept = keep.lower_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(run.first, 0xFFFFFFFFu)));
    if (kept != keep.end() && *kept >= run.first && *kept <= run.last) std::abort();
    dropped += Wide{run.last} - run.first + 1;
  }
  if (dropped + kept_ids != have_ids) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Map& map = kMaps[data[0] % kMaps.size()];
  const std::string query = "page=fuzz&theatre=Marsh&" + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto parsed = streams::parse_mesh_request(query, kEpoch);
  if (!parsed) {
    if (show) std::fprintf(stderr, "region: request refused\n");
    return 0;
  }
  const streams::MeshRequest& request = *parsed;

  if (request.areas_given()) {
    const geo::RegionResult by_tm = geo::region_by_tm(request.areas, map.tm, map.centre);
    shown(by_tm);
    check_region(request.areas, map, by_tm);
    if (!same(by_tm, geo::region_by_tm(request.areas, map.tm, map.centre))) std::abort();
    const auto theatre = std::make_shared<const std::string>(request.theatre);
    const geo::RegionResult by_host =
        geo::region_by_host(request.areas, theatre, map.centre, std::chrono::seconds(10), converter(map));
    if (!same(by_tm, by_host)) std::abort();
  }
  else if (show) std::fprintf(stderr, "region: no areas\n");
  check_drop(request.have);
  return 0;
}
