// The simulated host's terrain loop against the module: questions of every point kind queued from
// C++ come back answered from the simulated world at frame_end.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "lua_test_host.hpp"
#include "host/terrain_exchange.hpp"
#include "host/height_queue.hpp"

using namespace qm;
using qm::test::LuaTestHost;

TEST(SimTerrainLoop, AnswersEveryPointKindFromTheWorld) {
  LuaTestHost lua;
  // The budget is set on the host's context before any frame_end runs the loop below.
  lua.context().terrain_budget = 2000us;
  // The sim directory under the source root is put first on package.path, so require finds the
  // simulated world and the terrain loop there.
  lua.run(std::string("package.path = '") + QM_SOURCE_ROOT + "sim/?.lua;' .. package.path");
  lua.run("world = require('world').new('tm') loop = require('terrain_loop')");
  // The mission starts in the simulated world's theatre and a frame ends, so the module holds a
  // mission before any question is queued.
  lua.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'mission', world.theatre) m.frame_end()");

  auto theatre = std::make_shared<const std::string>("Afghanistan");
  // Five questions go on the page queue, one per point kind; slot i of the answer table matches
  // the i-th point.
  auto table = ask_heights(host::QueueKind::page,
                                    {{-4000.0, -1000.0, host::PointKind::map_height},   // the airfield
                                     {0.0, 300000.0, host::PointKind::map_height},      // off the map
                                     {0.0, 0.0, host::PointKind::map_to_geographic},    // the map origin to lat, lon
                                     {33.5, 65.5, host::PointKind::geographic_to_map},  // and back
                                     {33.5, 65.5, host::PointKind::geographic_height}},  // the height there
                                    theatre, nullptr, lua.context().queues);
  // Each module call the loop makes goes by name through m. The script returns how many questions
  // were answered, plus the world's height at the map origin for the last slot.
  lua.run("local n = loop.run(function(name, ...) return m[name](...) end, world) m.frame_end() "
          "return n, world.height(0, 0)");
  ASSERT_EQ(lua.results(), 2);
  EXPECT_EQ(lua.number(1), 5);
  const double origin_height = lua.number(2);

  auto view = table->view();
  EXPECT_EQ(view.pending, 0u);
  EXPECT_EQ(view.seen, (std::vector<std::uint8_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(view.slots[0], (host::AnswerSlot{true, 120.0, std::nullopt}));
  // A point off the map is still marked answered, but with no value.
  EXPECT_EQ(view.slots[1], (host::AnswerSlot{true, std::nullopt, std::nullopt}));
  // The map origin converts to 33.5, 65.5, and that point converts back to 0, 0.
  ASSERT_TRUE(view.slots[2].a && view.slots[2].b);
  EXPECT_NEAR(*view.slots[2].a, 33.5, 1e-12);
  EXPECT_NEAR(*view.slots[2].b, 65.5, 1e-12);
  ASSERT_TRUE(view.slots[3].a && view.slots[3].b);
  EXPECT_NEAR(*view.slots[3].a, 0.0, 1e-6);
  EXPECT_NEAR(*view.slots[3].b, 0.0, 1e-6);
  ASSERT_TRUE(view.slots[4].a);
  // Because 33.5, 65.5 is the map origin, its geographic height must match the world's height at
  // 0, 0.
  EXPECT_NEAR(*view.slots[4].a, origin_height, 1e-6);
  EXPECT_FALSE(view.slots[4].b);

  // The mission is stopped and a frame ended, so the module is left with no mission.
  lua.run("m.mission_stop() m.frame_end()");
}
