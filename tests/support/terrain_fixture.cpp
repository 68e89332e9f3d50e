/*
 * Builds analytic terrains, a counting fake host and drivers for the sampling tests. Noise
 * terrains hash a seed with whole coordinates, so one seed always yields the same heights, and
 * grid terrains interpolate vertex heights over two triangles per square. A driver answers the
 * lattice's pending points, then alternates one advance with fresh answers until an advance
 * reports done, logging each result and each Ask's step. Answers go through a store, so one store
 * sends each point to the host at most once.
 */
#include "terrain_fixture.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "heap_meter.hpp"

namespace qm::mesh::fixture {

namespace {

// The simulated host's short-wavelength relief of `relief` units up or down: ridges some 40 units
// apart in x and 55 in y.
double short_relief(double relief, double x, double y) {
  // The x ridges come every 40 units and the y ridges every 55; the slow 0.3 sin(y / 170) term
  // shifts the x ridges by up to 0.3 radians, so they bend instead of running straight.
  constexpr double kTau = 6.283185307179586;
  return relief * std::sin(kTau * x / 40.0 + 0.3 * std::sin(y / 170.0)) * std::cos(kTau * y / 55.0);
}

// Scrambles z with an add, xor-shifts and multiplies; equal inputs give equal outputs, which keeps
// every noise terrain repeatable from its seed.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Mixes x into the seed, then y after a multiply, and keeps the top 53 bits times 2^-53: a value
// in [0, 1) that a double holds exactly.
double unit_noise(std::uint64_t seed, std::int64_t x, std::int64_t y) {
  const std::uint64_t h = mix(mix(seed ^ static_cast<std::uint64_t>(x)) ^ static_cast<std::uint64_t>(y) * 0x632be59bd9b4e019ull);
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// Gradient noise on the unit grid, from -1 to 1 at most: one of eight gradients per grid point,
// blended with the quintic fade. Sums and products only, so every build computes the same bits.
double gradient_noise(std::uint64_t seed, double x, double y) {
  const double gx = std::floor(x);
  const double gy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(gx);
  const auto iy = static_cast<std::int64_t>(gy);
  const double fx = x - gx;
  const double fy = y - gy;
  auto corner = [&](std::int64_t a, std::int64_t b, double dx, double dy) {
    static constexpr double kGradients[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0.5, 0.5}, {-0.5, 0.5}, {0.5, -0.5}, {-0.5, -0.5}};
    // The hash times 8 truncates to 0 to 7; the corner's value is its gradient's dot product with
    // the offset from that corner.
    const double* g = kGradients[static_cast<std::size_t>(unit_noise(seed, a, b) * 8.0) & 7];
    return g[0] * dx + g[1] * dy;
  };
  // Goes from 0 at t = 0 to 1 at t = 1 with flat slopes at both ends, so the blend stays smooth
  // across grid lines.
  auto fade = [](double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); };
  const double u = fade(fx);
  const double v = fade(fy);
  // Blends the lower two corners by u, the upper two by u, then the two rows by v; at a grid point
  // every offset is zero, so the noise is 0 there.
  const double n0 = corner(ix, iy, fx, fy) + u * (corner(ix + 1, iy, fx - 1.0, fy) - corner(ix, iy, fx, fy));
  const double n1 = corner(ix, iy + 1, fx, fy - 1.0) +
                    u * (corner(ix + 1, iy + 1, fx - 1.0, fy - 1.0) - corner(ix, iy + 1, fx, fy - 1.0));
  return n0 + v * (n1 - n0);
}

// The height at (x, y) of the surface through the grid points (x0 + spacing i, y0 + spacing j) with
// the heights vertex(i, j), each grid square split along its diagonal from (i + 1, j) to (i, j + 1).
template <class Vertex>
double grid_triangles_height(double x, double y, double x0, double y0, double spacing, Vertex vertex) {
  const double gx = std::floor((x - x0) / spacing);
  const double gy = std::floor((y - y0) / spacing);
  const double u = (x - x0) / spacing - gx;
  const double v = (y - y0) / spacing - gy;
  const auto ix = static_cast<std::int64_t>(gx);
  const auto iy = static_cast<std::int64_t>(gy);
  const double h00 = vertex(ix, iy), h10 = vertex(ix + 1, iy);
  const double h01 = vertex(ix, iy + 1), h11 = vertex(ix + 1, iy + 1);
  // Below the diagonal (u + v <= 1) this is the plane through h00, h10 and h01; above it, the
  // plane through h11, h01 and h10. On the diagonal both agree: at u = v = 0.5 each gives (h10 +
  // h01) / 2, so the surface has no step there.
  if (u + v <= 1.0) return h00 + u * (h10 - h00) + v * (h01 - h00);
  return h11 + (1.0 - u) * (h01 - h11) + (1.0 - v) * (h10 - h11);
}

}  // namespace

