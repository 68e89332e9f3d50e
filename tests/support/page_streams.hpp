#pragma once
// Pages of mesh streams the whole way through the terrain work, driven from the test's thread: a
// page's request opens a job as a mesh request does (schedule_open_stream), naming in "have" the
// pieces the page holds; each turn takes the job's pieces as the stream's turn does, and at the
// complete end the page applies the drop record. And what is wrong with the pieces a page holds
// for its requested cells: a cell that no piece's surface covers or that two do, two pieces over
// one cell, or two pieces that do not meet where they border.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh_seams.hpp"
#include "streams/open_job.hpp"
#include "streams/registry.hpp"
#include "streams/work_link.hpp"
#include "stream_records.hpp"
#include "work/schedule_testing.hpp"
#include "work/store_eviction.hpp"
#include "work_host.hpp"
#include "work/testing.hpp"

namespace qm::test_pages {

// A piece as a page keeps it: the bytes of its frame, and the cells the store said it covers.
struct HeldPiece {
  std::set<work::Cell> cells;
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<std::uint64_t, 3>> triangles;
  friend bool operator==(const HeldPiece&, const HeldPiece&) = default;
};

struct Page {
  std::string name;
  std::map<std::uint32_t, HeldPiece> held;

  std::set<std::uint32_t> ids() const {
    std::set<std::uint32_t> out;
    for (const auto& [id, piece] : held) out.insert(id);
    return out;
  }
};

enum class TurnEnd : std::uint8_t { open, complete, gone };

// One stream of a page, open until it ends; it holds the job's lease and ticket.
struct PageStream {
  PageStream(Page& p, std::set<work::Cell> c, work::test_host::Road& r, streams::StreamRegistry& reg, streams::JobOpening o)
      : page(p), cells(std::move(c)), road(r), registry(reg), opening(std::move(o)) {}

  Page& page;
  std::set<work::Cell> cells;
  work::test_host::Road& road;
  streams::StreamRegistry& registry;
  streams::JobOpening opening;
  test::StreamRecords side;  // what the stream reads besides the road's work and queues, and the registry
  streams::WorkStreamTerrain terrain{streams::MeshRecords{side.stats, side.snapshots, road.state, registry, side.projections,
                                        side.block_fits, road.queues}};

  const streams::JobOpened& job() const { return opening.value(); }

  // One turn: the pieces taken go to the page; at the complete end the page drops every piece it
  // may not keep.
  TurnEnd turn() {
    EXPECT_TRUE(opening.ok());
    streams::JobTurn t = terrain.job_turn(job().job_id, *job().control, 0);
    if (t.gone) return TurnEnd::gone;
    {
      platform::UniqueLock lock(road.state->schedule_lock());
      for (streams::PieceCopy& p : t.taken) {
        // Taken just now: nothing changed the store since.
        const mesh::CellSet& cells = road.store().meshes().at(p.id).cells;
        page.held[static_cast<std::uint32_t>(p.id)] =
            HeldPiece{{cells.begin(), cells.end()}, std::move(p.vertices), std::move(p.triangles)};
      }
    }
    EXPECT_EQ(t.failed, 0u);
    if (!t.keepable) return TurnEnd::open;
    std::erase_if(page.held, [&](const auto& entry) { return !t.keepable->contains(entry.first); });
    return TurnEnd::complete;
  }
};

// Opens a stream of the page over the cells, naming what it holds, and `also` besides (ids it does
// not hold, as a page that lost track of its pieces may name them).
inline std::unique_ptr<PageStream> open_stream(work::test_host::Road& road, streams::StreamRegistry& registry, Page& page,
                                               const std::set<work::Cell>& cells, const geo::HaveRanges& also = {}) {
  streams::MeshRequest request;
  request.page = page.name;
  request.theatre = "Plains";
  request.have = also;
  for (const auto& [id, piece] : page.held) request.have.push_back({id, id});
  request.have = merged_ranges(std::move(request.have));
  geo::Region region;
  for (const work::Cell& c : cells) region.columns[c.first].push_back({c.second, c.second});
  return std::make_unique<PageStream>(
      page, cells, road, registry, schedule_open_stream(road.state, request, region, std::nullopt, false, registry));
}

// Runs a stream of the page over the cells to its complete end, building a group between turns.
inline void show(work::test_host::Road& road, streams::StreamRegistry& registry, Page& page, const std::set<work::Cell>& cells) {
  SCOPED_TRACE(page.name);
  const std::unique_ptr<PageStream> stream = open_stream(road, registry, page, cells);
  for (int turn = 0; turn < 100; ++turn) {
    if (stream->turn() == TurnEnd::complete) return;
    if (road.has_work()) road.build_round();
  }
  FAIL() << "the stream did not complete";
}

// Lets the store sweep down to `limit` bytes, then gives it its room back.
inline void evict_down_to(work::test_host::Road& road, std::uint64_t limit) {
  platform::UniqueLock lock(road.state->schedule_lock());
  work::Schedule& schedule = schedule_of(*road.state);
  const std::uint64_t room = schedule.eviction_limit();
  set_eviction_limit(schedule, limit);
  (void)split_store_into_cells(schedule);
  set_eviction_limit(schedule, room);
}

// A piece's triangles by the cells their bounding boxes meet, to find the surface over a point.
class Surface {
 public:
  explicit Surface(const HeldPiece& p) : piece_(p) {
    for (std::size_t i = 0; i < p.triangles.size(); ++i) {
      std::array<double, 2> lo{1e300, 1e300}, hi{-1e300, -1e300};
      for (const std::uint64_t v : p.triangles[i]) {
        for (int k = 0; k < 2; ++k) {
          lo[k] = std::min(lo[k], p.vertices[v][k]);
          hi[k] = std::max(hi[k], p.vertices[v][k]);
        }
      }
      for (double x = std::floor(lo[0] / 64); x <= std::floor(hi[0] / 64); ++x)
        for (double y = std::floor(lo[1] / 64); y <= std::floor(hi[1] / 64); ++y)
          by_cell_[{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}].push_back(i);
    }
  }
  // Whether a triangle of the piece holds the point (on its edges too).
  bool over(double x, double y) const {
    const auto found =
        by_cell_.find({static_cast<std::int32_t>(std::floor(x / 64)), static_cast<std::int32_t>(std::floor(y / 64))});
    if (found == by_cell_.end()) return false;
    for (const std::size_t i : found->second) {
      const auto& t = piece_.triangles[i];
      const auto &a = piece_.vertices[t[0]], &b = piece_.vertices[t[1]], &c = piece_.vertices[t[2]];
      const auto side = [&](const std::array<double, 3>& u, const std::array<double, 3>& v) {
        return (v[0] - u[0]) * (y - u[1]) - (v[1] - u[1]) * (x - u[0]);
      };
      if (side(a, b) >= 0 && side(b, c) >= 0 && side(c, a) >= 0) return true;
    }
    return false;
  }

