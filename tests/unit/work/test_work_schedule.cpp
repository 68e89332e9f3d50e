// The schedule's records and small operations: square masks, group pruning and failing, the window
// distance test, the per-job budget test and the store's byte estimate.
#include <gtest/gtest.h>

#include <functional>

#include "fault_text.hpp"
#include "schedule_states.hpp"
#include "work/page_pieces.hpp"
#include "work/schedule.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"
#include "work_jobs.hpp"

namespace qm {
namespace {

base::SharedText theatre(const char* name) { return std::make_shared<const std::string>(name); }

mesh::CellMesh mesh_of(std::size_t vertices, std::size_t triangles, std::set<work::Cell> cells) {
  mesh::CellMesh m;
  m.vertices.resize(vertices);
  m.triangles.resize(triangles);
  m.cells = std::move(cells);
  return m;
}

work::SampledGroup group_of(const base::SharedText& t, std::set<work::Cell> cells) {
  work::SampledGroup g;
  g.theatre = t;
  g.set_cells(cells);
  g.set_frame(std::move(cells));
  return g;
}

using test::job_wanting;

TEST(WorkSquareMask, NegativeCellsFallIntoTheSquareBelow) {
  EXPECT_EQ(work::square_of({-1, -1}), (work::Square{-1, -1}));
  EXPECT_EQ(work::cell_bit({-1, -1}), 1023u);
  EXPECT_EQ(work::square_of({32, -33}), (work::Square{1, -2}));
  EXPECT_EQ(work::cell_at({-1, -1}, 1023), (work::Cell{-1, -1}));
  work::SquareMask mask;
  mask.insert({-1, -1});
  mask.insert({0, 5});
  EXPECT_TRUE(mask.contains({-1, -1}));
  EXPECT_FALSE(mask.contains({-1, -2}));
  EXPECT_EQ(mask.square_count(), 2u);
  EXPECT_EQ(mask.find({-1, -1})->words[15], std::uint64_t{1} << 63);
}

TEST(WorkSquareMask, CellsComeInSquareThenBitOrderAndEmptySquaresGo) {
  work::SquareMask mask;
  for (work::Cell c : {work::Cell{33, 0}, work::Cell{1, 2}, work::Cell{0, 31}, work::Cell{-5, 7}}) mask.insert(c);
  std::vector<work::Cell> seen;
  mask.for_each_cell([&](work::Cell c) { seen.push_back(c); });
  EXPECT_EQ(seen, (std::vector<work::Cell>{{-5, 7}, {0, 31}, {1, 2}, {33, 0}}));
  EXPECT_TRUE(mask.erase({33, 0}));
  EXPECT_FALSE(mask.erase({33, 0}));
  EXPECT_EQ(mask.square_count(), 2u);
}

// The square-at-a-time operations agree with asking cell by cell, across squares and zero.
TEST(WorkSquareMask, SetOperationsAgreeWithTheCellsOneByOne) {
  const std::set<work::Cell> a = {{-33, 4}, {-1, -1}, {0, 0}, {0, 40}, {31, 31}, {32, 31}, {70, -70}};
  const std::set<work::Cell> cases[] = {
      {}, {{-1, -1}}, {{-1, 0}, {1, 1}}, {{32, 31}, {100, 100}}, {{-33, 5}, {-34, 4}}, {{70, -70}, {-33, 4}},
  };
  const work::SquareMask mask = work::SquareMask::of(a);
  EXPECT_EQ(work::WorkTestAccess::cell_count(mask), a.size());
  for (const work::Cell& c : a) EXPECT_TRUE(mask.contains(c));
  for (const std::set<work::Cell>& b : cases) {
    std::set<work::Cell> common, left;
    for (const work::Cell& c : a) (b.count(c) ? common : left).insert(c);
    const work::SquareMask other = work::SquareMask::of(b);
    EXPECT_EQ(mask.meets(other), !common.empty());
    work::SquareMask rest = mask;
    rest.subtract(other);
    EXPECT_EQ(rest, work::SquareMask::of(left));  // emptied squares go too
    // The other way round: the set with fewer squares is walked against the one with more.
    EXPECT_EQ(other.meets(mask), !common.empty());
    std::set<work::Cell> b_left;
    for (const work::Cell& c : b)
      if (!a.count(c)) b_left.insert(c);
    work::SquareMask rest_of_b = other;
    rest_of_b.subtract(mask);
    EXPECT_EQ(rest_of_b, work::SquareMask::of(b_left));
    work::SquareMask both = mask;
    both.intersect(other);
    EXPECT_EQ(both, work::SquareMask::of(common));
    std::set<work::Cell> all = a;
    all.insert(b.begin(), b.end());
    work::SquareMask united = mask;
    united.unite(other);
    EXPECT_EQ(united, work::SquareMask::of(all));
    // The box around the cells.
    const auto box = other.bounds();
    ASSERT_EQ(box.has_value(), !b.empty());
    if (!box) continue;
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const work::Cell& c : b) {
      x0 = std::min(x0, c.first), x1 = std::max(x1, c.first);
      y0 = std::min(y0, c.second), y1 = std::max(y1, c.second);
    }
    EXPECT_EQ(*box, (std::array<std::int32_t, 4>{x0, y0, x1, y1}));
  }
  EXPECT_EQ(work::SquareMask::of({{INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}}).bounds(),
            (std::array<std::int32_t, 4>{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}));
  // The set's squares: (-2, 0), (-1, -1), (0, 0), (0, 1), (1, 0), (2, -3).
  EXPECT_TRUE(mask.meets_squares({-2, -3}, {-2, 0}));
  EXPECT_FALSE(mask.meets_squares({-3, -3}, {-3, 3}));
  EXPECT_TRUE(mask.meets_squares({1, -1}, {1, 0}));
  EXPECT_FALSE(mask.meets_squares({1, 1}, {1, 5}));
  EXPECT_FALSE(mask.meets_squares({2, -2}, {2, 5}));
  EXPECT_TRUE(mask.meets_squares({2, -3}, {3, -3}));
}

TEST(WorkStore, ByteEstimateCountsSamplesAndEntries) {
  work::Store store;
  EXPECT_EQ(store_bytes(store), 0u);
  store.put_sample({0, 0}, work::StoredSample{});
  store.put_sample({64, 0}, work::StoredSample{});
  store_parts(store).meshes.put(3, mesh_of(4, 2, {{0, 0}, {0, 1}}));
  EXPECT_EQ(store_bytes(store), 2 * 36 + (4 + 2) * 24 + 2 * 16 + 96u);
  work::StoreTestAccess::set(store_parts(store).cell_map, {0, 0}, 3);
  store_parts(store).set_stamp(3, 1);
  store.pin(9, {});
  store.clear();
  store.check_invariants();
  EXPECT_EQ(store_bytes(store), 0u);
  EXPECT_TRUE(store.cell_map().empty());
  EXPECT_TRUE(store.meshes().empty());
  EXPECT_EQ(store.pins().size(), 1u);
}

// Every way the store's and the schedule's tables can be made to disagree is caught, and named.
TEST(WorkSchedule, CheckingTheInvariantsNamesEachBrokenOne) {
  // A schedule the operations could have made: entry 3 over two cells, stamped, owned, with a
  // sample; a job that wants two cells with its reservation; two groups filed apart (0 and 1), the
  // second one in build; a failed cell the job does not want.
  const auto add = [](work::StoreParts& p, std::uint64_t key, std::uint64_t id, std::uint64_t stamp,
                      std::set<work::Cell> cells = {{0, 0}, {0, 1}}) {
    mesh::CellMesh m = mesh_of(4, 2, std::move(cells));
    m.id = id;
    p.meshes.put(key, std::move(m));
    p.set_stamp(key, stamp);
  };
  const auto valid = [&](work::Schedule& s) {
    s.hold_theatre(theatre("Caucasus"));
    {
      work::StoreParts p = store_parts(schedule_parts(s).store);
      add(p, 3, 3, 1);
      p.cell_map.set_all({{0, 0}, {0, 1}}, 3);
      p.next_key = 4;
      p.stamp_counter = 2;
      p.owners["Caucasus"][work::Square{0, 0}].stamp = 1;
      p.owners["Caucasus"][work::Square{0, 0}].ids[work::cell_bit({0, 0})] = {3, 1};
      p.samples.put({5, 5}, work::StoredSample{});
    }
    s.file_job(job_wanting(theatre("Caucasus"), {{10, 10}, {30, 10}}), 1000);
    s.file_group(group_of(theatre("Caucasus"), {{10, 10}, {11, 10}}));
    s.file_group(group_of(theatre("Caucasus"), {{30, 10}, {31, 11}}));
    EXPECT_TRUE(s.mark_sampled(1, mesh::BuildRequest{}, work::PinRecord{}));
    (void)s.start_build(1);
    schedule_parts(s).failed_cells["Caucasus"].insert({50, 50});
  };
  struct Case {
    const char* fault;
    std::function<void(work::ScheduleParts&)> brk;
  };
  const auto store = [](work::ScheduleParts& s) { return store_parts(s.store); };
  const Case cases[] = {
      {"every cell-map key names a stored entry", [&](work::ScheduleParts& s) { work::StoreTestAccess::set(store(s).cell_map, {9, 9}, 8); }},
      {"the entry a cell maps to holds the cell", [&](work::ScheduleParts& s) { work::StoreTestAccess::set(store(s).cell_map, {9, 9}, 3); }},
      {"every entry has a stamp", [&](work::ScheduleParts& s) { store(s).set_stamp(3, 0); }},
      {"no stamp is past the stamp counter", [&](work::ScheduleParts& s) { store(s).stamp_counter = 0; }},
      {"no two entries share a stamp",
       [&](work::ScheduleParts& s) {
         work::StoreParts p = store(s);
         add(p, 2, 2, 1, {});
       }},
      {"an entry's mesh carries its key",
       [&](work::ScheduleParts& s) {
         work::StoreParts p = store(s);
         add(p, 2, 0, 2, {});
       }},
      {"every key is below the next key", [&](work::ScheduleParts& s) { store(s).next_key = 3; }},
      {"a cell names a second piece only beside a first",
       [&](work::ScheduleParts& s) { store(s).owners["Nevada"][work::Square{1, 1}].ids[0] = {work::kNoOwner, 3}; }},
      {"no owner square is stamped past the stamp counter",
       [&](work::ScheduleParts& s) { store(s).owners["Caucasus"][work::Square{0, 0}].stamp = 3; }},
      {"a group pin names a listed group", [](work::ScheduleParts& s) { s.groups.erase(0); }},
      {"every listed group has its pin", [](work::ScheduleParts& s) { s.store.unpin(work::group_pin_id(0)); }},
      {"every group id is below the next group id", [](work::ScheduleParts& s) { s.next_group_id = 1; }},
      {"every job id is at least 1, below the next job id", [](work::ScheduleParts& s) { s.next_job_id = 1; }},
      {"a group has frame cells", [](work::ScheduleParts& s) { s.groups[0].frame_cells.clear(); }},
      {"a group's bounds are its frame's", [](work::ScheduleParts& s) { s.groups[0].max_y += 1; }},
      {"a group's new cells lie in its frame", [](work::ScheduleParts& s) { s.groups[0].set_cells({{10, 10}, {12, 10}}); }},
      {"a group's state is sampling, sampled or in build", [](work::ScheduleParts& s) { s.groups[0].state = 7; }},
      {"a group holds its request exactly while sampled",
       [](work::ScheduleParts& s) { s.groups[0].state = work::group_sampled; }},
      {"a group holds its request exactly while sampled",
       [](work::ScheduleParts& s) { s.groups[0].request = mesh::BuildRequest{}; }},
      {"at most one group is in build", [](work::ScheduleParts& s) { s.groups[0].state = work::group_in_build; }},
      {"every group is of the held theatre", [](work::ScheduleParts& s) { s.groups[1].theatre = theatre("Nevada"); }},
      {"every group is of the held theatre", [](work::ScheduleParts& s) { s.store.hold_theatre(nullptr); }},
      {"a group's new cells keep clear of the frames filed before",
       [](work::ScheduleParts& s) { s.groups[1] = group_of(theatre("Caucasus"), {{14, 13}}); }},
      {"every filed group is counted once", [](work::ScheduleParts& s) { s.counters.conflicts += 1; }},
      {"every reservation names a job that holds its lease", [](work::ScheduleParts& s) { s.reservations[7] = 1; }},
      {"every reservation names a job that holds its lease", [](work::ScheduleParts& s) { s.jobs[1].retry = platform::Instant{} + 5ns; }},
      {"a job's wanted cells lie in its squares", [](work::ScheduleParts& s) { s.jobs[1].wanted.insert({40, 40}); }},
      {"a job's square count is its squares'", [](work::ScheduleParts& s) { s.jobs[1].square_count = 2; }},
      {"no job wants a failed cell", [](work::ScheduleParts& s) { s.failed_cells["Caucasus"].insert({30, 10}); }},
      {"a job's pieces known stored are stored",
       [](work::ScheduleParts& s) {
         s.jobs[1].page_pieces[9] = work::PagePiece{work::SquareMask::of({{10, 10}}), false};
         s.jobs[1].pieces_stored_at = s.store.meshes().changes();
       }},
  };
  {
    work::Schedule s;
    valid(s);
    EXPECT_EQ(testing::fault_text([&] { check_invariants(s); }), "no fault");
    // The group further out keeps clear of the first one's frame by four cells; three would not do.
    schedule_parts(s).groups[1] = group_of(theatre("Caucasus"), {{15, 14}});
    EXPECT_EQ(testing::fault_text([&] { check_invariants(s); }), "no fault");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    work::Schedule s;
    valid(s);
    {
      work::ScheduleParts p = schedule_parts(s);
      c.brk(p);
    }
    EXPECT_EQ(testing::fault_text([&] { check_invariants(s); }).rfind(c.fault, 0), 0u)
        << testing::fault_text([&] { check_invariants(s); });
  }
}

TEST(WorkSchedule, GroupsNoJobWantsArePrunedAndCancelled) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  s.file_job(job_wanting(a, {{5, 5}}), 0);
  s.file_group(group_of(a, {{5, 5}, {5, 6}}));
  s.file_group(group_of(a, {{40, 40}}));                       // no job wants these cells
  s.file_group(group_of(theatre("Nevada"), {{5, 5}}));          // same cell, other theatre
  const work::CancelFlag kept = s.group(0)->cancel, pruned = s.group(1)->cancel, other = s.group(2)->cancel;
  s.drop_job(77);  // not listed: still prunes
  EXPECT_EQ(s.groups().size(), 1u);
  EXPECT_TRUE(s.group(0));
  EXPECT_FALSE(kept->load());
  EXPECT_TRUE(pruned->load());
  EXPECT_TRUE(other->load());
  EXPECT_EQ(s.counters().cancelled, 2u);
  s.drop_job(1);
  EXPECT_TRUE(s.groups().empty());
  EXPECT_EQ(s.counters().cancelled, 3u);
  EXPECT_TRUE(s.reservations().empty());
  EXPECT_TRUE(s.store().pins().empty());
}

