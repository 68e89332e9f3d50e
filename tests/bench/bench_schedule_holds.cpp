// Prints the longest hold of the schedule lock, as a thread that waits for it sees it, while the
// real code paths run on this thread: the sampler taking answers in and looking points up (as its
// lattices do, level by level with the spacing halved, and a 200 k-point batch), a sweep of the
// store beside a protected cell of a million-sample square, and a commit with the owner pass when
// the owner table holds 60,000 squares with mapped cells; and the sampler's turn starting groups
// for pages' 38 km views, over stored pieces, and beside 500 released jobs; a stream taking the
// pieces of a job that pins 2,000 of them, and the builder's step for a frame among large stored
// pieces.
//
// A probe thread takes the lock again and again (a pause between), as the status route does, and
// records its longest wait while a case runs; set-up runs with the probe not counting. Where this
// thread takes the lock itself (the store's cases), it also times each hold. Goal: every case at
// most 5 ms on a quiet core, the sampler's turn, the stream's and the builder's at most 1 ms.
//
// Usage: bench_schedule_holds [quick]   (quick: the 4 M square and the owner pass left out)
// On a busy machine a waiter's wake-up and the holder's preemption count in the waits: run it as
// `chrt -f 10 taskset -c 6,7 bench_schedule_holds` to keep both threads on cores of their own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "bench/bench_timing.hpp"
#include "host/mission_phase.hpp"
#include "platform/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/park.hpp"
#include "work/builder_run.hpp"
#include "work/page_jobs.hpp"
#include "work/sampler_run.hpp"
#include "work/schedule_testing.hpp"
#include "work/store_eviction.hpp"
#include "work/terrain_state.hpp"
#include "work/testing.hpp"

using namespace qm;

namespace {

// The height the benchmark's host gives a point.
double height_of(mesh::TerrainPoint p) { return 100.0 + static_cast<double>((p.first * 7 + p.second * 3) % 500); }

// Takes a batch of answers in as the sampler does, one height for each point.
void take_in(work::Sampler& sampler, const std::vector<mesh::TerrainPoint>& points) {
  work::WorkTestAccess::take_in(sampler, points, [&](std::size_t i) { return height_of(points[i]); });
}

}  // namespace

namespace {

using bench::Clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class RunningPhase final : public host::PhaseSource {
 public:
  host::MissionPhase phase() const override {
    return host::MissionPhase{host::MissionPhase::running, std::make_shared<const std::string>("Caucasus")};
  }
};

// With the process given two cores or more (taskset), keeps this thread on the first and the
// probe on the second, so that neither waits for the other's core.
#ifdef __linux__
cpu_set_t g_allowed;  // the process's cores, read before any thread is pinned
#endif
void read_allowed() {
#ifdef __linux__
  if (sched_getaffinity(0, sizeof g_allowed, &g_allowed) != 0) CPU_ZERO(&g_allowed);
#endif
}
void pin_to(int nth) {
#ifdef __linux__
  if (CPU_COUNT(&g_allowed) < 2) return;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &g_allowed)) continue;
    if (seen++ != nth) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
    return;
  }
#else
  (void)nth;
#endif
}

// Takes the lock, lets it go, sleeps (50 us or a little more), and again; its longest wait while
// armed.
class Probe {
 public:
  explicit Probe(platform::Mutex& mutex) : mutex_(mutex), thread_([this] { run(); }) {}
  ~Probe() {
    stop_.store(true);
    thread_.join();
  }
  // Counts from the probe's next attempt on (one begun before may have waited behind set-up).
  void arm() {
    longest_.store(0);
    armed_.store(true);
    const std::uint64_t seen = rounds_.load();
    while (rounds_.load() < seen + 1) std::this_thread::yield();
  }
  // The longest wait since arm(), once the attempt under way has ended.
  double disarm() {
    armed_.store(false);
    const std::uint64_t seen = rounds_.load();
    while (rounds_.load() < seen + 2) std::this_thread::yield();
    return static_cast<double>(longest_.load()) / 1e6;
  }

