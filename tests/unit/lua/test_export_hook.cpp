// The export hook's functions as a host script calls them: the hook's frames on the mission hook's
// thread or on another one, and an end without a start.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "lua_test_host.hpp"
#include "host/stats.hpp"

namespace qm {
namespace {

// The mission hook starts a mission and runs one frame on this thread. The export hook then runs
// its frame on a second thread over the same context. After that, a new mission start clears the
// flag, and an export frame on the mission hook's own thread yields "running".
TEST(ExportHook, OtherThreadWhenTheHooksRunOnDifferentThreads) {
  test::LuaTestHost mission_host;
  mission_host.run(
      "m.mission_start('<< QuillMarsh Server  P-V-E>>', 'm', 'Caucasus'); m.frame(1); m.frame_end()\n"
      "return m.export_state()");
  EXPECT_EQ(mission_host.text(1), "starting");

  std::string exporting;
  std::thread export_thread([&] {
    test::LuaTestHost export_host(mission_host.context());
    // The second value export_frame returns is taken as text; "false" here means this thread is
    // not the one that ran the mission frame.
    export_host.run("local _, e = m.export_frame(); m.export_frame_end(); return tostring(e)");
    exporting = export_host.text(1);
  });
  // Joined before any check, so the export frame and its end have both finished and `exporting`
  // has been written.
  export_thread.join();
  EXPECT_EQ(exporting, "false") << "the export thread never ran frame";
  EXPECT_TRUE(mission_host.context().stats.other_thread.load());
  mission_host.run("return m.export_state()");
  EXPECT_EQ(mission_host.text(1), "other-thread");

  mission_host.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'm', 'Caucasus'); return m.export_state()");
  EXPECT_EQ(mission_host.text(1), "starting") << "a mission start clears the flag";
  // After the new mission start, this export frame runs on the mission hook's thread, so the state
  // becomes "running" rather than "other-thread".
  mission_host.run("m.export_frame(); m.export_frame_end(); return m.export_state()");
  EXPECT_EQ(mission_host.text(1), "running") << "both hooks on one thread";
}

TEST(ExportHook, AnEndWithoutAStartCountsNothing) {
  test::LuaTestHost host;
  host::ModuleStats& stats = host.context().stats;
  // This makes three export_frame calls. The second end has no open frame, and the two starts in a
  // row leave one frame open that the next run closes, so only two ends are measured.
  host.run("m.export_frame(); m.export_frame_end(); m.export_frame_end(); m.export_frame(); m.export_frame()");
  host.run("m.export_frame_end()");
  EXPECT_EQ(stats.export_frames.load(), 3u);
  EXPECT_EQ(stats.export_cost.count.load(), 2u);
  // No mission frame runs in this test, so the mission frame count recorded at export must equal
  // the current count.
  EXPECT_EQ(stats.mission_frames_at_export.load(), stats.mission_frames.load());
}

}  // namespace
}  // namespace qm