// A released job waits for its retry instant with no page behind it: what only its page's settling
// reads goes at once, and with a pin left, what an eviction of that pin needs stays. Nothing of it is
// freed under the lock.
TEST(WorkSchedule, AReleasedJobForgetsItsPageAndKeepsWhatTheWorkersRead) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  work::Job done = job_wanting(a, {{5, 5}, {40, 1}});
  done.wanted.erase({40, 1});  // its page holds (40, 1) through piece 7
  done.page_pieces[7] = work::PagePiece{work::SquareMask::of({{40, 1}}), false};
  done.recorded_cells = {{40, 2}};
  work::Job pinned = done;
  pinned.pins = {3};
  const std::uint64_t done_id = s.file_job(std::move(done), 0);
  const std::uint64_t pinned_id = s.file_job(std::move(pinned), 0);
  s.release_job(done_id, platform::Instant{});
  s.release_job(pinned_id, platform::Instant{});
  work::check_invariants(s);

  const work::Job& d = *s.job(done_id);
  EXPECT_TRUE(d.retry.has_value());
  EXPECT_TRUE(d.page_pieces.empty());
  EXPECT_TRUE(d.requested.empty());
  EXPECT_TRUE(d.recorded_cells.empty());
  EXPECT_EQ(d.wanted, work::SquareMask::of({{5, 5}}));
  EXPECT_EQ(d.squares, work::SquareMask::of({{5, 5}}));
  EXPECT_EQ(d.square_count, 1u);

  const work::Job& p = *s.job(pinned_id);
  EXPECT_TRUE(p.page_pieces.empty());
  EXPECT_EQ(p.requested, work::SquareMask::of({{5, 5}, {40, 1}}));
  EXPECT_EQ(p.squares, work::SquareMask::of({{5, 5}, {40, 1}}));
  EXPECT_EQ(p.recorded_cells, (std::set<work::Cell>{{40, 2}}));
  EXPECT_EQ(p.square_count, 2u);

  // What they let go of, and the jobs dropped or expired, are handed over to be freed after the lock.
  work::ScheduleReleased released = s.take_released();
  ASSERT_EQ(released.jobs.size(), 2u);
  EXPECT_EQ(released.jobs[0].page_pieces.size(), 1u);
  EXPECT_EQ(released.jobs[0].requested, work::SquareMask::of({{5, 5}, {40, 1}}));
  EXPECT_TRUE(released.jobs[1].requested.empty());
  s.drop_job(pinned_id);
  s.expire_jobs(platform::Instant{} + work::kRetryDelay);
  EXPECT_TRUE(s.jobs().empty());
  released = s.take_released();
  ASSERT_EQ(released.jobs.size(), 2u);
  EXPECT_EQ(released.jobs[0].pins, (std::deque<std::uint64_t>{3}));
  EXPECT_EQ(released.jobs[1].wanted, work::SquareMask::of({{5, 5}}));
  EXPECT_TRUE(s.take_released().empty());
}