 private:
  void run() {
    pin_to(1);
    while (!stop_.load()) {
      const bool counting = armed_.load();
      const Clock::time_point t0 = Clock::now();
      { platform::UniqueLock lock(mutex_); }
      const auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      if (counting && waited > longest_.load()) longest_.store(waited);
      rounds_.fetch_add(1);
      // Asleep, so that a probe at a real-time level does not use up the level's share of the core.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  platform::Mutex& mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<std::uint64_t> longest_{0};
  std::atomic<std::uint64_t> rounds_{0};
  std::thread thread_;
};

// The longest of the holds this thread times itself.
struct Holds {
  double longest = 0.0;
  template <class F>
  void hold(work::TerrainState& state, F&& f) {
    work::ScheduleReleased released;
    {
      const Clock::time_point t0 = Clock::now();
      platform::UniqueLock lock(state.schedule_lock());
      f(schedule_of(state));
      released = schedule_of(state).take_released();
      lock.unlock();
      longest = std::max(longest, ms(Clock::now() - t0));
    }
  }
};

struct Row {
  std::string name;
  double waited = 0.0;  // the probe's longest wait, ms
  double held = -1.0;   // the longest hold timed here, ms; negative when not timed
  double total = 0.0;   // the case's work, ms
  double limit = 5.0;   // the goal for the wait and the hold, ms
};

// Runs the case with the probe armed: its time and the probe's longest wait.
template <class F>
Row probed(const char* name, Probe& probe, F&& f) {
  Row row{name};
  probe.arm();
  const Clock::time_point t0 = Clock::now();
  f();
  row.total = ms(Clock::now() - t0);
  row.waited = probe.disarm();
  return row;
}

void print(const Row& r) {
  char held[32] = "        -";
  if (r.held >= 0.0) std::snprintf(held, sizeof held, "%9.2f", r.held);
  std::printf("%-58s %10.2f %s %10.1f %s\n", r.name.c_str(), r.waited, held, r.total, r.waited <= r.limit && r.held <= r.limit ? "ok" : "OVER");
  std::fflush(stdout);
}

struct World {
  std::shared_ptr<work::TerrainState> state = std::make_shared<work::TerrainState>();
  RunningPhase phases;
  host::HeightQueues queues;
  work::Sampler sampler{*state, phases, queues, std::make_shared<platform::Parker>()};
  World() {
    platform::UniqueLock lock(state->schedule_lock());
    schedule_of(*state).hold_theatre(std::make_shared<const std::string>("Caucasus"));
  }
};

// The points that the level of the given spacing adds to a square lattice over the square at
// (x0, y0) (2048 units a side) whose previous level had twice the spacing; all of its points for
// the first level.
std::vector<mesh::TerrainPoint> level_points(std::int32_t x0, std::int32_t y0, std::int32_t spacing, bool first) {
  std::vector<mesh::TerrainPoint> points;
  for (std::int32_t x = 0; x < 2048; x += spacing)
    for (std::int32_t y = 0; y < 2048; y += spacing)
      if (first || (x % (2 * spacing)) != 0 || (y % (2 * spacing)) != 0) points.push_back({x0 + x, y0 + y});
  return points;
}

// A square filled level by level, down to the finest spacing: each level looked up, then taken in,
// as the sampler does; the longest wait over all levels. A job wants the square's cells, so that
// the store's eviction keeps its samples.
Row fill_square(std::int32_t finest, const char* name) {
  World w;
  Probe probe(w.state->schedule_lock());
  {
    platform::UniqueLock lock(w.state->schedule_lock());
    work::Schedule& s = schedule_of(*w.state);
    work::Job& job = schedule_parts(s).jobs[1];
    job.theatre = s.store().theatre();
    for (std::int32_t x = 0; x < 32; ++x)
      for (std::int32_t y = 0; y < 32; ++y) job.wanted.insert({x, y});
  }
  Row row{name};
  std::size_t samples = 0;
  for (std::int32_t spacing = 64; spacing >= finest; spacing /= 2) {
    const std::vector<mesh::TerrainPoint> points = level_points(0, 0, spacing, spacing == 64);
    probe.arm();
    const Clock::time_point t0 = Clock::now();
    (void)work::WorkTestAccess::look_up(w.sampler, points);
    take_in(w.sampler, points);
    row.total += ms(Clock::now() - t0);
    row.waited = std::max(row.waited, probe.disarm());
    samples += points.size();
  }
  platform::UniqueLock lock(w.state->schedule_lock());
  if (schedule_of(*w.state).store().sample_count() != samples) std::printf("  (the store holds %zu samples, not %zu)\n",
                                                                  static_cast<std::size_t>(schedule_of(*w.state).store().sample_count()), samples);
  return row;
}

// A batch of 200,000 answers (spacing 4 over most of a square) taken in; the same answers again;
// and the look-up of the points once the store holds them.
void batch_200k() {
  World w;
  Probe probe(w.state->schedule_lock());
  std::vector<mesh::TerrainPoint> points;
  for (std::int32_t x = 0; x < 2048 && points.size() < 200000; x += 4)
    for (std::int32_t y = 0; y < 2048 && points.size() < 200000; y += 4) points.push_back({4096 + x, y});
  (void)work::WorkTestAccess::look_up(w.sampler, points);  // as the sampler does before it asks
  const Row take = probed("200 k-answer batch taken in", probe, [&] { take_in(w.sampler, points); });
  // The same answers again: each replaces a sample the table holds, so no table grows.
  const Row again =
      probed("the same 200 k answers taken in again (no table grows)", probe, [&] { take_in(w.sampler, points); });
  // The look-up of a step whose points the store holds, before the step runs.
  std::size_t missing = 0;
  const Row look = probed("look-up of a 200 k-point level (all held)", probe,
                          [&] { missing = work::WorkTestAccess::look_up(w.sampler, points); });
  if (missing != 0) std::printf("  (%zu points missing)\n", missing);
  print(take);
  print(again);
  print(look);
}

// A square of a million samples (spacing 2), a job wanting one cell in it (which protects the
// cells around it), the store over its limit: each sweep evicts the rest of the square's samples.
Row sweep_beside_protected() {
  World w;
  Probe probe(w.state->schedule_lock());
  Holds holds;
  Row row{"sweep beside a protected cell of a 1 M-sample square"};
  {
    platform::UniqueLock lock(w.state->schedule_lock());
    work::Schedule& s = schedule_of(*w.state);
    work::Job& job = schedule_parts(s).jobs[1];
    job.theatre = s.store().theatre();
    job.wanted.insert({16, 16});
    set_eviction_limit(s, 1u << 20);
  }
  const std::vector<mesh::TerrainPoint> points = level_points(0, 0, 2, true);
  for (int round = 0; round < 5; ++round) {
    for (std::size_t from = 0; from < points.size(); from += 4096) {
      platform::UniqueLock lock(w.state->schedule_lock());
      for (std::size_t i = from; i < std::min(points.size(), from + 4096); ++i) schedule_of(*w.state).put_sample(points[i], work::StoredSample{0, 1.0});
    }
    probe.arm();
    const Clock::time_point t0 = Clock::now();
    holds.hold(*w.state, [](work::Schedule& s) { (void)split_store_into_cells(s); });
    row.total = std::max(row.total, ms(Clock::now() - t0));
    row.waited = std::max(row.waited, probe.disarm());
  }
  row.held = holds.longest;
  platform::UniqueLock lock(w.state->schedule_lock());
  if (schedule_of(*w.state).store().sample_count() >= points.size()) std::printf("  (the sweep evicted nothing)\n");
  return row;
}

// A piece of one cell, in its own square.
mesh::MeshPiece one_cell_piece(std::int32_t square) {
  mesh::MeshPiece piece;
  mesh::CellMesh m;
  const std::int32_t sx = square % 400, sy = square / 400;
  m.cells.insert({sx * 32 + 5, sy * 32 + 5});
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.triangles = {{0, 1, 2}};
  piece.mesh = std::move(m);
  return piece;
}

// 60,000 squares each with a committed one-cell piece (their cells mapped), then commits of one
// more, each with the owner pass that holds the table within its limit, as the builder's commit
// does.
Row owner_pass() {
  World w;
  Probe probe(w.state->schedule_lock());
  Holds holds;
  Row row{"commit with the owner pass at 60,000 mapped squares"};
  constexpr std::int32_t kSquares = 60000;
  for (std::int32_t from = 0; from < kSquares; from += 1000) {
    platform::UniqueLock lock(w.state->schedule_lock());
    work::Store& store = schedule_parts(schedule_of(*w.state)).store;
    for (std::int32_t sq = from; sq < from + 1000; ++sq) {
      mesh::MeshPiece piece = one_cell_piece(sq);
      (void)store.commit_piece(piece);
    }
  }
  for (std::int32_t k = 0; k < 5; ++k) {
    mesh::MeshPiece piece = one_cell_piece(kSquares + k);
    probe.arm();
    const Clock::time_point t0 = Clock::now();
    holds.hold(*w.state, [&](work::Schedule& s) {
      work::Store& store = schedule_parts(s).store;
      (void)store.commit_piece(piece);
      store.forget_owner_squares(work::kOwnerSquareLimit);
    });
    row.total = std::max(row.total, ms(Clock::now() - t0));
    row.waited = std::max(row.waited, probe.disarm());
  }
  row.held = holds.longest;
  return row;
}

// A leased job of the held theatre that wants every cell of side x side squares from square (sx, sy).
work::Job view_job(const work::Schedule& s, std::int32_t side, std::int32_t sx, std::int32_t sy) {
  work::Job job;
  job.theatre = s.store().theatre();
  work::CellBits all;
  for (unsigned bit = 0; bit < 1024; ++bit) all.set(bit);
  for (std::int32_t x = sx; x < sx + side; ++x)
    for (std::int32_t y = sy; y < sy + side; ++y) {
      job.wanted.merge({x, y}, all);
      job.squares.merge({x, y}, all);
      job.requested.merge({x, y}, all);
    }
  job.square_count = job.squares.square_count();
  return job;
}

// Pages' 38 km views (19 x 19 squares each, 40 squares apart) filed at once, and the sampler's turn
// that starts their first groups, up to its run-ahead limit: each group's window is chosen, its
// plan made without the lock and the group filed. With `stored`, the first page's view holds a
// one-cell piece on every third cell of every third row in its two westmost columns of squares
// (where the pass looks first), so that each window takes in the stored cells around its new ones,
// with their holders; with `released`, that many released jobs wait out their retry beside them,
// each still wanting a view of 2 to 18 squares a side.
Row turn_starting_groups(const char* name, std::int32_t pages, bool stored, int released) {
  World w;
  Probe probe(w.state->schedule_lock());
  // Filed on a thread of their own, as the streams' threads file jobs: what the set-up frees is
  // not left in this thread's heap for the turn's first allocations to sort.
  std::thread([&] {
    platform::UniqueLock lock(w.state->schedule_lock());
    work::Schedule& s = schedule_of(*w.state);
    if (stored) {
      work::Store& store = schedule_parts(s).store;
      for (std::int32_t x = 0; x < 64; x += 3)
        for (std::int32_t y = 0; y < 19 * 32; y += 3) {
          mesh::MeshPiece piece;
          mesh::CellMesh& m = piece.mesh.emplace();
          m.cells.insert({x, y});
          m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
          m.triangles = {{0, 1, 2}};
          (void)store.commit_piece(piece);
        }
    }
    std::mt19937 rng(56);
    const platform::Instant now = platform::monotonic_now();
    for (int i = 0; i < released; ++i) {
      const auto side = static_cast<std::int32_t>(2 + rng() % 17);
      const std::uint64_t id = s.file_job(view_job(s, side, 200 + static_cast<std::int32_t>(rng() % 200),
                                                   static_cast<std::int32_t>(rng() % 200)), 0);
      s.release_job(id, now);
    }
    for (std::int32_t page = 0; page < pages; ++page) (void)s.file_job(view_job(s, 19, 40 * page, 0), 0);
    (void)s.take_released();
  }).join();
  Row row{name};
  row.limit = 1.0;
  probe.arm();
  const Clock::time_point t0 = Clock::now();
  (void)w.sampler.turn();
  row.total = ms(Clock::now() - t0);
  row.waited = probe.disarm();
  const std::size_t started = work::WorkTestAccess::in_flight(w.sampler).size();
  std::size_t taken = 0;
  for (const work::InFlightGroup& record : work::WorkTestAccess::in_flight(w.sampler)) taken += record.plan.taken_in.size();
  w.sampler.leave();
  std::printf("  (%zu groups started, %zu stored cells taken in)\n", started, taken);
  return row;
}

// A stored mesh of `vertices` vertices and as many triangles over the cell.
mesh::MeshPiece piece_over(work::Cell cell, std::size_t vertices) {
  mesh::MeshPiece piece;
  mesh::CellMesh& m = piece.mesh.emplace();
  m.cells.insert(cell);
  m.vertices.assign(vertices, {1.0, 2.0, 3.0});
  m.triangles.assign(vertices, {0, 1, 2});
  return piece;
}

// A leased job pinning 2,000 stored pieces of 2,000 vertices each (about 200 MB of a page's
// pieces), taken by its stream turn after turn until none is left, each turn writing what it took
// (its pending estimate back to none).
Row stream_taking_pieces() {
  World w;
  Probe probe(w.state->schedule_lock());
  std::uint64_t job_id = 0;
  std::thread([&] {
    platform::UniqueLock lock(w.state->schedule_lock());
    work::Schedule& s = schedule_of(*w.state);
    work::Store& store = schedule_parts(s).store;
    work::Job job;
    job.theatre = s.store().theatre();
    for (std::int32_t i = 0; i < 2000; ++i) {
      mesh::MeshPiece piece = piece_over({i % 64, i / 64}, 2000);
      job.pins.push_back(*store.commit_piece(piece).piece);
    }
    job_id = s.file_job(std::move(job), 0);
    (void)s.take_released();
  }).join();
  const auto estimate = [](std::size_t vertices, std::size_t triangles) -> std::uint64_t {
    return 12 * static_cast<std::uint64_t>(vertices) + 12 * static_cast<std::uint64_t>(triangles) + 40;
  };
  Row row{"a stream taking the pieces of a job pinning 2,000"};
  row.limit = 1.0;
  row.held = 0.0;
  std::size_t turns = 0;
  probe.arm();
  for (bool left = true; left; ++turns) {
    // Between two turns a stream writes what it took: a waiter gets the lock first.
    platform::let_waiters_in(w.state->schedule_lock(), std::chrono::milliseconds(1));
    const Clock::time_point t0 = Clock::now();
    const platform::Nanos cpu0 = platform::thread_cpu_now();
    const work::JobPieces pieces = work::take_job_pieces(*w.state, job_id, [] { return false; }, 0, 2097152, estimate);
    // The call is its hold but for the copies' release: timed by this thread's CPU clock.
    row.held = std::max(row.held, static_cast<double>((platform::thread_cpu_now() - cpu0).count()) / 1e6);
    row.total = std::max(row.total, ms(Clock::now() - t0));
    left = pieces.pins_left != 0;
  }
  row.waited = probe.disarm();
  std::printf("  (%zu turns)\n", turns);
  return row;
}

// The builder's step for a one-cell group whose frame borders eight stored pieces of 40,000
// vertices each (about 15 MB that the build reads), a stand-in build giving a one-triangle piece.
Row builder_step_among_large_pieces() {
  World w;
  Probe probe(w.state->schedule_lock());
  std::thread([&] {
    platform::UniqueLock lock(w.state->schedule_lock());
    work::Schedule& s = schedule_of(*w.state);
    work::Store& store = schedule_parts(s).store;
    for (std::int32_t dx = -1; dx <= 1; ++dx)
      for (std::int32_t dy = -1; dy <= 1; ++dy) {
        if (dx == 0 && dy == 0) continue;
        mesh::MeshPiece piece = piece_over({10 + dx, 10 + dy}, 40000);
        (void)store.commit_piece(piece);
      }
    const std::set<work::Cell> cells = {{10, 10}};
    work::Job job;
    job.theatre = s.store().theatre();
    job.wanted = work::SquareMask::of(cells);
    job.squares = job.wanted;
    job.requested = job.wanted;
    job.square_count = 1;
    (void)s.file_job(std::move(job), 0);
    work::SampledGroup group;
    group.theatre = s.store().theatre();
    group.set_cells(cells);
    group.set_frame(cells);
    const std::uint64_t id = s.file_group(std::move(group));
    mesh::BuildRequest request;
    request.holders = work::holders_of(s.store(), cells);
    request.cells = cells;
    (void)s.mark_sampled(id, std::move(request), work::PinRecord{});
    (void)s.take_released();
  }).join();
  const auto stand_in = [](const mesh::BuildRequest& r, const mesh::BuildSnapshot&,
                           const mesh::StopCheck&) -> platform::Result<mesh::MeshPiece, mesh::Stopped> {
    mesh::MeshPiece piece = piece_over(*r.cells.begin(), 3);
    piece.holders = r.holders;
    return piece;
  };
  Row row = probed("the builder's step among eight pieces of 40,000 vertices", probe,
                   [&] { (void)work::builder_step(*w.state, stand_in); });
  row.limit = 1.0;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  read_allowed();
  pin_to(0);
  std::printf("%-58s %10s %9s %10s\n", "case: the longest hold of the schedule lock", "wait ms", "hold ms", "work ms");
  std::printf("%-58s %10s %9s %10s\n", "", "(probe)", "(timed)", "");
  print(fill_square(2, "square filled level by level to 1 M samples"));
  if (!quick) print(fill_square(1, "square filled level by level to 4 M samples"));
  batch_200k();
  print(sweep_beside_protected());
  if (!quick) print(owner_pass());
  print(turn_starting_groups("sampler's turn starting groups for three 38 km views", 3, false, 0));
  print(turn_starting_groups("sampler's turn, a 38 km view over small stored pieces", 1, true, 0));
  print(turn_starting_groups("sampler's turn, a 38 km view beside 500 released jobs", 1, false, 500));
  print(stream_taking_pieces());
  print(builder_step_among_large_pieces());
  std::printf("wait: the longest a thread that kept taking the lock waited for it; hold: the longest hold\n"
              "this program timed itself; work: the whole case (filling: all levels; others: the longest one)\n");
  return 0;
}
