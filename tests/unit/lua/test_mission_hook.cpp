// The mission hook's functions as a host script calls them: the state they keep, checked on the
// published snapshot, its publication at the frame's end, and the frame's counts and cost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "bounded_wait.hpp"
#include "lua_test_host.hpp"
#include "base/clock.hpp"
#include "host/host_state.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "host/testing.hpp"

namespace qm {
namespace {

using test::LuaTestHost;

const std::string own_start = "m.mission_start('<< QuillMarsh Server  P-V-E>>', 'Training', 'Afghanistan', 77)";

// The latest snapshot the host's module published.
host::SnapshotRef published(const LuaTestHost& host) { return host.context().snapshots.current(); }

// Publishes the thread's state to the host's module now, whatever the spacing.
void publish_now(const LuaTestHost& host) {
  host::LuaStateBorrow state;
  state->publish_now = true;
  state->changed = true;
  ASSERT_TRUE(host.context().snapshots.publish_if_due(*state, platform::monotonic_now()));
}

// Moves the thread state's last publication by `d` (forward when positive).
void move_last_publication(platform::Nanos d) {
  host::LuaStateBorrow state;
  ASSERT_TRUE(state->last_publication);
  *state->last_publication += d;
}

TEST(HostState, SnapshotListsUnitsInAscendingIdOrderWithTheirFields) {
  LuaTestHost host;
  host.run(own_start);
  host.run(
      "m.unit(30, 1.5, 2, 1, 2, 7, 8, true, false, 'UH-1H', 'Huey', 'Dustoff', 34.5, 69.2, 1500, 0.5, 1400)\n"
      "m.unit(5, 2.5, 0, 1, 1, 0, 0, false, true, 'Su-25', 'Frog', 'Attack', 34.6, 63.0, 900, 0, nil)\n"
      "m.unit(12, 3.5, 0, 9, 4, 0, 0, false, true, 'Truck', 'T', 'Convoy', 34.7, 69.4, 800)\n"
      "m.unit(3, 3.5, 0, 10, 0, 0, 0, false, false, 'Tent', 'N', 'Camp', 34.8, 69.5, 810)\n"
      "m.set_self(30)\n"
      "m.frame_end()");
  const host::SnapshotRef snap = published(host);
  ASSERT_TRUE(snap->mission);
  EXPECT_EQ(host::text_view(snap->mission->theatre), "Afghanistan");
  EXPECT_EQ(snap->mission->start_time, 77.0);
  EXPECT_TRUE(snap->mission->on_own_server);
  EXPECT_FALSE(snap->mission->anchors.is_present());
  EXPECT_EQ(snap->self_id, 30u);
  ASSERT_EQ(snap->aircraft.size(), 2u);
  ASSERT_EQ(snap->neutrals.size(), 2u);
  EXPECT_EQ(snap->aircraft[0].id, 5u);
  EXPECT_EQ(snap->aircraft[1].id, 30u);
  EXPECT_EQ(snap->neutrals[0].id, 3u);
  EXPECT_EQ(snap->neutrals[1].id, 12u);

  const host::UnitRecord& huey = snap->aircraft[1];
  EXPECT_EQ(huey.t, 1.5);
  EXPECT_EQ(huey.coalition, 2);
  EXPECT_EQ(huey.levels, (std::array<std::uint32_t, 4>{1, 2, 7, 8}));
  EXPECT_TRUE(huey.human);
  EXPECT_FALSE(huey.invisible);
  EXPECT_EQ(host::text_view(huey.type), "UH-1H");
  EXPECT_EQ(host::text_view(huey.name), "Huey");
  EXPECT_EQ(host::text_view(huey.group), "Dustoff");
  EXPECT_EQ(huey.lat, 34.5);
  EXPECT_EQ(huey.lon, 69.2);
  EXPECT_EQ(huey.alt, 1500);
  EXPECT_EQ(huey.ground, 1400);
  ASSERT_TRUE(huey.heading);
  EXPECT_EQ(*huey.heading, *host::map_heading("Afghanistan", 34.5, 69.2, 0.5));

  const host::UnitRecord& frog = snap->aircraft[0];
  EXPECT_FALSE(frog.ground);
  EXPECT_EQ(frog.heading, 0.0);  // at the central meridian the convergence is 0
  EXPECT_FALSE(snap->neutrals[1].heading);  // no heading argument
}

TEST(HostState, TextArgumentsAreCutAndDecodedWithReplacement) {
  LuaTestHost host;
  // 255 ASCII bytes then a two-byte character: the cut at 256 bytes splits it.
  host.run("name = string.rep('a', 255) .. '\\195\\169' .. 'tail'\n"
           "m.mission_start('x', name, 'bad\\255byte')\n"
           "m.frame_end()");
  host::SnapshotRef snap = published(host);
  ASSERT_TRUE(snap->mission);
  EXPECT_EQ(*snap->mission->mission_name, std::string(255, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(*snap->mission->theatre, "bad\xEF\xBF\xBD" "byte");
  EXPECT_FALSE(snap->mission->on_own_server);
  EXPECT_EQ(*snap->mission->server_name, "x");
  EXPECT_FALSE(snap->mission->start_time);

  host.run("m.mission_start(7, nil, {}, '12')\nm.frame_end()");
  snap = published(host);
  EXPECT_EQ(*snap->mission->server_name, "");
  EXPECT_EQ(*snap->mission->mission_name, "");
  EXPECT_FALSE(snap->mission->start_time);  // a numeric string is not a number
  host.run("m.mission_start('x', 'y', 'z', 0/0)\nm.frame_end()");
  EXPECT_FALSE(published(host)->mission->start_time);
  host.run("m.mission_start('x', 'y', 'z', 1/0)\nm.frame_end()");
  EXPECT_FALSE(published(host)->mission->start_time);

  host.run(own_start + "\nm.unit(9, 1, 1, 1, 1, 0, 0, false, false, string.rep('\\226\\130\\172', 90), 5, nil, 1, 2, 3)"
           "\nm.frame_end()");
  snap = published(host);
  ASSERT_EQ(snap->aircraft.size(), 1u);
  // 85 whole euro signs (255 bytes), then one byte of the 86th: one replacement character.
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(*snap->aircraft[0].type, euros + "\xEF\xBF\xBD");
  EXPECT_EQ(*snap->aircraft[0].name, "");
  EXPECT_EQ(*snap->aircraft[0].group, "");
}

TEST(HostState, ScanReportWithoutGroundKeepsARecentMove) {
  LuaTestHost host;
  host.run(own_start);
  host.run("m.unit(40, 10.0, 1, 1, 1, 0, 0, false, false, 'A', 'B', 'C', 34, 69, 1000, 0.0, 900)\n"
           "m.move(40, 10.5, 34.1, 69.1, 1100, 1.0, 950)\n"
           "m.unit(40, 11.4, 1, 1, 1, 0, 0, false, false, 'A2', 'B', 'C', 34.9, 69.9, 5000, 2.0)\n");
  publish_now(host);
  host::UnitRecord kept = published(host)->aircraft.at(0);
  EXPECT_EQ(kept.t, 10.5);
  EXPECT_EQ(kept.lat, 34.1);
  EXPECT_EQ(kept.lon, 69.1);
  EXPECT_EQ(kept.alt, 1100);
  EXPECT_EQ(kept.ground, 950);
  EXPECT_EQ(kept.heading, host::map_heading("Afghanistan", 34.1, 69.1, 1.0));
  EXPECT_EQ(*kept.type, "A2");  // texts come from the scan report

  // 1.5 apart: the report's own values.
  host.run("m.move(40, 10.5, 34.1, 69.1, 1100, 1.0, 950)\n"
           "m.unit(40, 12.0, 1, 1, 1, 0, 0, false, false, 'A', 'B', 'C', 34.9, 69.9, 5000, 2.0)\n");
  publish_now(host);
  kept = published(host)->aircraft.at(0);
  EXPECT_EQ(kept.t, 12.0);
  EXPECT_EQ(kept.lat, 34.9);
  EXPECT_FALSE(kept.ground);

  // With a ground value of its own: the report's values.
  host.run("m.move(40, 10.5, 34.1, 69.1, 1100, 1.0, 950)\n"
           "m.unit(40, 10.6, 1, 1, 1, 0, 0, false, false, 'A', 'B', 'C', 34.9, 69.9, 5000, 2.0, 4000)\n");
  publish_now(host);
  kept = published(host)->aircraft.at(0);
  EXPECT_EQ(kept.lat, 34.9);
  EXPECT_EQ(kept.ground, 4000);

  // A move in another theatre clears the heading.
  host.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'T', 'Caucasus')\n"
           "m.unit(40, 10.0, 1, 1, 1, 0, 0, false, false, 'A', 'B', 'C', 34, 69, 1000, 0.0, 900)\n"
           "m.move(40, 10.5, 34.1, 69.1, 1100, 1.0, 950)");
  publish_now(host);
  EXPECT_FALSE(published(host)->aircraft.at(0).heading);
}

TEST(HostState, ChangesMarkTheStateChanged) {
  LuaTestHost host;
  auto changed_after = [&](const std::string& code) {
    publish_now(host);
    host.run(code);
    host::LuaStateBorrow state;
    return state->changed;
  };
  host.run(own_start + "\nm.unit(7, 1, 1, 1, 1, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3)");
  // An aircraft whose levels make it invalid is removed, and the removal is published.
  EXPECT_TRUE(changed_after("assert(m.unit(7, 1, 1, 1, 3, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3) == false)"));
  EXPECT_TRUE(published(host)->aircraft.size() == 1);
  publish_now(host);
  EXPECT_TRUE(published(host)->aircraft.empty());
  EXPECT_FALSE(changed_after("m.unit(7, 1, 1, 1, 3, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3)"));  // nothing left

  host.run("m.unit(8, 1, 1, 1, 1, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3)");
  EXPECT_TRUE(changed_after("m.set_self(8)"));
  EXPECT_FALSE(changed_after("m.set_self(8)"));  // the same id again
  EXPECT_TRUE(changed_after("m.set_self('8')"));  // a numeric string clears it
  publish_now(host);
  EXPECT_FALSE(published(host)->self_id);
  EXPECT_FALSE(changed_after("m.set_self(nil)"));  // nothing to clear
  EXPECT_TRUE(changed_after("m.set_self(12345)"));  // need not be a filed unit
  EXPECT_FALSE(changed_after("m.gone(12345)"));     // clears self, changes nothing shown by itself
  {
    host::LuaStateBorrow state;
    EXPECT_FALSE(state->self_id);
  }
  EXPECT_TRUE(changed_after("m.gone(8)"));
  EXPECT_FALSE(changed_after("m.gone(8)"));
  EXPECT_FALSE(changed_after("m.scan_begin(); m.scan_end()"));  // nothing to remove
  host.run("m.unit(9, 1, 1, 1, 1, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3); m.set_self(9)");
  EXPECT_TRUE(changed_after("m.scan_begin(); m.scan_end()"));
  {
    host::LuaStateBorrow state;
    EXPECT_FALSE(state->self_id);  // self is no longer an aircraft
  }
}

TEST(HostState, ProjectionAnchorsAreStoredAsGivenAndPublishAtOnce) {
  LuaTestHost host;
  host.run("m.mission_stop(); m.frame_end()");
  host.run("m.projection_anchors(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18)");
  {
    host::LuaStateBorrow state;
    EXPECT_FALSE(state->changed);  // no mission: nothing stored
  }
  host.run("m.mission_start('other', 'm', 't'); m.frame_end(); "
           "m.projection_anchors(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18)");
  {
    host::LuaStateBorrow state;
    EXPECT_FALSE(state->changed);  // another server: nothing stored
  }
  host.run(own_start + "; m.frame_end(); m.projection_anchors(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,0/0)");
  {
    host::LuaStateBorrow state;
    EXPECT_TRUE(state->changed);
    EXPECT_TRUE(state->publish_now);
  }
  host.run("m.frame_end()");  // at once, however soon after the last publication
  host::Anchors anchors = published(host)->mission->anchors;
  EXPECT_TRUE(anchors.is_present());
  EXPECT_EQ(anchors.values[0], 1.0);
  EXPECT_EQ(anchors.values[16], 17.0);
  EXPECT_TRUE(std::isnan(anchors.values[17]));  // no finiteness check

  host.run("m.projection_anchors(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17); m.frame_end()");
  anchors = published(host)->mission->anchors;
  EXPECT_FALSE(anchors.is_present());
  EXPECT_EQ(anchors.values[16], 17.0);
  EXPECT_EQ(anchors.values[17], 0.0);
}

TEST(Publication, MissionStartPublishesAtTheNextFrameEnd) {
  // The spacing itself is checked on given instants in the host's tests; frame_end reads the real
  // clock, so this test moves the last publication instead: an hour ahead, no frame_end of the test
  // comes the spacing after it, however slow the machine; moved the spacing back, the next one does.
  LuaTestHost host;
  host.run(own_start + "; m.frame_end()");
  const std::uint64_t first = published(host)->sequence;
  move_last_publication(1h);
  host.run("m.unit(3, 1, 1, 1, 1, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3); m.frame_end()");
  EXPECT_EQ(published(host)->sequence, first) << "a unit change right after a publication waits";
  host.run("m.frame_end()");
  EXPECT_EQ(published(host)->sequence, first);

  host.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'Next', 'Caucasus'); m.frame_end()");
  const host::SnapshotRef started = published(host);
  EXPECT_EQ(started->sequence, first + 1) << "a mission start publishes at once";
  ASSERT_TRUE(started->mission);
  EXPECT_EQ(*started->mission->mission_name, "Next");
  EXPECT_TRUE(started->aircraft.empty());