// A page whose pieces were all held from the store while its entries stayed the same settles without
// a look at the store for each; any change to the entries, or a piece held without one, sends it
// through the looks, and both ways settle alike.
TEST(WorkSchedule, APageSettlesAlikeWhetherOrNotItsPiecesAreKnownStored) {
  const auto a = theatre("Caucasus");
  enum class Hold { stored, plain };
  struct Step {
    Hold hold;
    std::uint64_t key;  // held (0: none), then what the store does
    std::function<void(work::Store&)> change;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool known;                                             // settled without the looks
    std::optional<std::vector<std::uint32_t>> kept;         // none: a cell is wanted again
    std::deque<std::uint64_t> pins;                         // what it pins again
  };
  // Pieces 1, 2 and 3 over the three requested cells, one each.
  const auto recut_2 = [](work::Store& store) {
    // A newer piece 4 took (1, 0) over, and 2 went.
    test::store_entry(store, 4, mesh_of(3, 1, {}), {{1, 0}});
    (void)store_parts(store).meshes.take(2);
  };
  const auto add_5 = [](work::Store& store) { test::store_entry(store, 5, mesh_of(3, 1, {}), {{90, 0}}); };
  const auto none = [](work::Store&) {};
  const Case cases[] = {
      {"all held stored, no change", {{Hold::stored, 1, none}, {Hold::stored, 2, none}, {Hold::stored, 3, none}}, true,
       std::vector<std::uint32_t>{1, 2, 3}, {}},
      {"a piece re-cut away after it was held",
       {{Hold::stored, 1, none}, {Hold::stored, 2, none}, {Hold::stored, 3, recut_2}}, false, std::nullopt, {4}},
      {"a change between two holds", {{Hold::stored, 1, add_5}, {Hold::stored, 2, none}, {Hold::stored, 3, none}},
       false, std::vector<std::uint32_t>{1, 2, 3}, {}},
      {"a change before the first hold", {{Hold::stored, 0, add_5}, {Hold::stored, 1, none}, {Hold::stored, 2, none},
       {Hold::stored, 3, none}}, true, std::vector<std::uint32_t>{1, 2, 3}, {}},
      {"a piece held without the store", {{Hold::stored, 1, none}, {Hold::plain, 2, none}, {Hold::stored, 3, none}},
       false, std::vector<std::uint32_t>{1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work::Store store;
    store.hold_theatre(a);
    for (std::uint64_t key : {1, 2, 3}) test::store_entry(store, key, mesh_of(3, 1, {}), {{static_cast<std::int32_t>(key - 1), 0}});
    work::Job job;
    job.theatre = a;
    job.requested = work::SquareMask::of({{0, 0}, {1, 0}, {2, 0}});
    for (const Step& step : c.steps) {
      if (step.key != 0) {
        const mesh::CellMesh& entry = store.meshes().at(step.key);
        if (step.hold == Hold::stored) {
          work::hold_stored_piece(job, store, step.key, entry);
        } else {
          work::hold_piece(job, step.key, entry.cells);
        }
      }
      step.change(store);
    }
    EXPECT_EQ(job.pieces_stored_at == store.meshes().changes(), c.known);
    // The same job settled through the looks.
    work::Job looked = job;
    looked.pieces_stored_at.reset();
    const auto kept = work::settle_page(job, store, nullptr);
    const auto kept_looked = work::settle_page(looked, store, nullptr);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(kept_looked, c.kept);
    EXPECT_EQ(job.pins, c.pins);
    EXPECT_EQ(looked.pins, c.pins);
    EXPECT_EQ(job.wanted, looked.wanted);
    EXPECT_EQ(job.squares, looked.squares);
  }
}

// Merging squares in order, in a step at the end, makes the mask that merging them one by one does,
// also for squares given out of order or again.
// A commit turns stale exactly the pieces the page holds that the store let go and that the new
// piece reaches or borders, however far the page's pieces spread: one let go whose cells lie in
// two squares, bordering the new piece in its second; one let go that borders it across a square
// border; one stored beside it; one the build re-cut away; one let go far off; and those of a job
// of another theatre.
TEST(WorkSchedule, ACommitTurnsStaleOnlyTheLetGoPiecesItBorders) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  s.hold_theatre(a);
  const std::uint64_t stored = test::commit_over(s, {{40, 7}}, {});   // beside the new piece, stored
  const std::uint64_t recut = test::commit_over(s, {{42, 5}}, {});    // beside it, re-cut away by its build
  work::Job page = job_wanting(a, {{41, 5}, {41, 6}, {32, 5}});
  // Let go of by the store (keys it never stored), held by the page since.
  work::hold_piece(page, 900, {{5, 5}, {40, 5}});    // squares (0, 0) and (1, 0), borders at (40, 5)
  work::hold_piece(page, 901, {{31, 6}});            // square (0, 0), across the border from (32, 5)
  work::hold_piece(page, 902, {{200, 200}});         // far off
  work::hold_piece(page, stored, {{40, 7}});
  work::hold_piece(page, recut, {{42, 5}});
  work::Job other = page;
  other.theatre = theatre("Nevada");
  const std::uint64_t id = s.file_job(std::move(page), 0);
  const std::uint64_t other_id = s.file_job(std::move(other), 0);

  work::SampledGroup group = group_of(a, {{41, 5}, {41, 6}, {32, 5}});
  const std::uint64_t group_id = s.file_group(std::move(group));
  mesh::MeshPiece piece;
  piece.mesh = mesh_of(3, 1, {{41, 5}, {41, 6}, {32, 5}});
  piece.recut.push_back(mesh::RecutPiece{recut, s.store().meshes().at(recut).cells, std::nullopt});
  (void)s.commit_group(group_id, piece);
  work::check_invariants(s);

  const auto stale = [&](std::uint64_t job_id) {
    std::set<std::uint64_t> keys;
    for (const auto& [key, held] : s.job(job_id)->page_pieces)
      if (held.stale) keys.insert(key);
    return keys;
  };
  EXPECT_EQ(stale(id), (std::set<std::uint64_t>{900, 901}));
  EXPECT_EQ(stale(other_id), (std::set<std::uint64_t>{}));
}

TEST(WorkSquareMask, MergingInOrderMakesWhatMergingMakes) {
  const auto bits_of = [](std::initializer_list<unsigned> set) {
    work::CellBits bits;
    for (unsigned b : set) bits.set(b);
    return bits;
  };
  const std::vector<std::pair<work::Square, work::CellBits>> orders[] = {
      {{{-1, 3}, bits_of({0})}, {{0, 0}, bits_of({5, 1023})}, {{0, 1}, bits_of({64})}},
      {{{0, 0}, bits_of({5})}, {{0, 0}, bits_of({6})}, {{2, -1}, bits_of({7})}},
      {{{3, 3}, bits_of({1})}, {{0, 0}, bits_of({2})}, {{3, 3}, bits_of({3})}, {{1, 0}, bits_of({})}},
      {{{0, 0}, bits_of({})}},
  };
  for (const auto& order : orders) {
    work::SquareMask merged, in_order;
    for (const auto& [square, bits] : order) {
      merged.merge(square, bits);
      in_order.merge_in_order(square, bits);
    }
    EXPECT_EQ(in_order, merged);
  }
}

TEST(WorkSchedule, FailingAGroupRecordsItsCellsAndFreesTheJobsFromThem) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  s.file_job(job_wanting(a, {{5, 5}, {40, 1}}), 0);
  s.file_job(job_wanting(theatre("Caucasus"), {{5, 6}}), 0);
  s.file_job(job_wanting(theatre("Nevada"), {{5, 5}}), 0);
  const std::uint64_t group = s.file_group(group_of(a, {{5, 5}, {5, 6}}));
  s.fail_group(9);  // unlisted: nothing moves
  EXPECT_EQ(s.counters().failed, 0u);
  s.fail_group(group);
  EXPECT_TRUE(s.groups().empty());
  EXPECT_EQ(s.counters().failed, 1u);
  ASSERT_TRUE(s.failed_cells("Caucasus"));
  EXPECT_TRUE(s.failed_cells("Caucasus")->contains({5, 5}));
  EXPECT_TRUE(s.failed_cells("Caucasus")->contains({5, 6}));
  EXPECT_FALSE(s.failed_cells("Nevada"));
  EXPECT_EQ(s.job(1)->failed_squares, (std::set<work::Square>{{0, 0}}));
  EXPECT_FALSE(s.job(1)->wanted.contains({5, 5}));
  EXPECT_TRUE(s.job(1)->wanted.contains({40, 1}));
  EXPECT_EQ(s.job(2)->failed_squares.size(), 1u);
  EXPECT_TRUE(s.job(2)->wanted.empty());
  EXPECT_TRUE(s.job(3)->failed_squares.empty());  // another theatre
  EXPECT_TRUE(s.job(3)->wanted.contains({5, 5}));
}

