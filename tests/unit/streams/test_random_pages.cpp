// Pages that come and go over overlapping areas while the store lets pieces go at random moments,
// the whole way through the terrain work (page_streams.hpp). A seed draws each sequence: three
// pages open, pan, zoom, return to earlier views naming what they hold (now and then with unknown
// and repeated ids besides), open inside another page's view, are replaced or closed half-way, and
// the store is swept down at random moments or kept at its limit for a while, with the owner table
// of the store kept to a few squares in some sequences. After every stream that ends complete the
// page, holding its pieces after the drop record, must be what a fresh page would hold: each
// requested cell under exactly one piece's surface, no two pieces over one cell, pieces that meet
// where they border. At the end a fresh page shows each page's last view; where every piece the
// page holds is still stored and the fresh page built nothing, it gets the same pieces, id for id
// and byte for byte.
//
// QM_RANDOM_PAGES="FIRST,COUNT" runs COUNT sequences from seed FIRST (a long hunt in development);
// without it, a short run of fixed seeds, among them some that drew pages left with bare cells or
// with seams that do not meet before the page's pieces were kept with the job. A failing sequence
// names its seed, and the same seed replays it: nothing in a sequence goes by the clock but the
// 5 s after which the schedule forgets a job whose stream was closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "page_streams.hpp"
#include "terrain_fixture.hpp"
#include "work/schedule_testing.hpp"
#include "work_host.hpp"
#include "work/testing.hpp"

namespace qm {
namespace {

using test_pages::Page;
using test_pages::PageStream;
using test_pages::TurnEnd;
using work::test_host::Road;

struct Rect {
  std::int32_t x = 0, y = 0, w = 1, h = 1;
};
using View = std::vector<Rect>;

// The world the pages look at, in cells.
constexpr std::int32_t kWidth = 40, kHeight = 24;

std::set<work::Cell> cells_of(const View& view) {
  std::set<work::Cell> out;
  for (const Rect& r : view)
    for (std::int32_t x = std::max(r.x, 0); x < std::min(r.x + r.w, kWidth); ++x)
      for (std::int32_t y = std::max(r.y, 0); y < std::min(r.y + r.h, kHeight); ++y) out.insert({x, y});
  return out;
}

struct Figures {
  std::uint64_t sequences = 0;
  std::uint64_t compared = 0;    // streams that ended complete, and were checked
  std::uint64_t wrong = 0;       // of them, pages left otherwise than a fresh page
  std::uint64_t stuck = 0;       // sequences whose streams did not all complete
  std::uint64_t fresh_same = 0;  // fresh pages compared id for id
  std::uint64_t narrowed = 0;    // groups given back to be sampled as smaller windows
};

// One seeded sequence over a terrain work of its own.
class Sequence {
 public:
  // A group share, when given, in place of the default.
  Sequence(std::uint64_t seed, Figures& figures, std::optional<std::uint64_t> share = std::nullopt,
           mesh::fixture::Terrain terrain = mesh::fixture::cone())
      : seed_(seed), rng_(seed), figures_(figures), road_(std::move(terrain)) {
    for (const char* name : {"first", "second", "third"}) pages_.push_back(Page{name, {}});
    if (share) set_group_memory_limit(schedule_of(*road_.state), *share);
    // The owner table does not decide what a page keeps: it may forget every square it can.
    if (draw(3) == 0) set_owner_square_limit(schedule_of(*road_.state), 2);
  }

  void run() {
    const int steps = 60 + static_cast<int>(draw(60));
    for (int step = 0; step < steps; ++step) act();
    drain();
    compare_with_fresh_pages();
    platform::UniqueLock lock(road_.state->schedule_lock());
    figures_.narrowed += schedule_of(*road_.state).counters().narrowed;
  }

