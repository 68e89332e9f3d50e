// Prints what a sweep of the terrain store costs in the state a long session reaches: the store
// over its limit by less than its pinned bytes, so that a sweep has nothing to evict. About a
// million samples and two thousand entries, three jobs that want pages' views and pin a little. Timed: a sweep
// that finds nothing changed, a sweep after a job's pins changed (which must look again), and a
// commit with the sweep after it once each commit takes the store past its limit.
//
// Then the state a page that drops its views after a frame or two leaves: 500 released jobs
// waiting out their retry, each with a view of 2 to 18 squares a side still wanted and up to 30
// stored pieces pinned, beside two leased jobs. Timed, each by the wall clock per run and by the
// longest run on this thread's CPU clock (a hold of the schedule lock is one run): the sampler's
// turn under the lock (expiring jobs, choosing the jobs to offer and the next plan, the sweep) and
// a commit with the sweep after it at the store's limit; then the builder's commit with the sweep
// after it (its second hold) beside six leased pages that hold many pieces, some let go, and want
// views whose cells hold a million heights, each commit bringing the heights of its group. Goal:
// each under 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "bench/bench_timing.hpp"
#include "work/schedule_pass.hpp"
#include "work/page_pieces.hpp"
#include "work/store_eviction.hpp"
#include "work/schedule_testing.hpp"
#include "work_jobs.hpp"

using namespace qm;