// The builder takes the oldest sampled group, but after a narrowed window's build the oldest whole
// window's group goes first: a job whose narrowed builds are long gets every other build while
// other groups wait, and the narrowed groups still go oldest first among themselves.
TEST(WorkSchedule, AfterANarrowedBuildTheOldestWholeWindowGoesFirst) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  const auto file = [&](work::Cell cell, bool narrowed) {
    work::SampledGroup g = group_of(a, {cell});
    g.narrowed = narrowed;
    const std::uint64_t id = s.file_group(std::move(g));
    EXPECT_TRUE(s.mark_sampled(id, mesh::BuildRequest{}, work::PinRecord{}));
    return id;
  };
  EXPECT_EQ(s.next_to_build(), std::nullopt);
  const std::uint64_t rough1 = file({0, 0}, true), rough2 = file({10, 0}, true);
  const std::uint64_t plain1 = file({20, 0}, false), plain2 = file({30, 0}, false);
  const std::uint64_t expected[] = {rough1, plain1, rough2, plain2};
  for (const std::uint64_t id : expected) {
    ASSERT_EQ(s.next_to_build(), id);
    (void)s.start_build(id);
    s.cancel_group(id);
  }
  EXPECT_EQ(s.next_to_build(), std::nullopt);
  // Only narrowed groups sampled: they go one after another.
  const std::uint64_t rough3 = file({40, 0}, true), rough4 = file({50, 0}, true);
  for (const std::uint64_t id : {rough3, rough4}) {
    ASSERT_EQ(s.next_to_build(), id);
    (void)s.start_build(id);
    s.cancel_group(id);
  }
}