 private:
  std::uint64_t draw(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::int32_t draw_in(std::int32_t low, std::int32_t high) {
    return low + static_cast<std::int32_t>(draw(static_cast<std::uint64_t>(high - low) + 1));
  }

  Rect random_rect() {
    Rect r;
    r.w = draw_in(3, 14);
    r.h = draw_in(3, 10);
    r.x = draw_in(0, kWidth - r.w);
    r.y = draw_in(0, kHeight - r.h);
    return r;
  }

  // The next view of a page: new, panned, zoomed out or in, an earlier one, or inside another
  // page's view (twice as likely as the others).
  View next_view(const Page& page) {
    const std::vector<View>& mine = views_[page.name];
    View view = mine.empty() ? View{} : mine.back();
    switch (mine.empty() ? 0 : draw(7)) {
      case 0:
        view = {random_rect()};
        if (draw(3) == 0) view.push_back(random_rect());
        break;
      case 1: {
        const std::int32_t dx = draw_in(-6, 6), dy = draw_in(-4, 4);
        for (Rect& r : view) r.x += dx, r.y += dy;
        break;
      }
      case 2:
        for (Rect& r : view) {
          const std::int32_t d = draw_in(1, 4);
          r.x -= d, r.y -= d, r.w += 2 * d, r.h += 2 * d;
        }
        break;
      case 3:
        for (Rect& r : view) {
          const std::int32_t d = std::min({draw_in(1, 3), (r.w - 2) / 2, (r.h - 2) / 2});
          if (d > 0) r.x += d, r.y += d, r.w -= 2 * d, r.h -= 2 * d;
        }
        break;
      case 4:
        view = mine[draw(mine.size())];
        break;
      default: {
        const std::vector<View>& theirs = views_[pages_[draw(pages_.size())].name];
        if (theirs.empty()) break;
        const Rect r = theirs.back()[draw(theirs.back().size())];
        const std::int32_t w = draw_in(1, std::max(1, r.w - 1)), h = draw_in(1, std::max(1, r.h - 1));
        view = {Rect{r.x + draw_in(0, r.w - w), r.y + draw_in(0, r.h - h), w, h}};
        break;
      }
    }
    if (cells_of(view).empty()) view = {random_rect()};
    return view;
  }

  // Opens a stream of the view, naming in "have" what the page holds, now and then with ids it does
  // not hold besides (one no piece ever had, and one it holds twice over). The page's older stream
  // is replaced: it ends, and the page keeps what it sent.
  void open(Page& page, const View& view) {
    views_[page.name].push_back(view);
    geo::HaveRanges also;
    if (draw(8) == 0) {
      also.push_back({4000000000u + draw(1000), 4000000000u + draw(1000) + 1000});
      if (!page.held.empty()) also.push_back({page.held.begin()->first, page.held.begin()->first});
    }
    std::unique_ptr<PageStream> stream = test_pages::open_stream(road_, registry_, page, cells_of(view), also);
    ASSERT_TRUE(stream->opening.ok());
    streams_.erase(page.name);
    streams_.emplace(page.name, std::move(stream));
    complete_.erase(page.name);
  }

  void check_page(const Page& page, const std::set<work::Cell>& cells) {
    figures_.compared += 1;
    const std::vector<std::string> faults = test_pages::page_faults(page, cells);
    if (faults.empty()) return;
    figures_.wrong += 1;
    if (reported_++ < 3)
      ADD_FAILURE() << "seed " << seed_ << ", page " << page.name << " after a complete stream: " << faults.size()
                    << " faults, the first: " << faults.front();
  }

  // A turn of every open stream; true while one is still open.
  bool turns() {
    for (auto it = streams_.begin(); it != streams_.end();) {
      const TurnEnd end = it->second->turn();
      if (end == TurnEnd::complete) {
        check_page(it->second->page, it->second->cells);
        complete_.insert(it->first);
      }
      it = end == TurnEnd::open ? std::next(it) : streams_.erase(it);
    }
    return !streams_.empty();
  }

  // A sampler turn with the host's answers, and every build that is ready.
  void work_step() {
    road_.sampler.turn();
    work::test_host::answer_queue(road_.queues, road_.terrain);
    while (work::builder_step(*road_.state, road_.build) == work::BuilderStep::built) {
    }
    platform::UniqueLock lock(road_.state->schedule_lock());
    check_invariants(schedule_of(*road_.state));
  }

  // Sweeps the store down to none, a quarter, a half or three quarters of what it holds.
  void evict() {
    const std::uint64_t bytes = [&] {
      platform::UniqueLock lock(road_.state->schedule_lock());
      return store_bytes(road_.store());
    }();
    test_pages::evict_down_to(road_, bytes / 4 * draw(4));
  }

  // A store at its limit for a while (every sweep of the workers evicts), or given its room back.
  void squeeze(bool on) {
    platform::UniqueLock lock(road_.state->schedule_lock());
    work::Schedule& schedule = schedule_of(*road_.state);
    set_eviction_limit(schedule, on ? store_bytes(schedule.store()) / 2 : work::kEvictionLimit);
    squeezed_ = on;
  }

  void act() {
    const std::uint64_t r = draw(100);
    if (r < 14) {
      Page& page = pages_[draw(pages_.size())];
      if (draw(12) == 0) page.held.clear();  // a page loaded anew
      open(page, next_view(page));
    } else if (r < 26) {
      evict();
    } else if (r < 30) {
      squeeze(!squeezed_);
    } else if (r < 32) {
      if (!streams_.empty()) {  // the peer closes its stream half-way
        auto it = streams_.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(draw(streams_.size())));
        streams_.erase(it);
      }
    } else if (r < 70) {
      work_step();
    } else {
      turns();
    }
  }

  // Every stream to its end, the store given its room back.
  void drain() {
    squeeze(false);
    for (int round = 0; round < 1500; ++round) {
      if (!turns()) return;
      work_step();
    }
    figures_.stuck += 1;
    ADD_FAILURE() << "seed " << seed_ << ": " << streams_.size() << " streams did not complete";
    streams_.clear();
  }

