// The host's `status` never waits for a lock another thread holds: with the server slot, the
// snapshot or a lock of the gathering (every one of those: routes' status gather tests) held
// elsewhere, it answers nil and "busy"; once released, the document again. A worker's hold of the
// schedule lock alone is passed by with the facts it published.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "bounded_wait.hpp"
#include "lua_test_host.hpp"
#include "http/server_slot.hpp"
#include "host/snapshot.hpp"
#include "host/testing.hpp"
#include "http/server.hpp"
#include "work/terrain_state.hpp"

namespace qm {
namespace {

using test::while_held;

TEST(LuaStatus, AnswersBusyWhileAnyLockItTriesIsHeld) {
  test::LuaTestHost host;
  routes::Context& context = host.context();
  const auto server = std::make_shared<http::Server>(30000, 1, http::LanMode{}, context.server_wiring());
  context.server.swap(server);
  const work::TerrainStateRef terrain = context.terrain.make_state();
  // A mission on the own server with converted anchors: the projection part reads the cache too.
  host.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'Busy', 'Caucasus'); "
           "m.projection_anchors(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18); m.frame(1); m.frame_end()");

  const auto expect_document = [&](const char* after) {
    host.run("return m.status()");
    ASSERT_EQ(host.results(), 1) << after;
    EXPECT_EQ(host.text(1).rfind("{", 0), 0u) << after;
  };
  expect_document("nothing held");

  const std::vector<std::pair<const char*, std::function<void(const std::function<void()>&)>>> locks = {
      {"server", [&](const auto& body) { while_held(server_slot_lock(context.server), body); }},
      {"snapshot", [&](const auto& body) { while_held(snapshot_lock(context.snapshots), body); }},
      {"schedule and its published facts",
       [&](const auto& body) {
         while_held(terrain->schedule_lock(), [&] { while_held(terrain->facts_lock, body); });
       }},
  };
  for (const auto& [name, hold] : locks) {
    hold([&] {
      host.run("return m.status()");
      ASSERT_EQ(host.results(), 2) << name;
      EXPECT_TRUE(host.is_nil(1)) << name;
      EXPECT_EQ(host.text(2), "busy") << name;
    });
    expect_document(name);
  }
  while_held(terrain->schedule_lock(), [&] { expect_document("the schedule lock held"); });
  context.server.swap(nullptr);
}

}  // namespace
}  // namespace qm
