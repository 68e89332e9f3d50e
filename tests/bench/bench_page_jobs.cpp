// Prints how long a page's stream holds the schedule lock when the store already covers what it
// asks, as for a page that meshes many small areas across a map that is built: 30,000 squares with
// one piece over one cell each, and streams that each ask 350 of those cells in distinct squares.
// Per stream, the time of filing its job, of taking its pieces (the last look settles the page), and
// of releasing it; and per 100 streams, the sampler's expiry of their released jobs. Each step holds
// the lock for about all of its time, so their sum per stream over the seconds between streams is
// the share of time that a try of the lock (the host's `status`) finds it held.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "work/page_jobs.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"

using namespace qm;

namespace {

constexpr int kSide = 180;            // squares per side of the covered map: 32,400
constexpr std::size_t kAsked = 350;    // cells per stream, each in its own square
constexpr int kStreams = 2000;

// The page's side of filing: no older stream, nothing to register.
struct Page final : work::PageSide {
  std::optional<std::uint64_t> older_job() override { return std::nullopt; }
  void filed(std::uint64_t) override {}
  std::optional<std::uint64_t> replace_older() override { return std::nullopt; }
  void register_stream(std::optional<std::uint64_t>) override {}
};

work::Cell cell_of(int square_x, int square_y) { return {square_x * 32 + 3, square_y * 32 + 5}; }

struct Times {
  double sum = 0, most = 0;
  std::size_t n = 0;
  void add(double s) {
    sum += s;
    most = std::max(most, s);
    ++n;
  }
  void print(const char* name) const {
    std::printf("  %-34s mean %8.1f us  max %8.1f us  (%zu)\n", name, 1e6 * sum / static_cast<double>(n), 1e6 * most, n);
  }
};

}  // namespace

int main() {
  const auto state = std::make_shared<work::TerrainState>();
  const base::SharedText theatre = base::make_text("Afghanistan");
  {
    platform::MutexLock hold(state->schedule_lock());
    work::Schedule& schedule = work::schedule_of(*state);
    schedule.hold_theatre(theatre);
    for (int x = 0; x < kSide; ++x) {
      for (int y = 0; y < kSide; ++y) {
        mesh::MeshPiece piece;
        piece.mesh.emplace();
        piece.mesh->vertices.resize(24);
        piece.mesh->triangles.resize(30);
        piece.mesh->cells.insert(cell_of(x, y));
        (void)work::schedule_parts(schedule).store.commit_piece(piece);
      }
    }
    (void)schedule.take_released();
  }

  std::mt19937 random(7);
  std::vector<int> squares(kSide * kSide);
  for (std::size_t i = 0; i < squares.size(); ++i) squares[i] = static_cast<int>(i);
  Times file, take, release, expire;
  const auto estimate = [](std::size_t v, std::size_t t) -> std::uint64_t { return 40 + 12 * (v + t); };
  Page page;
  for (int stream = 0; stream < kStreams; ++stream) {
    std::shuffle(squares.begin(), squares.end(), random);
    std::vector<work::Cell> cells;
    for (std::size_t i = 0; i < kAsked; ++i) cells.push_back(cell_of(squares[i] / kSide, squares[i] % kSide));
    std::sort(cells.begin(), cells.end());
    const work::SquareMask asked = work::SquareMask::of(cells);

    auto t0 = bench::Clock::now();
    const auto filed = work::file_page_job(*state, work::PageJobRequest{theatre, asked, nullptr, 0}, page);
    file.add(bench::seconds_since(t0));
    if (!filed) return 1;
    for (;;) {
      t0 = bench::Clock::now();
      const work::JobPieces pieces = work::take_job_pieces(*state, filed->job_id, [] { return false; }, 0, 2097152, estimate);
      take.add(bench::seconds_since(t0));
      if (pieces.gone || pieces.keepable) break;
    }
    t0 = bench::Clock::now();
    work::release_page_job(*state, filed->job_id, [] { return false; });
    release.add(bench::seconds_since(t0));

    if (stream % 100 == 99) {
      // As the sampler's turn does: what the schedule let go of is freed after the lock.
      t0 = bench::Clock::now();
      auto released = [&] {
        platform::MutexLock hold(state->schedule_lock());
        work::Schedule& schedule = work::schedule_of(*state);
        schedule.expire_jobs(platform::Instant::max());
        return schedule.take_released();
      }();
      expire.add(bench::seconds_since(t0));
    }
  }
  std::printf("page streams over a covered sparse store: %d squares, %zu cells a stream, %d streams\n", kSide * kSide,
              kAsked, kStreams);
  file.print("file the job");
  take.print("take its pieces (one look)");
  release.print("release the job");
  expire.print("expire 100 released jobs");
  const double per_stream = (file.sum + take.sum + release.sum + expire.sum) / kStreams;
  std::printf("  held per stream, all steps: %.1f us\n", 1e6 * per_stream);
  return 0;
}