  move_last_publication(-host::kPublicationSpacing);
  host.run("m.frame_end()");
  EXPECT_EQ(published(host)->sequence, started->sequence) << "nothing changed: nothing published";
  host.run("m.unit(4, 1, 1, 1, 1, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3); m.frame_end()");
  EXPECT_EQ(published(host)->sequence, started->sequence + 1) << "a change once the spacing has passed publishes";
}

TEST(Publication, FrameEndNeverWaitsForTheSnapshotLock) {
  LuaTestHost host;
  host.run(own_start + "; m.frame_end()");
  const std::uint64_t before = published(host)->sequence;
  host.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'Held', 'Caucasus')");
  test::while_held(host::snapshot_lock(host.context().snapshots), [&] {
    host.run("m.frame_end()");  // returns although the lock is held
    {
      host::LuaStateBorrow state;
      EXPECT_TRUE(state->changed) << "the publication waits for a later frame_end";
    }
    EXPECT_FALSE(host.context().snapshots.try_current()) << "readers that only try see the lock busy";
  });
  EXPECT_EQ(published(host)->sequence, before);
  host.run("m.frame_end()");
  const host::SnapshotRef after = published(host);
  EXPECT_EQ(*after->mission->mission_name, "Held");
  EXPECT_EQ(after->sequence, before + 2) << "the sequence number of the failed attempt is skipped";
}