// The builder weighs the pages' turns by the builder's time their groups took: a group goes in the
// turn of the leased job that wants it with the least time, groups that only released jobs want go
// after every such turn, and a group waits while a job with kBuildLead less time or more has a
// group being sampled that may go on (one waiting for memory does not hold it back).
TEST(WorkSchedule, TheBuilderTakesTheGroupOfTheJobThatTookTheLeastBuildTime) {
  constexpr std::uint64_t kSecond = 1000000000;
  enum Owner { rough, plain, other_plain, released, nobody };
  struct Group {
    Owner owner;
    std::uint8_t state;
    std::uint64_t memory = 0;  // estimate (a group being sampled at the bound waits for memory)
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;  // filed in this order (oldest first)
    std::optional<std::size_t> next;  // index into groups
  };
  const std::uint64_t bound = work::kTerrainWorkBound;
  const std::vector<Case> cases = {
      {"the job with less time goes first, younger or not",
       {{rough, work::group_sampled}, {plain, work::group_sampled}}, 1},
      {"a little less time goes first too", {{plain, work::group_sampled}, {other_plain, work::group_sampled}}, 1},
      {"equal times: the oldest", {{plain, work::group_sampled}, {plain, work::group_sampled}}, 0},
      {"a job a little ahead does not wait", {{plain, work::group_sampled}, {other_plain, work::group_sampling}}, 0},
      {"a leased job's group before one that only a released job wants",
       {{released, work::group_sampled}, {rough, work::group_sampled}}, 1},
      {"a group no job wants still goes when nothing else is sampled", {{nobody, work::group_sampled}}, 0},
      {"a long job's group waits while a job with less time samples one",
       {{rough, work::group_sampled}, {plain, work::group_sampling}}, std::nullopt},
      {"a released job's group waits while a leased job samples one",
       {{released, work::group_sampled}, {rough, work::group_sampling}}, std::nullopt},
      {"it does not wait for a group that waits for memory",
       {{rough, work::group_sampled, bound / 2}, {plain, work::group_sampling, bound}}, 0},
      {"nor for a job with more time",
       {{plain, work::group_sampled}, {rough, work::group_sampling}}, 0},
      {"a group in build is not taken again", {{plain, work::group_in_build}, {rough, work::group_sampled}}, 1},
  };
  for (const Case& c : cases) {
    work::Schedule s;
    const auto a = theatre("Caucasus");
    s.hold_theatre(a);
    // Each owner wants its own row of cells; the rough job has taken 16 s, the plain ones 1 s and
    // half a second (within kBuildLead of each other).
    const auto cells_of = [](Owner o, std::size_t i) { return work::Cell{static_cast<std::int32_t>(10 * i), 10 * o}; };
    std::set<work::Cell> wanted[4];
    for (std::size_t i = 0; i < c.groups.size(); ++i)
      if (c.groups[i].owner != nobody) wanted[c.groups[i].owner].insert(cells_of(c.groups[i].owner, i));
    std::uint64_t ids[4] = {};
    for (const Owner o : {rough, plain, other_plain, released}) ids[o] = s.file_job(test::job_wanting(a, wanted[o]), 0);
    {
      work::ScheduleParts p = schedule_parts(s);
      p.jobs[ids[rough]].build_nanos = 16 * kSecond;
      p.jobs[ids[plain]].build_nanos = kSecond;
      p.jobs[ids[other_plain]].build_nanos = kSecond / 2;
      p.jobs[ids[released]].build_nanos = 0;
    }
    s.release_job(ids[released], platform::Instant{});
    std::vector<std::uint64_t> groups;
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      const std::uint64_t id = s.file_group(group_of(a, {cells_of(c.groups[i].owner, i)}));
      s.set_group_memory(id, c.groups[i].memory);
      if (c.groups[i].state != work::group_sampling) {
        ASSERT_TRUE(s.mark_sampled(id, mesh::BuildRequest{}, work::PinRecord{}));
      }
      if (c.groups[i].state == work::group_in_build) (void)s.start_build(id);
      groups.push_back(id);
    }
    const std::optional<std::uint64_t> expected = c.next ? std::optional<std::uint64_t>(groups[*c.next]) : std::nullopt;
    EXPECT_EQ(s.next_to_build(), expected) << c.name;
  }
}