Terrain tilted_plane() {
  return {"tilted plane", [](double x, double y) -> std::optional<double> { return 100.0 + 0.05 * x + 0.02 * y; }};
}

Terrain ridge() {
  return {"ridge", [](double x, double y) -> std::optional<double> {
            return 200.0 - 0.3 * std::fabs(x - 36.5) + 0.01 * y;
          }};
}

Terrain pyramid() {
  return {"pyramid", [](double x, double y) -> std::optional<double> {
            return 300.0 - 0.5 * std::max(std::fabs(x - 37.3), std::fabs(y - 81.7));
          }};
}

Terrain cone() {
  return {"cone", [](double x, double y) -> std::optional<double> {
            return 250.0 - 0.4 * std::hypot(x - 20.5, y - 40.25);
          }};
}

Terrain cliff() {
  return {"cliff", [](double x, double) -> std::optional<double> { return x < 100.5 ? 50.0 : 150.0; }};
}

Terrain white_noise(std::uint64_t seed) {
  return {"white noise", [seed](double x, double y) -> std::optional<double> {
            return 100.0 + 100.0 * unit_noise(seed, static_cast<std::int64_t>(std::floor(x)),
                                              static_cast<std::int64_t>(std::floor(y)));
          }};
}

Terrain triangle_mesh(std::uint64_t seed) {
  return {"triangle mesh", [seed](double x, double y) -> std::optional<double> {
            return grid_triangles_height(x, y, 0.0, 0.0, 16.0, [seed](std::int64_t a, std::int64_t b) {
              return 100.0 + 60.0 * unit_noise(seed, a, b);
            });
          }};
}

Terrain elevation_grid(std::uint64_t seed) {
  return {"elevation grid", [seed](double x, double y) -> std::optional<double> {
            constexpr double kSpacing = 90.0;
            constexpr double kOffsetX = 17.0;  // the grid does not line up with the 64-unit cells
            constexpr double kOffsetY = -29.0;
            // A grid point's height: ridged octaves of 2.5 km down to 156 m wavelength, each half the
            // last and weighted by the one before (sharp, rough crests over smooth valley floors),
            // between 100 and 875 m, in whole metres.
            auto vertex = [seed](std::int64_t i, std::int64_t j) {
              const double px = kOffsetX + kSpacing * static_cast<double>(i);
              const double py = kOffsetY + kSpacing * static_cast<double>(j);
              double sum = 0.0, amplitude = 1.0, frequency = 1.0 / 2500.0, weight = 1.0;
              // Each octave hashes with seed + octave, so octaves draw different gradients, and
              // the capped weight from one octave's ridge scales the next, so fine detail shows
              // only near high crests. With every ridge at 1 the sum is 1 + 0.5 + 0.25 + 0.125 +
              // 0.0625 = 1.9375, which gives the 875 m top.
              for (std::uint64_t octave = 0; octave < 5; ++octave) {
                const double n = std::fabs(gradient_noise(seed + octave, px * frequency, py * frequency));
                // An n near the noise's zero line gives a ridge near 1, an n of 2/3 or more gives
                // 0, and squaring sharpens the crest.
                double ridge = 1.0 - std::min(1.0, 1.5 * n);
                ridge *= ridge * weight;
                weight = std::min(1.0, 2.0 * ridge);
                sum += amplitude * ridge;
                amplitude *= 0.5;
                frequency *= 2.0;
              }
              return std::round(100.0 + 400.0 * sum);
            };
            return grid_triangles_height(x, y, kOffsetX, kOffsetY, kSpacing, vertex);
          }};
}

Terrain rough_hills(double relief) {
  return {"rough hills", [relief](double x, double y) -> std::optional<double> {
            const double hills = 250.0 + 120.0 * std::sin(x / 3100.0) * std::cos(y / 2700.0) + 60.0 * std::sin((x + y) / 1300.0);
            return hills + short_relief(relief, x, y);
          }};
}

Terrain sea() {
  return {"sea", [](double, double) -> std::optional<double> { return std::nullopt; }};
}

Terrain coast(double land_height) {
  return {"coast", [land_height](double x, double) -> std::optional<double> {
            if (x < 40.0) return std::nullopt;
            return land_height;
          }};
}

Terrain rough(double relief) {
  // The relief is part of the name, so rough terrains in a table of cases differ by name;
  // std::to_string prints six decimals, as in "rough 2.000000".
  return {"rough " + std::to_string(relief), [relief](double x, double y) -> std::optional<double> {
            return 250.0 + 0.05 * x - 0.03 * y + short_relief(relief, x, y);
          }};
}

