// Gathering the status document over a context of the test's own, trying every lock: with any one
// of the locks it reads under held elsewhere, the gathering is busy; once released, the document.
// The schedule lock is passed by with the facts its last hold published: only with those held too
// is the gathering busy, and with the schedule lock alone held the document is the one a gathering
// under it writes.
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
#include "work/page_jobs.hpp"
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
      {"schedule and its published facts",
       [&](const auto& body) {
         while_held(terrain->schedule_lock(), [&] { while_held(terrain->facts_lock, body); });
       }},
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

// A page's side of filing its job, with no older stream.
struct LonePage : work::PageSide {
  std::optional<std::uint64_t> older_job() override { return std::nullopt; }
  void filed(std::uint64_t) override {}
  std::optional<std::uint64_t> replace_older() override { return std::nullopt; }
  void register_stream(std::optional<std::uint64_t>) override {}
};

TEST(StatusGather, WithTheScheduleLockHeldTheDocumentIsTheOneWrittenUnderIt) {
  routes::Context context;
  const work::TerrainStateRef terrain = context.terrain.make_state();
  const host::SnapshotRef snapshot = mission_with_anchors();
  const platform::Instant now = platform::monotonic_now();
  const auto gather = [&](platform::LockWait how) {
    return gather_status_document(how, status_sources(context), nullptr, snapshot, now);
  };
  // The document gathered under the schedule lock; the same one gathered while it is held.
  const auto same_either_way = [&](const char* after) -> std::string {
    const platform::Tried<std::string> under_lock = gather(platform::LockWait::wait);
    EXPECT_TRUE(under_lock) << after;
    if (!under_lock) return {};
    test::while_held(terrain->schedule_lock(), [&] {
      const platform::Tried<std::string> published = gather(platform::LockWait::try_only);
      ASSERT_TRUE(published) << after;
      EXPECT_EQ(*published, *under_lock) << after;
    });
    return *under_lock;
  };
  const std::string before = same_either_way("nothing done");

  // Each step changes the schedule's facts (a job's reservation comes, then goes) through the
  // module's own holds of the schedule lock.
  const work::SquareMask cells = work::SquareMask::of(std::set<work::Cell>{{0, 0}, {1, 0}, {40, 3}});
  LonePage page;
  const work::PageJobRequest request{base::make_text("Caucasus"), cells, nullptr, 3 * 1024 * 1024};
  const auto filed = work::file_page_job(*terrain, request, page);
  ASSERT_TRUE(filed);
  const std::string with_job = same_either_way("a job filed");
  EXPECT_NE(with_job, before);

  work::release_page_job(*terrain, filed->job_id, [] { return false; });
  const std::string released = same_either_way("its stream let go");
  EXPECT_NE(released, with_job);
}

}  // namespace
}  // namespace qm