  void compare_with_fresh_pages() {
    for (std::size_t i = 0, n = pages_.size(); i < n; ++i) {
      const Page& page = pages_[i];
      if (!complete_.contains(page.name)) continue;
      bool stored = true;
      std::uint64_t changes = 0;
      {
        platform::UniqueLock lock(road_.state->schedule_lock());
        for (const auto& [id, piece] : page.held) stored = stored && road_.store().meshes().contains(id);
        changes = road_.store().meshes().changes();
      }
      Page& fresh = pages_.emplace_back(Page{"fresh-" + page.name, {}});
      open(fresh, views_[page.name].back());
      drain();
      bool unchanged = false;
      {
        platform::UniqueLock lock(road_.state->schedule_lock());
        unchanged = road_.store().meshes().changes() == changes;
      }
      if (!stored || !unchanged || !complete_.contains(fresh.name)) continue;
      figures_.fresh_same += 1;
      EXPECT_TRUE(page.held == fresh.held) << "seed " << seed_ << ", page " << page.name;
    }
  }

  const std::uint64_t seed_;
  std::mt19937_64 rng_;
  Figures& figures_;
  Road road_;
  streams::StreamRegistry registry_;
  std::deque<Page> pages_;  // stable: streams hold their pages
  std::map<std::string, std::vector<View>> views_;          // what each page asked for, oldest first
  std::map<std::string, std::unique_ptr<PageStream>> streams_;  // by page name
  std::set<std::string> complete_;  // the pages whose last stream completed
  bool squeezed_ = false;
  int reported_ = 0;
};

TEST(RandomPages, EveryCompleteStreamLeavesThePageAsAFreshPageWouldHoldIt) {
  std::vector<std::uint64_t> seeds = {1, 2, 3, 68, 129, 252, 385};
  if (const char* given = std::getenv("QM_RANDOM_PAGES")) {
    unsigned long long first = 0, count = 0;
    ASSERT_EQ(std::sscanf(given, "%llu,%llu", &first, &count), 2) << "QM_RANDOM_PAGES=FIRST,COUNT";
    seeds.clear();
    for (std::uint64_t s = first; s < first + count; ++s) seeds.push_back(s);
  }
  Figures figures;
  for (const std::uint64_t seed : seeds) {
    Sequence(seed, figures).run();
    figures.sequences += 1;
  }
  std::printf("random pages: %llu sequences, %llu streams compared, %llu wrong, %llu stuck, %llu fresh pages id for id\n",
              static_cast<unsigned long long>(figures.sequences), static_cast<unsigned long long>(figures.compared),
              static_cast<unsigned long long>(figures.wrong), static_cast<unsigned long long>(figures.stuck),
              static_cast<unsigned long long>(figures.fresh_same));
  EXPECT_GT(figures.compared, figures.sequences);
  EXPECT_GT(figures.fresh_same, 0u);  // some page met a fresh page that holds what it holds
}

// Prints the figures of sequences run with a group share so small that windows are narrowed, and
// checks that they compared streams, met fresh pages that hold what the watching page holds, and
// narrowed windows.
void expect_narrowed(const char* what, const Figures& figures) {
  std::printf("%s: %llu sequences, %llu streams compared, %llu fresh pages id for id, %llu narrowed\n", what,
              static_cast<unsigned long long>(figures.sequences), static_cast<unsigned long long>(figures.compared),
              static_cast<unsigned long long>(figures.fresh_same), static_cast<unsigned long long>(figures.narrowed));
  EXPECT_GT(figures.compared, figures.sequences);
  EXPECT_GT(figures.fresh_same, 0u);
  EXPECT_GE(figures.narrowed, figures.sequences);  // every sequence narrowed a window
}

// The same with a group share so small that most windows are given back and their cells sampled
// as smaller windows, down to single cells: the pieces of the smaller windows meet their
// neighbours, and a fresh page gets what a page that watched them built holds.
TEST(RandomPages, PiecesOfNarrowedWindowsLeaveThePageAsAFreshPageWouldHoldIt) {
  Figures figures;
  for (const std::uint64_t seed : {1, 2, 3}) {
    Sequence(seed, figures, 160 * 1024).run();
    figures.sequences += 1;
  }
  expect_narrowed("narrowed random pages", figures);
}

// The same on rough ground, where every window is narrowed for the memory its frame would take.
TEST(RandomPages, PiecesOfNarrowedWindowsOnRoughGroundLeaveThePageAsAFreshPageWouldHoldIt) {
  Figures figures;
  Sequence(4, figures, 160 * 1024, mesh::fixture::rough(8.0)).run();
  figures.sequences += 1;
  expect_narrowed("narrowed random pages on rough ground", figures);
}

}  // namespace
}  // namespace qm