std::vector<Terrain> all_terrains() {
  // The noise terrains take their default seeds 1, 7 and 11; rough, rough_hills and coast are left
  // out.
  return {tilted_plane(), ridge(), pyramid(), cone(), cliff(), white_noise(), triangle_mesh(), elevation_grid(), sea()};
}

// Counts every call, and counts a repeat from a point's second call on: asking one point three
// times leaves questions at 3, repeated at 2 and that point's asked count at 3.
std::optional<double> FakeHost::ask(TerrainPoint p) {
  questions_ += 1;
  auto& count = asked_[p];
  if (count > 0) repeated_ += 1;
  count += 1;
  return terrain_.height(p.first, p.second);
}

std::optional<double> answer_of(TerrainPoint p, FakeHost& host, AnswerStore& store) {
  // The guard spans both the host's counting and the store's insert, so neither allocation counts
  // in a heap meter.
  HeapUncounted outside;
  auto it = store.find(p);
  // A none answer is stored like a height, so a sea point is also asked only once.
  if (it == store.end()) it = store.emplace(p, host.ask(p)).first;
  return it->second;
}

mesh::HeightAnswers answer_pending(const std::vector<TerrainPoint>& pending, FakeHost& host, AnswerStore& store) {
  HeightAnswers answers;
  for (const TerrainPoint& p : pending) answers[p] = answer_of(p, host, store);
  return answers;
}

DriveLog drive_lattice(Lattice& lattice, FakeHost& host, AnswerStore& store) {
  DriveLog log;
  log.ask_steps.push_back(lattice.step);
  mesh::HeightAnswers answers = answer_pending(lattice.pending, host, store);
  // Each advance consumes the answers to the pending points it last saw; after every advance that
  // is not done, pending is answered again, from the store wherever a point was already asked.
  // After 1000 advances the drive throws instead of spinning.
  for (int guard = 0; guard < 1000; ++guard) {
    const AdvanceResult r = sampler_advance(lattice, answers);
    log.results.push_back(r);
    log.advances += 1;
    if (r.tag == AdvanceTag::done) return log;
    if (r.tag == AdvanceTag::ask) log.ask_steps.push_back(r.step);
    answers = answer_pending(lattice.pending, host, store);
  }
  throw std::runtime_error("the lattice never finished");
}

DriveLog drive_lattice(Lattice& lattice, FakeHost& host) {
  AnswerStore store;
  return drive_lattice(lattice, host, store);
}

DriveLog drive_run(SamplingRun& run, FakeHost& host, AnswerStore& store) {
  DriveLog log;
  // The same loop as drive_lattice, but each advance goes through model_step on the whole run
  // while the questions still come from the run's lattice.
  log.ask_steps.push_back(run.lattice.step);
  mesh::HeightAnswers answers = answer_pending(run.lattice.pending, host, store);
  for (int guard = 0; guard < 1000; ++guard) {
    const AdvanceResult r = model_step(run, answers);
    log.results.push_back(r);
    log.advances += 1;
    if (r.tag == AdvanceTag::done) return log;
    if (r.tag == AdvanceTag::ask) log.ask_steps.push_back(r.step);
    answers = answer_pending(run.lattice.pending, host, store);
  }
  throw std::runtime_error("the sampling run never finished");
}

std::set<Cell> rect_cells(std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h) {
  std::set<Cell> cells;
  // A width or height of 0 or less gives no cells; rect_cells(0, 0, 3, 3) gives the nine cells (0,
  // 0) to (2, 2).
  for (std::int32_t x = x0; x < x0 + w; ++x)
    for (std::int32_t y = y0; y < y0 + h; ++y) cells.emplace(x, y);
  return cells;
}

std::set<Cell> shift_cells(const std::set<Cell>& cells, std::int32_t dx, std::int32_t dy) {
  std::set<Cell> out;
  for (const Cell& c : cells) out.emplace(c.first + dx, c.second + dy);
  return out;
}

std::vector<std::pair<std::string, std::set<Cell>>> cover_shapes() {
  std::set<Cell> hole = rect_cells(0, 0, 3, 3);
  hole.erase(Cell{1, 1});
  return {
      {"one cell", {{0, 0}}},
      {"L-shape", {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}}},
      {"hole", hole},
      {"two disjoint cells", {{0, 0}, {3, 2}}},
  };
}

SamplingRun new_run(const std::set<Cell>& cells, double spacing) {
  SamplingRun run;
  // The cover is set first because lattice_new is given run.cover and lays the lattice over those
  // cells.
  run.cover = lattice_from_cells(cells);
  run.lattice = lattice_new(run.cover, spacing);
  return run;
}

}  // namespace qm::mesh::fixture