namespace {

using qm::bench::per_run;

// A stored area of side x side cells in pieces of 16 x 16 cells, two samples a cell, committed as
// the builder commits them (keys from 0 up).
void fill(work::Schedule& s, int side) {
  work::Store& store = schedule_parts(s).store;
  for (int bx = 0; bx < side; bx += 16) {
    for (int by = 0; by < side; by += 16) {
      mesh::MeshPiece piece;
      mesh::CellMesh& m = piece.mesh.emplace();
      m.vertices.resize(200);
      m.triangles.resize(400);
      for (int cx = bx; cx < bx + 16; ++cx) {
        for (int cy = by; cy < by + 16; ++cy) {
          store.put_sample({cx * 64 + 2, cy * 64 + 2}, work::StoredSample{});
          store.put_sample({cx * 64 + 34, cy * 64 + 34}, work::StoredSample{});
          m.cells.insert({cx, cy});
        }
      }
      (void)store.commit_piece(piece);
    }
  }
  (void)s.take_released();
}

// This thread's CPU time in seconds (elsewhere than POSIX, the wall clock's).
double thread_cpu_seconds() {
#ifdef _WIN32
  return std::chrono::duration<double>(bench::Clock::now().time_since_epoch()).count();
#else
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
#endif
}

// per_run, and the longest run on this thread's CPU clock.
template <class F>
std::pair<double, double> per_run_and_longest(F&& f, double least) {
  double longest = 0.0;
  const double mean = per_run([&] {
    const double t0 = thread_cpu_seconds();
    f();
    longest = std::max(longest, thread_cpu_seconds() - t0);
  }, least);
  return {mean, longest};
}

// A piece of 200 vertices and 400 triangles over the cells, committed as the builder does.
void commit_group_over(work::Schedule& s, const std::set<work::Cell>& cells) {
  mesh::MeshPiece piece;
  mesh::CellMesh& m = piece.mesh.emplace();
  m.vertices.resize(200);
  m.triangles.resize(400);
  (void)test::commit_over(s, cells, std::move(piece));
}

// The released jobs' case (see the head of the file), on a schedule of its own.
void released_jobs_case() {
  work::Schedule s;
  s.hold_theatre(std::make_shared<const std::string>("Caucasus"));
  // 2025 pieces of 16 x 16 cells over 720 x 720 cells, committed as the builder does.
  for (int bx = 0; bx < 720; bx += 16) {
    for (int by = 0; by < 720; by += 16) {
      std::set<work::Cell> cells;
      for (int cx = bx; cx < bx + 16; ++cx)
        for (int cy = by; cy < by + 16; ++cy) cells.insert({cx, cy});
      commit_group_over(s, cells);
    }
  }
  (void)s.take_released();
  std::mt19937 rng(56);
  const auto view = [&](int side_squares, int sx, int sy, bool pins) {
    work::Job job;
    job.theatre = s.store().theatre();
    work::CellBits all;
    for (unsigned bit = 0; bit < 1024; ++bit) all.set(bit);
    for (int x = sx; x < sx + side_squares; ++x)
      for (int y = sy; y < sy + side_squares; ++y) {
        job.wanted.merge({x, y}, all);
        job.squares.merge({x, y}, all);
        job.requested.merge({x, y}, all);
      }
    job.square_count = job.squares.square_count();
    if (pins) {
      // Up to 30 of the stored pieces, in a strip.
      const std::uint64_t first = rng() % 1900, n = rng() % 31;
      for (std::uint64_t k = first; k < first + n; ++k) job.pins.push_back(k);
    }
    return job;
  };
  for (int i = 0; i < 500; ++i) {
    const int side = 2 + static_cast<int>(rng() % 17);
    const std::uint64_t id = s.file_job(view(side, 30 + static_cast<int>(rng() % 200), static_cast<int>(rng() % 200), true), 0);
    s.release_job(id, platform::Instant{} + std::chrono::seconds(1000));
  }
  for (int i = 0; i < 2; ++i) (void)s.file_job(view(6, 30 + 10 * i, 300, false), 0);
  const std::uint64_t total = store_bytes(s.store());
  set_eviction_limit(s, total - 1);
  (void)split_store_into_cells(s);
  // At the limit: what is not pinned just fits, and each commit takes the store past it.
  set_eviction_limit(s, total - s.store().pinned_bytes());
  (void)s.take_released();
  std::printf("\n500 released jobs, 2 leased: %zu entries, %.1f MiB, pinned %.1f MiB, limit %.1f MiB\n",
              s.store().meshes().size(), static_cast<double>(total) / 1048576.0,
              static_cast<double>(s.store().pinned_bytes()) / 1048576.0, static_cast<double>(s.eviction_limit()) / 1048576.0);

  // The sampler's turn under the lock, none of the jobs due: nothing expires, no plan is filed.
  const platform::Instant now = platform::Instant{} + std::chrono::seconds(999);
  std::size_t offered = 0;
  const auto [turn, turn_longest] = per_run_and_longest([&] {
    s.expire_jobs(now);
    const std::vector<std::uint64_t> ids = mark_held_back(s);
    offered = ids.size();
    (void)next_window(s, ids);
    (void)split_store_into_cells(s);
    (void)s.take_released();
  }, 1.0);
  std::printf("sampler's turn:                 %10.3f ms (longest %.3f ms of CPU; %zu jobs offered)\n", turn * 1e3,
              turn_longest * 1e3, offered);

  // Commits at the limit, each followed by the sweep, which evicts the oldest unprotected entries;
  // with `sampled`, each commit brings the heights its group was sampled with, unprotected once it
  // is built.
  int next = 0;
  const auto commits_at_limit = [&](const char* name, bool sampled) {
    const std::uint64_t evicted_before = s.store().pieces_evicted();
    std::size_t commits = 0;
    const auto [sweep, sweep_longest] = per_run_and_longest([&] {
      std::set<work::Cell> cells;
      for (int c = 0; c < 16; ++c) cells.insert({2000 + next % 1000, 2000 + 16 * (next / 1000) + c});
      ++next;
      for (const work::Cell& c : cells)
        for (int k = 0; sampled && k < 16; ++k)
          (void)s.put_sample({c.first * 64 + 4 * k, c.second * 64 + 2 + 4 * k}, work::StoredSample{});
      commit_group_over(s, cells);
      (void)split_store_into_cells(s);
      (void)s.take_released();
      ++commits;
    }, 1.0);
    std::printf("%-31s %10.3f ms (longest %.3f ms of CPU; %.2f evicted a sweep)\n", name, sweep * 1e3, sweep_longest * 1e3,
                static_cast<double>(s.store().pieces_evicted() - evicted_before) / static_cast<double>(commits));
  };
  commits_at_limit("commit and sweep at the limit:", false);

  // Then as the builder meets it beside pages that come and go: six leased pages (as many as the
  // server's streams) each holding 1,500 of the pieces, the oldest of them let go by the store
  // since, each still wanting a view of 6 x 6 squares whose cells hold the sampler's heights (a
  // million in all), and each commit bringing its group's heights.
  std::vector<std::uint64_t> pages;
  for (int page = 0; page < 6; ++page) pages.push_back(s.file_job(view(6, 300 + 8 * page, 300, false), 0));
  {
    work::ScheduleParts parts = schedule_parts(s);
    for (const std::uint64_t id : pages) {
      work::Job& job = parts.jobs.at(id);
      const std::uint64_t first = rng() % 500;
      for (std::uint64_t k = first; k < first + 1500; ++k) {
        // Piece k of the first 2,025 lies at (k / 45, k % 45) in pieces of 16 x 16 cells.
        std::set<work::Cell> cells;
        for (int cx = 0; cx < 16; ++cx)
          for (int cy = 0; cy < 16; ++cy)
            cells.insert({static_cast<int>(k / 45) * 16 + cx, static_cast<int>(k % 45) * 16 + cy});
        work::hold_piece(job, k, cells);
      }
      job.pins.push_back(first);
    }
  }
  for (int page = 0; page < 6; ++page)
    for (int x = 0; x < 6 * 32; ++x)
      for (int y = 0; y < 6 * 32; ++y) {
        const int cx = (300 + 8 * page) * 32 + x, cy = 300 * 32 + y;
        for (int k = 0; k < 4; ++k) (void)s.put_sample({cx * 64 + 8 + 16 * k, cy * 64 + 8 + 16 * k}, work::StoredSample{});
      }
  set_eviction_limit(s, store_bytes(s.store()) * 3 / 4);
  (void)split_store_into_cells(s);
  set_eviction_limit(s, store_bytes(s.store()) - s.store().pinned_bytes());
  (void)s.take_released();
  std::printf("beside 6 leased pages holding 1500 pieces each: %zu entries, %zu samples\n", s.store().meshes().size(),
              static_cast<std::size_t>(s.store().sample_count()));
  commits_at_limit("builder's commit and sweep:", true);
}

}  // namespace