 private:
  const HeldPiece& piece_;
  std::map<work::Cell, std::vector<std::size_t>> by_cell_;
};

// Whether two sets of cells come within one cell of each other, by their bounding boxes.
inline bool near(const std::set<work::Cell>& a, const std::set<work::Cell>& b) {
  if (a.empty() || b.empty()) return false;
  const auto box = [](const std::set<work::Cell>& s) {
    std::int32_t y0 = s.begin()->second, y1 = y0;
    for (const work::Cell& c : s) y0 = std::min(y0, c.second), y1 = std::max(y1, c.second);
    return std::array<std::int32_t, 4>{s.begin()->first, y0, s.rbegin()->first, y1};
  };
  const auto p = box(a), q = box(b);
  return p[0] <= q[2] + 1 && q[0] <= p[2] + 1 && p[1] <= q[3] + 1 && q[1] <= p[3] + 1;
}

// What is wrong with the pieces the page holds for the requested cells, first faults first.
inline std::vector<std::string> page_faults(const Page& page, const std::set<work::Cell>& requested) {
  std::vector<std::string> faults;
  const auto cell_text = [](const work::Cell& c) { return std::to_string(c.first) + "," + std::to_string(c.second); };
  std::map<work::Cell, std::uint32_t> owner;
  for (const auto& [id, p] : page.held) {
    for (const work::Cell& c : p.cells) {
      const auto [it, added] = owner.emplace(c, id);
      if (!added)
        faults.push_back("pieces " + std::to_string(it->second) + " and " + std::to_string(id) + " both cover cell " +
                         cell_text(c));
    }
  }
  // Points inside each requested cell, away from its sides: exactly one piece's surface over each.
  std::map<std::uint32_t, Surface> surfaces;
  for (const auto& [id, p] : page.held) surfaces.emplace(id, Surface(p));
  for (const work::Cell& c : requested) {
    bool sound = true;
    for (const double fx : {9.3, 33.1, 54.7}) {
      for (const double fy : {7.9, 30.3, 57.2}) {
        const double x = 64.0 * c.first + fx, y = 64.0 * c.second + fy;
        std::size_t over = 0;
        for (const auto& [id, surface] : surfaces) over += surface.over(x, y) ? 1 : 0;
        if (sound && over != 1) {
          faults.push_back((over == 0 ? "no piece" : std::to_string(over) + " pieces") + " over cell " + cell_text(c));
          sound = false;
        }
      }
    }
  }
  for (auto p = page.held.begin(); p != page.held.end(); ++p) {
    for (auto q = std::next(p); q != page.held.end(); ++q) {
      if (!near(p->second.cells, q->second.cells)) continue;
      const auto mesh_of = [](const auto& held) {
        const HeldPiece& piece = held.second;
        return mesh::CellMesh{{piece.vertices.begin(), piece.vertices.end()},
                              {piece.triangles.begin(), piece.triangles.end()}, held.first, piece.cells};
      };
      mesh::seams::pair_faults(mesh_of(*p), mesh_of(*q), faults);
    }
  }
  return faults;
}

// The page holds one surface over each requested cell, its pieces meeting where they border.
inline void expect_sound(const Page& page, const std::set<work::Cell>& requested) {
  const std::vector<std::string> faults = page_faults(page, requested);
  EXPECT_TRUE(faults.empty()) << page.name << ": " << faults.size() << " faults, the first: " << faults.front();
}

}  // namespace qm::test_pages
