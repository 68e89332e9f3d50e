// A page that comes back to its areas after the store let its pieces go, and a page whose pieces
// the store lets go while its stream runs, the whole way through the terrain work: its request
// opens a job as a mesh request does, both workers build what the job wants from an analytic
// terrain, and its stream's turns take the job's pieces and settle what the page keeps once the
// job is done (page_streams.hpp). Whatever was evicted and rebuilt meanwhile, a stream that ends
// complete leaves one surface over every requested cell, with pieces that meet where they border;
// and the page that comes back ends holding exactly the pieces, id for id and byte for byte, that
// a fresh page gets for the same cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "page_streams.hpp"
#include "terrain_fixture.hpp"
#include "work/schedule_testing.hpp"
#include "work_host.hpp"
#include "work/testing.hpp"

namespace qm {
namespace {

using mesh::fixture::rect_cells;
using test_pages::evict_down_to;
using test_pages::expect_sound;
using test_pages::open_stream;
using test_pages::Page;
using test_pages::show;
using test_pages::TurnEnd;
using work::test_host::Road;

std::set<work::Cell> both(std::set<work::Cell> a, const std::set<work::Cell>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

void expect_holds_what_a_fresh_page_gets(Road& road, streams::StreamRegistry& registry, const Page& page,
                                         const std::set<work::Cell>& cells) {
  Page fresh{"fresh", {}};
  show(road, registry, fresh, cells);
  EXPECT_FALSE(fresh.held.empty());
  EXPECT_EQ(page.ids(), fresh.ids());
  EXPECT_TRUE(page.held == fresh.held) << "the same ids with other bytes";
}

struct ReturningPage : ::testing::Test {
  Road road{mesh::fixture::cone()};
  streams::StreamRegistry registry;
  const std::set<work::Cell> area = rect_cells(0, 0, 6, 4);
  // Cells far from the area, in six squares, each built as a group of its own, one group at a time
  // and the jobs served in turn: a stream over them is still open while the test changes the
  // store, round after round.
  const std::set<work::Cell> far = both(both(both(rect_cells(100, 0, 4, 4), rect_cells(140, 0, 4, 4)),
                                       both(rect_cells(180, 0, 4, 4), rect_cells(220, 0, 4, 4))),
                                  both(rect_cells(260, 0, 4, 4), rect_cells(300, 0, 4, 4)));
  ReturningPage() { set_run_ahead_limit(schedule_of(*road.state), 1); }

  // The page shows `first`; every piece is evicted; another page shows `other`; the page comes
  // back for `back`, naming what it holds.
  void come_back_after_eviction(const std::set<work::Cell>& first, const std::set<work::Cell>& other, const std::set<work::Cell>& back) {
    Page page{"back", {}};
    show(road, registry, page, first);
    const std::set<std::uint32_t> named = page.ids();
    evict_down_to(road, 0);
    ASSERT_TRUE(road.store().meshes().empty());
    Page other_page{"other", {}};
    show(road, registry, other_page, other);
    show(road, registry, page, back);
    for (const std::uint32_t id : named) EXPECT_FALSE(page.held.contains(id)) << "kept the evicted piece " << id;
    expect_holds_what_a_fresh_page_gets(road, registry, page, back);
  }

  // Turns of the stream, with a round of building between them, to its end.
  TurnEnd finish(test_pages::PageStream& stream) {
    for (int turn = 0; turn < 100; ++turn) {
      const TurnEnd end = stream.turn();
      if (end != TurnEnd::open) return end;
      if (road.has_work()) road.build_round();
    }
    return TurnEnd::open;
  }

  // While the page's request is still being built elsewhere, the store lets the piece it holds
  // go. Where another page's build then takes half of its cells, the page must not keep the old
  // piece beside the new one, and the other half is built again before the stream completes.
  // Where nothing replaced it, the page keeps it: it is still the last piece over its cells.
  // Either way the next request leaves the page with what a fresh page gets.
  void evicted_while_streaming(bool half_rebuilt) {
    Page page{"page", {}};
    show(road, registry, page, area);
    ASSERT_EQ(page.held.size(), 1u);
    const std::uint32_t named = page.held.begin()->first;
    {
      const auto stream = open_stream(road, registry, page, both(area, far));
      EXPECT_EQ(stream->turn(), TurnEnd::open);  // the far cells are still to build
      evict_down_to(road, 0);
      ASSERT_FALSE(road.store().meshes().contains(named));
      if (half_rebuilt) {
        Page half{"half", {}};
        show(road, registry, half, rect_cells(0, 0, 3, 4));
      }
      ASSERT_EQ(finish(*stream), TurnEnd::complete);
    }
    expect_sound(page, both(area, far));
    EXPECT_EQ(page.held.contains(named), !half_rebuilt);
    show(road, registry, page, both(area, far));
    expect_holds_what_a_fresh_page_gets(road, registry, page, both(area, far));
  }
};

// A neighbour's request reaches two columns into the area: with the area's piece gone, its build
// takes them over.
TEST_F(ReturningPage, BackAfterItsPieceWasEvictedAndANeighbourBuiltOverItsCells) {
  const std::set<work::Cell> neighbour = rect_cells(4, 0, 6, 4);
  come_back_after_eviction(area, neighbour, both(area, neighbour));
}

TEST_F(ReturningPage, BackAfterItsPieceWasEvictedAndHalfItsAreaRebuilt) {
  come_back_after_eviction(area, rect_cells(0, 0, 3, 4), area);
}

TEST_F(ReturningPage, ZoomedOutAndBackAfterItsOldestPiecesWereEvicted) {
  Page page{"zoom", {}};
  show(road, registry, page, area);
  show(road, registry, page, rect_cells(-20, -4, 46, 12));
  const std::size_t pieces = road.store().meshes().size();
  evict_down_to(road, road.store().meshes().bytes() / 2);
  ASSERT_LT(road.store().meshes().size(), pieces);
  ASSERT_FALSE(road.store().meshes().empty());
  show(road, registry, page, area);
  expect_holds_what_a_fresh_page_gets(road, registry, page, area);
}

TEST_F(ReturningPage, APieceEvictedWhileItsStreamRunsGoesOnceAnotherReplacesPartOfItAndTheRestIsBuiltAgain) {
  evicted_while_streaming(true);
}

TEST_F(ReturningPage, APieceEvictedWhileItsStreamRunsStaysWhileNothingReplacesIt) {
  evicted_while_streaming(false);
}

// The page's piece X is evicted and another page builds W over half of its cells; the page takes W,
// W is evicted in turn, and a third page builds Y over all of W's cells. The page may keep neither
// X (Y covers part of it) nor W (Y covers all of it): it ends with the store's piece over those
// cells and the rest of X's cells built again.
TEST_F(ReturningPage, APieceEvictedTwiceOverWhileItsStreamRunsLeavesOneSurface) {
  Page page{"page", {}};
  show(road, registry, page, area);
  ASSERT_EQ(page.held.size(), 1u);
  const std::uint32_t x = page.held.begin()->first;
  const std::set<work::Cell> half = rect_cells(0, 0, 3, 4);
  const auto stream = open_stream(road, registry, page, both(area, far));
  ASSERT_EQ(stream->turn(), TurnEnd::open);
  evict_down_to(road, 0);
  Page second{"second", {}};
  show(road, registry, second, half);
  ASSERT_EQ(second.held.size(), 1u);
  const std::uint32_t w = second.held.begin()->first;
  ASSERT_EQ(stream->turn(), TurnEnd::open);
  ASSERT_TRUE(page.held.contains(w));
  evict_down_to(road, 0);
  Page third{"third", {}};
  show(road, registry, third, half);
  ASSERT_EQ(third.held.size(), 1u);
  ASSERT_EQ(road.store().meshes().at(third.held.begin()->first).cells, half);
  ASSERT_EQ(finish(*stream), TurnEnd::complete);
  expect_sound(page, both(area, far));
  EXPECT_FALSE(page.held.contains(x));
  EXPECT_FALSE(page.held.contains(w));
  const std::optional<std::uint64_t> over_half = road.store().cell_map().key_of({0, 0});
  ASSERT_TRUE(over_half.has_value());
  EXPECT_TRUE(page.held.contains(static_cast<std::uint32_t>(*over_half)));
}

// The page's pieces are evicted while its stream runs; another page builds over part of their
// cells, and what is left between is built again for the page beside a piece the store let go. A
// piece built after the store let that one go was not made to meet it: the page may not keep both,
// so the older one is built again too, and the page ends with pieces that meet.
TEST_F(ReturningPage, APieceBuiltBesideAnEvictedPieceOfThePageReplacesItThere) {
  Page page{"page", {}};
  show(road, registry, page, rect_cells(0, 0, 5, 4));
  const std::set<work::Cell> wide = rect_cells(0, 0, 10, 4);
  const auto stream = open_stream(road, registry, page, both(wide, far));
  for (int round = 0; round < 20 && !road.store().cell_map().contains({9, 0}); ++round) road.build_round();
  ASSERT_EQ(stream->turn(), TurnEnd::open);  // takes the wide view's pieces; the far cells are still to build
  ASSERT_GE(page.held.size(), 2u);
  const std::set<std::uint32_t> before = page.ids();
  evict_down_to(road, 0);
  Page other{"other", {}};
  show(road, registry, other, rect_cells(6, 0, 4, 4));
  ASSERT_EQ(finish(*stream), TurnEnd::complete);
  expect_sound(page, both(wide, far));
  // The page's piece over the first cells was let go, and the cells beside it were built again
  // meanwhile: it is built again too, not kept.
  const auto first = std::find_if(page.held.begin(), page.held.end(),
                                  [](const auto& held) { return held.second.cells.contains(work::Cell{0, 0}); });
  ASSERT_NE(first, page.held.end());
  EXPECT_FALSE(before.contains(first->first)) << "kept the evicted piece " << first->first;
  for (const std::uint32_t id : before) {
    if (page.held.contains(id)) {
      EXPECT_FALSE(road.store().meshes().contains(id));  // evicted, and nothing newer borders it
    }
  }
}

// A neighbour's build re-cuts the piece the page holds; before the page's stream takes the re-cut
// piece the store lets it go (only each job's first pin is honoured). Its cells are the page's, held
// through the older piece: they are built again, and the page ends with one surface over them.
TEST_F(ReturningPage, ARecutPieceEvictedBeforeItsStreamTakesItIsBuiltAgain) {
  Page page{"page", {}};
  show(road, registry, page, area);
  ASSERT_EQ(page.held.size(), 1u);
  const std::uint32_t x = page.held.begin()->first;
  const auto stream = open_stream(road, registry, page, both(area, far));
  ASSERT_EQ(stream->turn(), TurnEnd::open);
  Page neighbour{"neighbour", {}};
  show(road, registry, neighbour, rect_cells(6, 0, 4, 4));
  {
    platform::UniqueLock lock(road.state->schedule_lock());
    work::Schedule& schedule = schedule_of(*road.state);
    ASSERT_FALSE(schedule.store().meshes().contains(x));
    ASSERT_GE(schedule.jobs().at(stream->job().job_id).pins.size(), 2u);
    const std::uint64_t room = schedule.eviction_limit();
    set_job_byte_limit(schedule, 1);
    set_eviction_limit(schedule, 0);
    (void)split_store_into_cells(schedule);
    set_eviction_limit(schedule, room);
    set_job_byte_limit(schedule, std::nullopt);
    ASSERT_EQ(schedule.jobs().at(stream->job().job_id).pins.size(), 1u);
  }
  ASSERT_EQ(finish(*stream), TurnEnd::complete);
  expect_sound(page, both(area, far));
  EXPECT_FALSE(page.held.contains(x));
}

}  // namespace
}  // namespace qm