// The builder's time for a build counts for the job in whose turn it went, so that the turns
// change hands; a job filed later starts behind the leased jobs that want cells.
TEST(WorkSchedule, ABuildsTimeCountsForTheJobInWhoseTurnItWent) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  s.hold_theatre(a);
  const std::uint64_t first = s.file_job(test::job_wanting(a, {{0, 0}, {0, 10}}), 0);
  const std::uint64_t second = s.file_job(test::job_wanting(a, {{20, 0}, {20, 10}}), 0);
  const auto sampled = [&](work::Cell cell) {
    const std::uint64_t id = s.file_group(group_of(a, {cell}));
    EXPECT_TRUE(s.mark_sampled(id, mesh::BuildRequest{}, work::PinRecord{}));
    return id;
  };
  const std::uint64_t g1 = sampled({0, 0}), g2 = sampled({20, 0});
  ASSERT_EQ(s.next_to_build(), g1);  // equal times: the oldest
  (void)s.start_build(g1);
  s.charge_build(std::chrono::seconds(3));
  s.cancel_group(g1);
  EXPECT_EQ(s.job(first)->build_nanos, 3000000000u);
  EXPECT_EQ(s.job(second)->build_nanos, 0u);
  const std::uint64_t g3 = sampled({0, 10});
  EXPECT_EQ(s.next_to_build(), g2);  // the first job took its turn
  (void)s.start_build(g2);
  s.charge_build(std::chrono::seconds(1));
  s.cancel_group(g2);
  EXPECT_EQ(s.next_to_build(), g3);  // the second job has nothing sampled
  // Heights count for the leased job that wants the group with the fewest taken.
  s.charge_heights(g3, 500);
  EXPECT_EQ(s.job(first)->heights_taken, 500u);
  EXPECT_EQ(s.job(second)->heights_taken, 0u);
  // Filed behind the leased jobs that want cells: the most of each.
  const std::uint64_t later = s.file_job(test::job_wanting(a, {{40, 0}}), 0);
  EXPECT_EQ(s.job(later)->build_nanos, 3000000000u);
  EXPECT_EQ(s.job(later)->heights_taken, 500u);
  // Released jobs, jobs that want nothing and jobs of another theatre count for nothing.
  s.release_job(first, platform::Instant{});
  const std::uint64_t done = s.file_job(test::job_wanting(a, std::set<work::Cell>{}), 0);
  {
    work::ScheduleParts p = schedule_parts(s);
    p.jobs[done].build_nanos = 99 * 1000000000ull;
  }
  (void)s.file_job(test::job_wanting(theatre("Nevada"), {{0, 0}}), 0);
  const std::uint64_t last = s.file_job(test::job_wanting(a, {{60, 0}}), 0);
  EXPECT_EQ(s.job(last)->build_nanos, 3000000000u);  // `later`'s, filed at the first job's
  EXPECT_EQ(s.job(last)->heights_taken, 500u);
}

