// Gathering the status document over a context of the test's own, trying every lock: with any one
// of the locks it reads under held elsewhere, the gathering is busy; once released, the document.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bounded_wait.hpp"
#include "base/fault.hpp"
#include "base/testing.hpp"
#include "geo/testing.hpp"
#include "host/snapshot.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "routes/context.hpp"
#include "routes/status_gather.hpp"
#include "streams/testing.hpp"
#include "work/terrain_state.hpp"

namespace qm {
namespace {

using test::while_held;

// A mission on the own server with anchors: the gathering reads the projection cache too.
host::SnapshotRef mission_with_anchors() {
  host::MissionInfo mission;
  mission.on_own_server = true;
  mission.theatre = base::make_text("Caucasus");
  mission.anchors.present = 1;
  for (std::size_t k = 0; k < mission.anchors.values.size(); ++k) mission.anchors.values[k] = double(k + 1);
  auto snapshot = std::make_shared<host::Snapshot>();
  snapshot->mission = mission;
  return snapshot;
}

TEST(StatusGather, TryingIsBusyWhileAnyLockItTakesIsHeld) {
  routes::Context context;
  const auto server = std::make_shared<http::Server>(30000, 1, http::LanMode{}, context.server_wiring());
  const work::TerrainStateRef terrain = context.terrain.make_state();
  const host::SnapshotRef snapshot = mission_with_anchors();
  const auto gather = [&] {
    return gather_status_document(platform::LockWait::try_only, status_sources(context), server.get(), snapshot,
                                  std::nullopt);
  };
  ASSERT_TRUE(gather()) << "nothing held";

  const std::vector<std::pair<const char*, std::function<void(const std::function<void()>&)>>> locks = {
      {"error text", [&](const auto& body) { while_held(http::TestAccess::error_lock(*server), body); }},
      {"LAN state", [&](const auto& body) { while_held(http::TestAccess::lan_lock(*server), body); }},
      {"last panic", [](const auto& body) { while_held(base::last_panic_lock(), body); }},
      {"projection cache", [&](const auto& body) { while_held(projection_cache_lock(context.projections), body); }},
      {"schedule", [&](const auto& body) { while_held(terrain->schedule_lock(), body); }},
      {"last sampled", [&](const auto& body) { while_held(terrain->last_sampled_lock, body); }},
      {"last built", [&](const auto& body) { while_held(terrain->last_built_lock, body); }},
      {"worker message", [&](const auto& body) { while_held(terrain->message_lock, body); }},
      {"stream registry", [&](const auto& body) { while_held(streams::StreamsTestAccess::registry_lock(context.streams), body); }},
  };
  for (const auto& [name, hold] : locks) {
    hold([&] { EXPECT_FALSE(gather()) << name; });
    const platform::Tried<std::string> document = gather();
    ASSERT_TRUE(document) << "after " << name;
    EXPECT_EQ(document->rfind("{", 0), 0u) << "after " << name;
  }
}

}  // namespace
}  // namespace qm