TEST(Frame, CountsFramesAndMeasuresTheHookCost) {
  LuaTestHost host;
  host::ModuleStats& stats = host.context().stats;
  host.run("return m.frame(123.25)");
  EXPECT_TRUE(host.is_nil(1)) << "no HTTP request yet";
  EXPECT_EQ(stats.host_time.load(), 123.25);
  host.run("m.frame(0/0)");
  EXPECT_EQ(stats.host_time.load(), 123.25) << "only finite host times are kept";
  host.run("m.frame_end()");
  host.run("m.frame_end()");  // no frame open: not measured
  EXPECT_EQ(stats.mission_frames.load(), 2u);
  EXPECT_EQ(stats.hook_cost.count.load(), 1u);
  EXPECT_GE(stats.last_mission_frame.load(), 1u);

  stats.last_request.store(1);  // a request at the clock origin
  host.run("return m.frame(1)");
  EXPECT_NEAR(host.number(1), base::seconds_since_origin(), 0.5);
  host.run("return m.export_frame()");
  EXPECT_NEAR(host.number(1), base::seconds_since_origin(), 0.5);
  stats.last_request.store(base::stamp_now() + 60000000000ull);  // stamped after this frame began
  host.run("return m.frame(1)");
  EXPECT_EQ(host.number(1), 0.0);
  stats.last_request.store(0);
  host.run("m.frame_end(); m.export_frame_end()");
}

}  // namespace
}  // namespace qm