TEST(WorkSchedule, AWindowKeepsMoreThanThreeCellsFromEveryGroupFrame) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  EXPECT_TRUE(window_is_free(s, work::SquareMask::of({{0, 0}})));
  s.file_group(group_of(a, {{10, 10}, {11, 10}}));
  struct Case {
    work::Cell cell;
    bool free;
  };
  for (const Case& c : std::vector<Case>{{{14, 10}, false},  // 3 cells past x = 11
                                         {{15, 10}, true},   // 4 cells past it
                                         {{14, 13}, false},
                                         {{15, 13}, true},
                                         {{13, 10}, false},  // 2 away
                                         {{11, 14}, true},   // 4 away in y
                                         {{11, 13}, false},  // 3 away in y
                                         {{7, 7}, false},    // 3 away in both
                                         {{6, 7}, true},
                                         {{10, 10}, false}}) {
    EXPECT_EQ(window_is_free(s, work::SquareMask::of({c.cell})), c.free) << c.cell.first << "," << c.cell.second;
  }
  EXPECT_FALSE(window_is_free(s, work::SquareMask::of({{30, 30}, {13, 12}})));
}

TEST(WorkSchedule, BudgetCountsWantedGroupsAndPinnedEntries) {
  work::Schedule s;
  const auto a = theatre("Caucasus");
  s.file_job(job_wanting(a, {{5, 5}}), 0);
  EXPECT_FALSE(over_budget(s, 1));  // nothing held: never over, whatever the limit
  set_job_byte_limit(s, 0);
  EXPECT_FALSE(over_budget(s, 1));
  EXPECT_FALSE(over_budget(s, 99));
  set_job_byte_limit(s, std::nullopt);

  s.file_group(group_of(a, {{5, 5}}));
  EXPECT_FALSE(over_budget(s, 1));  // 2 * 386547 within 4 MiB
  set_job_byte_limit(s, 773094);
  EXPECT_FALSE(over_budget(s, 1));
  set_job_byte_limit(s, 773093);
  EXPECT_TRUE(over_budget(s, 1));

  // A group of another theatre or outside the wanted squares does not count; pins do.
  set_job_byte_limit(s, 1000);
  s.cancel_group(0);
  s.file_group(group_of(theatre("Nevada"), {{5, 5}}));
  s.file_group(group_of(a, {{500, 500}}));
  {
    work::ScheduleParts p = schedule_parts(s);
    p.measured_groups = 2;
    p.measured_bytes = 101;  // mean 50
  }
  EXPECT_FALSE(over_budget(s, 1));
  {
    work::ScheduleParts p = schedule_parts(s);
    store_parts(p.store).meshes.put(7, mesh_of(10, 10, {{1, 1}}));  // 480 + 16 + 96 = 592 bytes
    p.jobs[1].pins = {7, 8};                                         // 8 is not stored
  }
  EXPECT_FALSE(over_budget(s, 1));                // 592 + 50 within 1000
  set_job_byte_limit(s, 641);
  EXPECT_TRUE(over_budget(s, 1));
}

}  // namespace
}  // namespace qm