int main() {
  work::Schedule s;
  s.hold_theatre(std::make_shared<const std::string>("Caucasus"));
  fill(s, 720);  // 518400 cells in 2025 pieces, a million samples
  // Three pages' views in a row beyond the stored area, over the same columns as some of it, 180 x
  // 180 cells each, still to build; each pins two stored pieces.
  for (std::uint64_t id = 1; id <= 3; ++id) {
    work::Job& job = schedule_parts(s).jobs[id];
    job.theatre = s.store().theatre();
    for (int x = 0; x < 180; ++x)
      for (int y = 0; y < 180; ++y) job.wanted.insert({static_cast<std::int32_t>(180 * id) + x, 720 + y});
    job.pins = {id * 100, id * 100 + 1};
  }
  const std::uint64_t total = store_bytes(s.store());
  // Over the limit by less than what the jobs protect: nothing to evict.
  set_eviction_limit(s, total - 2 * work::entry_bytes(s.store().meshes().at(100)) - 1000);
  (void)split_store_into_cells(s);
  std::printf("store: %zu samples, %zu entries, %.1f MiB, limit %.1f MiB, pinned %.2f MiB, evicted %llu\n",
              static_cast<std::size_t>(s.store().sample_count()), s.store().meshes().size(),
              static_cast<double>(total) / 1048576.0, static_cast<double>(s.eviction_limit()) / 1048576.0,
              static_cast<double>(s.store().pinned_bytes()) / 1048576.0,
              static_cast<unsigned long long>(s.store().pieces_evicted()));

  const double unchanged = per_run([&] { (void)split_store_into_cells(s); }, 1.0);
  bool toggle = false;
  const double changed = per_run([&] {
    toggle = !toggle;
    schedule_parts(s).jobs[1].pins = toggle ? std::deque<std::uint64_t>{100, 101, 102} : std::deque<std::uint64_t>{100, 101};
    (void)split_store_into_cells(s);
  }, 1.0);
  schedule_parts(s).jobs[1].pins = {100, 101};  // as before the runs, however many there were
  std::printf("sweep, nothing changed:        %10.3f ms\n", unchanged * 1e3);
  std::printf("sweep after a job's pins moved: %10.3f ms\n", changed * 1e3);
  std::printf("still evicted nothing: %s; sweeps %llu, sample walks %llu\n", s.store().pieces_evicted() == 0 ? "yes" : "NO",
              static_cast<unsigned long long>(work::StoreTestAccess::sweeps(s.store())), static_cast<unsigned long long>(work::StoreTestAccess::sample_walks(s.store())));

  // The steady state of a long session: each new piece takes the store past its limit, and the
  // sweep after the commit evicts the oldest entries that nothing protects (a first sweep, not
  // timed, evicts the unprotected samples). Each commit changes the entries, so no earlier sweep's
  // outcome stands.
  int next = 0;
  const auto commit = [&] {
    mesh::MeshPiece piece;
    mesh::CellMesh& m = piece.mesh.emplace();
    m.vertices.resize(200);
    m.triangles.resize(400);
    for (int c = 0; c < 16; ++c) m.cells.insert({2000 + next % 1000, 2000 + 16 * (next / 1000) + c});
    ++next;
    (void)schedule_parts(s).store.commit_piece(piece);
  };
  commit();
  set_eviction_limit(s, store_bytes(s.store()) - s.store().pinned_bytes() - 1);
  (void)split_store_into_cells(s);
  (void)s.take_released();
  set_eviction_limit(s, store_bytes(s.store()));
  const std::uint64_t evicted_before = s.store().pieces_evicted();
  std::size_t commits = 0;
  const double after_commit = per_run([&] {
    commit();
    (void)split_store_into_cells(s);
    (void)s.take_released();
    ++commits;
  }, 1.0);
  std::printf("commit and sweep at the limit:  %10.3f ms (%zu entries, %.2f evicted a sweep)\n", after_commit * 1e3,
              s.store().meshes().size(),
              static_cast<double>(s.store().pieces_evicted() - evicted_before) / static_cast<double>(commits));
  released_jobs_case();
  return 0;
}
