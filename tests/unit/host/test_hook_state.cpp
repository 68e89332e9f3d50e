// The export hook's state names and the mission phase, read at controlled moments from statistics
// set up by the test.
#include <gtest/gtest.h>

#include "host/mission_phase.hpp"
#include "test_clock.hpp"

namespace qm {
namespace {

// The instant `seconds` after the clock origin, and its stamp.
platform::Instant instant_at(double seconds) { return test::after_origin(platform::Nanos(static_cast<platform::Nanos::rep>(seconds * 1e9))); }
// The statistics keep stamps rather than instants, so a moment given in seconds is turned into a
// stamp the same way as the readings in these tests.
std::uint64_t at(double seconds) { return base::stamp_of(instant_at(seconds)); }

// Sets the frame counts equal to their copies taken at the change, which reads as "no frame has
// run since the mission changed at `when`". The tests then raise single counters to move
// `hook_state` from one name to the next.
void mission_started(host::ModuleStats& stats, double when, std::uint64_t mission_frames, std::uint64_t export_frames) {
  stats.mission_frames = mission_frames;
  stats.export_frames = export_frames;
  stats.mission_frames_at_change = mission_frames;
  stats.export_frames_at_change = export_frames;
  stats.last_mission_change = at(when);
  stats.other_thread = false;
}

// No mission gives no name, and `other_thread` outranks every other name. "not-installed" needs
// more than 60 s and more than 3000 mission frames since the change, with the export count
// unchanged.
TEST(HookState, NamesTheExportHooksState) {
  host::ModuleStats stats;
  EXPECT_EQ(hook_state(stats, false, instant_at(100)), std::nullopt) << "outside a mission";
  EXPECT_EQ(hook_state(stats, true, instant_at(100)), "starting") << "no mission start known";

  mission_started(stats, 100, 50, 7);
  EXPECT_EQ(hook_state(stats, true, instant_at(100)), "starting");
  stats.mission_frames = 50 + 3001;
  // 3001 frames have passed, so only the time rule holds the name at "starting" here. 0.001 s
  // later it gives way.
  EXPECT_EQ(hook_state(stats, true, instant_at(160)), "starting") << "60 s exactly is not more than 60 s";
  EXPECT_EQ(hook_state(stats, true, instant_at(160.001)), "not-installed");
  stats.mission_frames = 50 + 3000;
  EXPECT_EQ(hook_state(stats, true, instant_at(500)), "starting") << "3000 frames are not enough";

  // 8 differs from the 7 recorded at the change, so the export hook counts as having run in this
  // mission. From here the choice is between "running" and "stopped".
  stats.export_frames = 8;  // seen in this mission
  stats.last_export_frame = at(200);
  stats.mission_frames_at_export = 1000;
  stats.mission_frames = 1000 + 601;
  EXPECT_EQ(hook_state(stats, true, instant_at(205)), "running") << "its last frame is recent";
  // Both a last export frame 10.5 s old and 601 mission frames since it are needed for "stopped".
  // At 5 s old it is still "running".
  EXPECT_EQ(hook_state(stats, true, instant_at(210.5)), "stopped");
  stats.mission_frames = 1000 + 600;
  // With exactly 600 mission frames since the export frame, it stays "running" even 100 s later.
  EXPECT_EQ(hook_state(stats, true, instant_at(300)), "running") << "the mission hook did not run on either";
  // A stamp later than the reading counts as 0 s ago, so the 4000 frames since it do not make it
  // "stopped".
  stats.last_export_frame = at(400);  // a stamp newer than the reading: 0 s ago, never wrapped
  stats.mission_frames = 5000;
  EXPECT_EQ(hook_state(stats, true, instant_at(300)), "running");

  stats.other_thread = true;
  EXPECT_EQ(hook_state(stats, true, instant_at(300)), "other-thread");
  EXPECT_EQ(hook_state(stats, false, instant_at(300)), std::nullopt);
}

// The snapshot holds a mission whose theatre and own-server flag vary per case. Server and mission
// names are fixed short texts.
host::Snapshot with_mission(bool own, const char* theatre = "Caucasus") {
  host::Snapshot snap;
  host::MissionInfo mission;
  mission.theatre = base::make_text(theatre);
  mission.server_name = base::make_text("s");
  mission.mission_name = base::make_text("m");
  mission.on_own_server = own;
  snap.mission = mission;
  return snap;
}

// The empty snapshot gives none, and another server's mission gives other_server whatever its
// frames. On its own server the phase is loading with no frame, and running while the last frame
// is at most 2 s old. The theatre is copied into the phase.
TEST(MissionPhase, FromTheSnapshotAndTheHookFrames) {
  host::ModuleStats stats;
  EXPECT_EQ(mission_phase_of(stats, host::Snapshot{}, instant_at(10)).code, host::MissionPhase::none);
  EXPECT_EQ(mission_phase_of(stats, with_mission(false), instant_at(10)).code, host::MissionPhase::other_server);
  stats.last_mission_frame = at(8);
  EXPECT_EQ(mission_phase_of(stats, with_mission(false), instant_at(10)).code, host::MissionPhase::other_server);

  stats.last_mission_frame = 0;
  host::MissionPhase phase = mission_phase_of(stats, with_mission(true, "Syria"), instant_at(10));
  EXPECT_EQ(phase.code, host::MissionPhase::loading) << "no frame yet";
  EXPECT_EQ(host::text_view(phase.theatre), "Syria");
  stats.last_mission_frame = at(8);
  EXPECT_EQ(mission_phase_of(stats, with_mission(true), instant_at(10)).code, host::MissionPhase::running);
  EXPECT_EQ(mission_phase_of(stats, with_mission(true), instant_at(10.001)).code, host::MissionPhase::loading);
  // A frame stamped after the reading counts as fresh, as in `hook_state`.
  EXPECT_EQ(mission_phase_of(stats, with_mission(true), instant_at(7)).code, host::MissionPhase::running);

  // A source of its own stands in for the published one.
  struct Fixed : host::PhaseSource {
    host::MissionPhase phase() const override { return {host::MissionPhase::running, base::make_text("Test")}; }
  };
  const Fixed fixed;
  // Reading through a base reference shows `phase` dispatches to the override.
  const host::PhaseSource& source = fixed;
  EXPECT_EQ(host::text_view(source.phase().theatre), "Test");

  // The published source reads the latest snapshot of its slot with its statistics.
  host::SnapshotSlot snapshots;
  const host::PublishedPhase published(stats, snapshots);
  EXPECT_EQ(published.phase().code, host::MissionPhase::none) << "nothing published";
  host::LuaState state;
  state.mission = host::MissionInfo{};
  state.mission->on_own_server = true;
  state.mission->theatre = base::make_text("Syria");
  state.changed = true;
  // The state is marked changed and nothing is published yet, so publication is due at once.
  ASSERT_TRUE(snapshots.publish_if_due(state, platform::Instant{} + 1ns));
  stats.last_mission_frame = 0;
  EXPECT_EQ(published.phase().code, host::MissionPhase::loading) << "no frame yet";
  EXPECT_EQ(host::text_view(published.phase().theatre), "Syria");
}

}  // namespace
}  // namespace qm
