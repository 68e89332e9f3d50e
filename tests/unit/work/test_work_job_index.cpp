// The schedule's job index: released jobs expire by their retry instants, are offered to the pass no
// more and protect only the pins a sweep keeps for them; and over random churn of jobs, commits,
// takes and sweeps, the index kept in step holds what a rebuild from the jobs would, and a sweep
// evicts exactly what one over an index made anew from every job evicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "work/schedule.hpp"
#include "work/schedule_pass.hpp"
#include "work/schedule_testing.hpp"
#include "work/store_eviction.hpp"
#include "work_jobs.hpp"

namespace qm {
namespace {

using test::job_wanting;

base::SharedText theatre(const char* name) { return std::make_shared<const std::string>(name); }

platform::Instant at(std::int64_t ms) { return platform::Instant{} + std::chrono::milliseconds(ms); }

// A piece of `vertices` vertices over the cells, committed as the builder does, which re-cuts the
// stored entries under `recut` away (each keeps none of its cells). The new key.
std::uint64_t commit(work::Schedule& s, const std::set<work::Cell>& cells, std::size_t vertices,
                     const std::vector<std::uint64_t>& recut = {}) {
  mesh::MeshPiece piece;
  piece.mesh.emplace().vertices.resize(vertices);
  for (const std::uint64_t key : recut) {
    mesh::RecutPiece r;
    r.id = key;
    r.cells_before = s.store().meshes().at(key).cells;
    piece.recut.push_back(std::move(r));
  }
  return test::commit_over(s, cells, std::move(piece));
}

// A released job is looked at again only when its retry instant comes: jobs expire in the order of
// their instants, each at its own, whatever their ids, and those still waiting stay as they were.
TEST(WorkJobIndex, ReleasedJobsExpireAtTheirOwnRetryInstants) {
  work::Schedule s;
  s.hold_theatre(theatre("Caucasus"));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(s.file_job(job_wanting(s.store().theatre(), {{i, 0}}), 0));
  // Released out of id order; job 3 keeps its lease.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> released = {{ids[4], 0}, {ids[0], 300}, {ids[2], 300}, {ids[1], 900}};
  for (const auto& [id, ms] : released) s.release_job(id, at(ms));
  work::check_invariants(s);
  const auto retry = [](std::int64_t ms) { return at(ms) + work::kRetryDelay; };
  struct Step {
    platform::Instant now;
    std::set<std::uint64_t> listed;
  };
  const std::vector<Step> steps = {
      {retry(0) - std::chrono::nanoseconds(1), {ids[0], ids[1], ids[2], ids[3], ids[4]}},
      {retry(0), {ids[0], ids[1], ids[2], ids[3]}},
      {retry(299), {ids[0], ids[1], ids[2], ids[3]}},
      {retry(300), {ids[1], ids[3]}},
      {retry(100000), {ids[3]}},
  };
  for (const Step& step : steps) {
    s.expire_jobs(step.now);
    std::set<std::uint64_t> listed;
    for (const auto& [id, job] : s.jobs()) listed.insert(id);
    EXPECT_EQ(listed, step.listed);
    work::check_invariants(s);
  }
  EXPECT_EQ(s.job_index().retries().size(), 0u);
  EXPECT_EQ(s.job_index().leased(), (std::set<std::uint64_t>{ids[3]}));
}

// A released job is offered to the pass no more and lends its cells to no other job's window; the
// group already sampling for it goes on until the job expires.
TEST(WorkJobIndex, AReleasedJobIsNotServedButKeepsItsGroupUntilItExpires) {
  work::Schedule s;
  s.hold_theatre(theatre("Caucasus"));
  const std::uint64_t live = s.file_job(job_wanting(s.store().theatre(), {{0, 0}, {1, 0}}), 0);
  const std::uint64_t gone = s.file_job(job_wanting(s.store().theatre(), {{2, 0}, {40, 40}}), 0);
  const std::uint64_t group = s.file_group([&] {
    work::SampledGroup g;
    g.theatre = s.store().theatre();
    g.set_cells({{40, 40}});
    g.set_frame({{40, 40}});
    return g;
  }());
  s.release_job(gone, at(0));
  EXPECT_EQ(mark_held_back(s), (std::vector<std::uint64_t>{live}));
  // The live job's square: only its own cells are candidates.
  EXPECT_EQ(jobs_named(s, work::Square{0, 0}, s.store().theatre()), work::SquareMask::of({{0, 0}, {1, 0}}));
  s.drop_job(live);
  EXPECT_TRUE(mark_held_back(s).empty());
  EXPECT_TRUE(s.group(group));  // still wanted by the released job
  s.expire_jobs(at(0) + work::kRetryDelay);
  EXPECT_FALSE(s.group(group));
  EXPECT_EQ(s.counters().cancelled, 1u);
  work::check_invariants(s);
}

// A released job's wanted cells protect nothing; the stored pins a sweep keeps for it (its first,
// then within its byte limit) stay, and its pins end there.
TEST(WorkJobIndex, AReleasedJobProtectsOnlyThePinsASweepKeepsForIt) {
  work::Schedule s;
  s.hold_theatre(theatre("Caucasus"));
  const std::uint64_t near = commit(s, {{5, 5}}, 100);    // next to the released job's wanted cell
  const std::uint64_t a = commit(s, {{20, 20}}, 400);
  const std::uint64_t b = commit(s, {{22, 20}}, 400);
  const std::uint64_t c = commit(s, {{24, 20}}, 400);      // past its byte limit
  set_job_byte_limit(s, 2 * work::entry_bytes(s.store().meshes().at(a)));
  work::Job job = job_wanting(s.store().theatre(), {{6, 5}});
  job.pins = {a, b, c};
  const std::uint64_t id = s.file_job(std::move(job), 0);
  s.release_job(id, at(0));
  EXPECT_EQ(s.job(id)->pins, (std::deque<std::uint64_t>{a, b}));
  EXPECT_TRUE(s.job_index().keeps(a));
  EXPECT_FALSE(s.job_index().keeps(c));
  EXPECT_EQ(s.owed_bytes(), 2 * work::entry_bytes(s.store().meshes().at(a)));
  set_eviction_limit(s, 0);
  const std::vector<std::uint64_t> evicted = split_store_into_cells(s);
  EXPECT_EQ(std::set<std::uint64_t>(evicted.begin(), evicted.end()), (std::set<std::uint64_t>{near, c}));
  EXPECT_TRUE(s.store().meshes().contains(a));
  EXPECT_TRUE(s.store().meshes().contains(b));
  EXPECT_EQ(s.counters().returned, 0u);
  work::check_invariants(s);
  // A kept entry that a build re-cuts away leaves the released job's count.
  commit(s, {{20, 21}}, 10, {a});
  EXPECT_FALSE(s.job_index().keeps(a));
  EXPECT_EQ(s.owed_bytes(), work::entry_bytes(s.store().meshes().at(b)));
  work::check_invariants(s);
}

// Random churn: jobs filed, released, dropped and expired, pieces built (some re-cutting older
// ones), streams taking pins, sweeps. After each step the index matches a rebuild, and every sweep
// evicts, in order, what the same schedule's sweep evicts over a job index made anew from every
// job (a copy whose tables a test's ScheduleParts held: it makes the index anew as it goes).
TEST(WorkJobIndex, SweepsOverChurnEvictAsAProtectionMadeAnewFromEveryJob) {
  std::mt19937 rng(56);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  work::Schedule s;
  s.hold_theatre(theatre("Caucasus"));
  set_job_byte_limit(s, 6000);
  const base::SharedText other = theatre("Nevada");
  std::int64_t now = 0;
  std::uint64_t sweeps_that_evicted = 0;
  for (int step = 0; step < 1500; ++step) {
    const int what = pick(100);
    std::vector<std::uint64_t> stored;
    for (const auto& [key, mesh] : s.store().meshes()) stored.push_back(key);
    std::sort(stored.begin(), stored.end());
    std::vector<std::uint64_t> listed;
    for (const auto& [id, job] : s.jobs()) listed.push_back(id);
    const std::vector<std::uint64_t> leased(s.job_index().leased().begin(), s.job_index().leased().end());
    if (what < 15) {
      std::set<work::Cell> cells;
      const int x0 = pick(150), y0 = pick(150);
      for (int i = 0, n = 1 + pick(8); i < n; ++i) cells.insert({x0 + pick(6), y0 + pick(6)});
      work::Job job = job_wanting(pick(8) == 0 ? other : s.store().theatre(), cells);
      for (int i = 0, n = stored.empty() ? 0 : pick(12); i < n; ++i) job.pins.push_back(stored[static_cast<std::size_t>(pick(static_cast<int>(stored.size())))]);
      s.file_job(std::move(job), 0);
    } else if (what < 40 && !leased.empty()) {
      s.release_job(leased[static_cast<std::size_t>(pick(static_cast<int>(leased.size())))], at(now));
    } else if (what < 45 && !listed.empty()) {
      s.drop_job(listed[static_cast<std::size_t>(pick(static_cast<int>(listed.size())))]);
    } else if (what < 55) {
      now += pick(3000);
      s.expire_jobs(at(now));
    } else if (what < 75) {
      // A piece over cells no entry covers, re-cutting an older one now and then.
      std::set<work::Cell> cells;
      const int x0 = pick(150), y0 = pick(150);
      for (int i = 0, n = 1 + pick(6); i < n; ++i) {
        const work::Cell c{x0 + pick(4), y0 + pick(4)};
        if (!s.store().cell_map().contains(c)) cells.insert(c);
      }
      if (cells.empty()) continue;
      std::vector<std::uint64_t> recut;
      if (!stored.empty() && pick(4) == 0) recut.push_back(stored[static_cast<std::size_t>(pick(static_cast<int>(stored.size())))]);
      commit(s, cells, 20 + static_cast<std::size_t>(pick(400)), recut);
    } else if (what < 85 && !leased.empty()) {
      int left = 1 + pick(4);
      s.take_pins(leased[static_cast<std::size_t>(pick(static_cast<int>(leased.size())))], [&] { return left-- > 0; },
                  [](std::uint64_t, const mesh::CellMesh&) {});
    } else {
      set_eviction_limit(s, store_bytes(s.store()) * static_cast<std::uint64_t>(40 + pick(50)) / 100);
      work::Schedule anew = s;
      (void)schedule_parts(anew);
      const std::vector<std::uint64_t> evicted = split_store_into_cells(s);
      const std::vector<std::uint64_t> evicted_anew = split_store_into_cells(anew);
      ASSERT_EQ(evicted, evicted_anew) << "step " << step;
      ASSERT_EQ(s.counters().returned, anew.counters().returned);
      ASSERT_EQ(s.store().pinned_bytes(), anew.store().pinned_bytes());
      for (const auto& [id, job] : s.jobs()) ASSERT_EQ(job.pins, anew.jobs().at(id).pins) << "step " << step;
      sweeps_that_evicted += evicted.empty() ? 0 : 1;
    }
    (void)s.take_released();
    ASSERT_NO_THROW(work::check_invariants(s)) << "step " << step;
  }
  // The churn reached the states it is meant to test.
  EXPECT_GT(sweeps_that_evicted, 20u);
  EXPECT_GT(s.counters().returned, 0u);
}

}  // namespace
}  // namespace qm
