// The status document: every key in order with its decimals, the "mesh" object written from the
// facts of layers that are not there yet, and the host's `status` answering "busy" instead of
// waiting for a held lock.
// std::regex's internals (through std::function) trip GCC 12's -Wmaybe-uninitialized in the
// sanitizer builds; the pragma must precede every standard header to cover them.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "bounded_wait.hpp"
#include "lua_test_host.hpp"
#include "base/hashing.hpp"
#include "host/terrain_exchange.hpp"
#include "host/testing.hpp"
#include "lua/status.hpp"
#include "routes/status_document.hpp"
#include "streams/registry.hpp"
#include "test_clock.hpp"

namespace qm {
namespace {

// The stamp and the instant `millis` milliseconds after the clock origin.
std::uint64_t at_ms(int millis) { return test::stamp_after_origin(std::chrono::milliseconds(millis)); }
// Expresses `millis` as an instant on the same test clock as `at_ms`, so `inputs.now` and the
// stamps in `stats` can be subtracted from one another.
platform::Instant instant_ms(int millis) { return test::after_origin(std::chrono::milliseconds(millis)); }

// Builds a snapshot with one mission, two aircraft and one neutral at sequence 17; the health
// object shows these as "aircraft":2, "neutrals":1 and "snapshot":17. Only when `own` is true does
// the document treat it as a mission on the own server.
host::Snapshot mission_snapshot(bool own) {
  host::Snapshot snap;
  host::MissionInfo mission;
  mission.server_name = base::make_text(own ? "<< QuillMarsh Server  P-V-E>>" : "Elsewhere");
  // The quote and the newline in the name check the document's escaping: they come out as \" and
  // \n.
  mission.mission_name = base::make_text("Tr\"aining\n");
  mission.theatre = base::make_text("Caucasus");
  // Written with no decimals: 43200.4 appears as "startTime":43200.
  mission.start_time = 43200.4;
  mission.on_own_server = own;
  snap.mission = mission;
  snap.aircraft.resize(2);
  snap.neutrals.resize(1);
  snap.sequence = 17;
  return snap;
}

// `inputs.stats` and `inputs.mesh.terrain_cost` point at this fixture's own members, so every test
// builds the fixture in place and fills in the rest of `inputs` itself.
struct Fixture {
  host::ModuleStats stats;
  host::TerrainCostStats terrain;
  routes::StatusInputs inputs;
  Fixture() {
    stats.mission_frames = 42;
    // With `now` at 10040 ms, the last mission frame at 9500 ms gives "secondsSinceFrame":0.540.
    stats.last_mission_frame = at_ms(9500);
    // Shown with three decimals as "modelTime":1234.568.
    stats.host_time = 1234.56789;
    // Hook costs of 1.5 and 2.5 µs give "hookCostMicrosMean":2.0000 and
    // "hookCostMicrosMaxRecent":2.5000.
    stats.hook_cost.add(1500ns, 9000ms);
    stats.hook_cost.add(2500ns, 9000ms);
    stats.export_frames = 3;
    stats.last_export_frame = at_ms(9000);
    // The only export cost, so the mean and the recent maximum are both 1.0000.
    stats.export_cost.add(1000ns, 9000ms);
    stats.last_mission_change = at_ms(1000);
    stats.requests = 7;
    stats.rejected = 2;
    inputs.stats = &stats;
    // 10.04 s after the origin. "uptimeSeconds" shows 10.0, which matches this instant at one
    // decimal; measured from `last_mission_change` it would be 9.0.
    inputs.now = instant_ms(10040);
    inputs.mesh.terrain_cost = &terrain;
    // The default budget appears as "micros":300 in the slice member.
    inputs.mesh.budget = host::kDefaultTerrainBudget;
  }

  // The "mesh" object of the inputs, as the document shows it.
  std::string mesh() const {
    std::string out;
    base::JsonWriter w(out);
    mesh_object(w, inputs.mesh, inputs.now);
    return out;
  }
};

TEST(StatusDocument, EveryKeyInOrderWithItsDecimals) {
  Fixture f;
  f.inputs.snapshot = std::make_shared<const host::Snapshot>(mission_snapshot(true));
  // Generation 3, listening port 8765 and 4 open connections. The last field switches the LAN on,
  // so "lan" shows the address and "listening":true.
  f.inputs.server = routes::ServerFacts{3, 8765, 4, true};
  f.inputs.lan.address = "192.168.1.20";
  f.inputs.last_panic = base::make_text("x at src/a.cpp:1");
  f.inputs.pinned = true;
  EXPECT_EQ(status_json(f.inputs),
            "{\"api\":1,\"exporter\":\"1.1.0\",\"state\":\"mission\",\"exportState\":\"running\","
            "\"secondsSinceFrame\":0.540,\"modelTime\":1234.568,"
            "\"server\":{\"name\":\"<< QuillMarsh Server  P-V-E>>\"},"
            "\"mission\":{\"name\":\"Tr\\\"aining\\n\",\"theatre\":\"Caucasus\",\"startTime\":43200},"
            "\"export\":{\"frames\":3,\"costMicrosMean\":1.0000,\"costMicrosMaxRecent\":1.0000},"
            "\"lan\":{\"enabled\":true,\"address\":\"192.168.1.20\",\"listening\":true,\"error\":null},"
            "\"health\":{\"pinned\":true,\"uptimeSeconds\":10.0,\"generation\":3,\"listeningPort\":8765,"
            "\"openConnections\":4,\"error\":null,\"frames\":42,\"hookCostMicrosMean\":2.0000,"
            "\"hookCostMicrosMaxRecent\":2.5000,\"snapshot\":17,\"aircraft\":2,\"neutrals\":1,\"requests\":7,"
            "\"rejected\":2,\"lastPanic\":\"x at src/a.cpp:1\"},"
            "\"mesh\":" + f.mesh() + "}");
}

// With no server facts set, the LAN member is off and drops the address and error it was given.
// Generation and port become null and connections 0. Because the mission is not on the own server,
// the server, mission and frame timing members are null, but the health counts still come from the
// snapshot.
TEST(StatusDocument, WithoutServerAndOnAnotherServer) {
  Fixture f;
  f.inputs.snapshot = std::make_shared<const host::Snapshot>(mission_snapshot(false));
  f.inputs.lan.address = "192.168.1.20";  // ignored without a server
  f.inputs.lan.error = base::make_text("ignored");
  EXPECT_EQ(status_json(f.inputs),
            "{\"api\":1,\"exporter\":\"1.1.0\",\"state\":\"other-server\",\"exportState\":null,"
            "\"secondsSinceFrame\":null,\"modelTime\":null,\"server\":null,\"mission\":null,"
            "\"export\":{\"frames\":3,\"costMicrosMean\":1.0000,\"costMicrosMaxRecent\":1.0000},"
            "\"lan\":{\"enabled\":false,\"address\":null,\"listening\":false,\"error\":null},"
            "\"health\":{\"pinned\":false,\"uptimeSeconds\":10.0,\"generation\":null,\"listeningPort\":null,"
            "\"openConnections\":0,\"error\":null,\"frames\":42,\"hookCostMicrosMean\":2.0000,"
            "\"hookCostMicrosMaxRecent\":2.5000,\"snapshot\":17,\"aircraft\":2,\"neutrals\":1,\"requests\":7,"
            "\"rejected\":2,\"lastPanic\":null},\"mesh\":" + f.mesh() + "}");
}

// An idle snapshot reads as "menu" with snapshot and aircraft at 0.
TEST(StatusDocument, LanAndServerMembersFollowTheServersState) {
  Fixture f;
  f.inputs.snapshot = host::idle_snapshot();
  // The LAN is on but there is no port yet, so "listening" is false. The LAN error is still shown,
  // and the server error lands in "health".
  f.inputs.server = routes::ServerFacts{1, std::nullopt, 0, true};  // not listening yet
  f.inputs.lan.error = base::make_text("the address setting isn't a private LAN address");
  f.inputs.server_error = base::make_text("could not bind");
  auto doc = nlohmann::ordered_json::parse(status_json(f.inputs));
  EXPECT_EQ(doc["lan"], nlohmann::ordered_json::parse(
                            "{\"enabled\":true,\"address\":null,\"listening\":false,"
                            "\"error\":\"the address setting isn't a private LAN address\"}"));
  EXPECT_TRUE(doc["health"]["listeningPort"].is_null());
  EXPECT_EQ(doc["health"]["generation"], 1);
  EXPECT_EQ(doc["health"]["error"], "could not bind");
  EXPECT_EQ(doc["state"], "menu");
  EXPECT_EQ(doc["health"]["snapshot"], 0);
  EXPECT_EQ(doc["health"]["aircraft"], 0);

  // The LAN error set above is still in the inputs. Because the LAN is off, both it and the new
  // address come out null.
  f.inputs.server = routes::ServerFacts{1, 9000, 0, false};  // LAN off: its state is not shown
  f.inputs.lan.address = "10.0.0.2";
  doc = nlohmann::ordered_json::parse(status_json(f.inputs));
  EXPECT_EQ(doc["lan"], nlohmann::ordered_json::parse(
                            "{\"enabled\":false,\"address\":null,\"listening\":false,\"error\":null}"));
}

// The members of the "mesh" object after the epoch, as `mesh_object` writes them.
std::string mesh_members(const geo::Projection& projection, const host::TerrainCostStats& terrain, platform::Nanos budget, platform::Instant now,
                         const std::optional<work::TerrainFacts>& facts) {
  // Writes the members without braces and without the epoch, so tests can compare them against
  // `mesh_object` output or against a literal.
  std::string out;
  base::JsonWriter w(out);
  w.key("projection");
  routes::projection_value(w, projection);
  routes::slice_member(w, terrain, budget, now);
  routes::terrain_members(w, facts);
  return out;
}

TEST(StatusDocument, MicrosMembersOfTheMeshObject) {
  host::TerrainCostStats terrain;
  // With no costs recorded, "p99Micros" is null while the mean and the recent maximum read 0.0.
  // Absent terrain facts give null "store" and "work", and a default projection shows kind "none".
  EXPECT_EQ(mesh_members(geo::Projection{}, terrain, host::kDefaultTerrainBudget, instant_ms(5000), std::nullopt),
            "\"projection\":{\"kind\":\"none\"},\"slice\":{\"micros\":300,\"frames\":0,\"meanMicros\":0.0,"
            "\"p99Micros\":null,\"maxRecentMicros\":0.0,\"coldFrames\":0,\"coldPoints\":0,\"samplingFrames\":0,"
            "\"dryFrames\":0},\"store\":null,\"work\":null");
  // Costs of 15 and 120 µs give a mean of 67.5. The expected "p99Micros" is 130, a whole number
  // above the largest cost.
  terrain.add(15us, 21000ms);
  terrain.add(120us, 22000ms);
  terrain.cold_frames = 1;
  terrain.cold_points = 5;
  terrain.sampling_frames = 9;
  terrain.dry_frames = 4;
  std::string slice;
  base::JsonWriter w(slice);
  // With `now` at 31 s, both costs (added at 21 and 22 s) still count as recent, so
  // "maxRecentMicros" is 120.0. The 2000 µs budget appears as "micros":2000.
  routes::slice_member(w, terrain, 2000us, instant_ms(31000));
  EXPECT_EQ(slice,
            "\"slice\":{\"micros\":2000,\"frames\":2,\"meanMicros\":67.5,\"p99Micros\":130,"
            "\"maxRecentMicros\":120.0,\"coldFrames\":1,\"coldPoints\":5,\"samplingFrames\":9,\"dryFrames\":4}");
}

// The keys of an object, in document order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  // An ordered_json keeps keys in the order the parser read them, so this list is the order in
  // which the document wrote them.
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

using Keys = std::vector<std::string>;

TEST(LuaStatus, TheWholeDocumentInOrder) {
  test::LuaTestHost host;
  // `m.frame(10)` shows up as "modelTime":10.000. The one unit makes "aircraft" 1.
  host.run("m.mission_start('<< QuillMarsh Server  P-V-E>>', 'Status test', 'Caucasus', 1.5)\n"
           "m.frame(10); m.unit(4, 1, 1, 1, 1, 0, 0, false, false, 'a', 'b', 'c', 1, 2, 3); m.frame_end()\n"
           "return m.status()");
  ASSERT_EQ(host.results(), 1);
  const std::string text = host.text(1);
  const auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys(doc), (Keys{"api", "exporter", "state", "exportState", "secondsSinceFrame", "modelTime", "server",
                             "mission", "export", "lan", "health", "mesh"}));
  EXPECT_EQ(doc["state"], "mission");
  EXPECT_EQ(doc["server"]["name"], "<< QuillMarsh Server  P-V-E>>");
  EXPECT_EQ(keys(doc["mission"]), (Keys{"name", "theatre", "startTime"}));
  EXPECT_EQ(doc["mission"]["startTime"], 2);  // no decimals: 1.5 rounds to even
  EXPECT_EQ(keys(doc["export"]), (Keys{"frames", "costMicrosMean", "costMicrosMaxRecent"}));
  EXPECT_EQ(keys(doc["lan"]), (Keys{"enabled", "address", "listening", "error"}));
  EXPECT_EQ(keys(doc["health"]),
            (Keys{"pinned", "uptimeSeconds", "generation", "listeningPort", "openConnections", "error", "frames",
                  "hookCostMicrosMean", "hookCostMicrosMaxRecent", "snapshot", "aircraft", "neutrals", "requests",
                  "rejected", "lastPanic"}));
  EXPECT_EQ(doc["health"]["aircraft"], 1);
  // "pinned" is taken from the context's flag, whatever value it was loaded with.
  EXPECT_EQ(doc["health"]["pinned"], host.context().pinned.load()) << "as the loader found it";
  EXPECT_EQ(keys(doc["mesh"]), (Keys{"epoch", "projection", "slice", "store", "work", "streams"}));
  EXPECT_EQ(doc["mesh"]["epoch"], base::epoch_hex());
  // Checked on the raw text: the epoch is 16 lowercase hex digits, followed directly by the next
  // member.
  EXPECT_TRUE(std::regex_search(text, std::regex("\"epoch\":\"[0-9a-f]{16}\",")));
  EXPECT_EQ(keys(doc["mesh"]["slice"]), (Keys{"micros", "frames", "meanMicros", "p99Micros", "maxRecentMicros",
                                              "coldFrames", "coldPoints", "samplingFrames", "dryFrames"}));
  EXPECT_EQ(keys(doc["mesh"]["streams"]), (Keys{"open", "opened", "ends", "recent"}));
  EXPECT_EQ(keys(doc["mesh"]["streams"]["ends"]), (Keys{"complete", "replaced", "theatre", "server", "error",
                                                        "stopped", "closed", "reset", "timeout"}));
  // Decimals as written, not as parsed.
  for (const char* pattern :
       {"\"secondsSinceFrame\":[0-9]+\\.[0-9]{3},", "\"modelTime\":10\\.000,", "\"costMicrosMean\":[0-9]+\\.[0-9]{4},",
        "\"uptimeSeconds\":[0-9]+\\.[0-9],", "\"hookCostMicrosMean\":[0-9]+\\.[0-9]{4},",
        "\"hookCostMicrosMaxRecent\":[0-9]+\\.[0-9]{4},", "\"meanMicros\":[0-9]+\\.[0-9],",
        "\"maxRecentMicros\":[0-9]+\\.[0-9],", "\"startTime\":2\\}"}) {
    // Three decimals for seconds and model time, four for micro costs, and one for uptime and the
    // mesh means.
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
  }
}

// While the snapshot lock is held, `status` returns two values, nil and "busy", and the C++ entry
// point also returns nothing. After the lock is released, one well-formed document comes back.
TEST(LuaStatus, BusyWhileAnotherThreadHoldsTheSnapshotLock) {
  test::LuaTestHost host;
  test::while_held(host::snapshot_lock(host.context().snapshots), [&] {
    host.run("return m.status()");
    EXPECT_EQ(host.results(), 2);
    EXPECT_TRUE(host.is_nil(1));
    EXPECT_EQ(host.text(2), "busy");
    EXPECT_FALSE(lua::status_document_no_wait(host.context()));
  });
  host.run("return m.status()");
  EXPECT_EQ(host.results(), 1);
  EXPECT_TRUE(nlohmann::json::accept(host.text(1)));
}

TEST(StatusParts, MembersOfSubsystemsThatAreNotThereYet) {
  host::TerrainCostStats terrain;
  routes::MeshFacts facts;
  facts.terrain_cost = &terrain;
  facts.budget = host::kDefaultTerrainBudget;
  // A fresh registry's lock is held by nobody, so even a try-only wait yields its facts: no open
  // streams, and every count at zero.
  facts.streams = streams::StreamRegistry().status_facts(platform::LockWait::try_only).value();
  std::string mesh;
  base::JsonWriter w(mesh);
  // With no projection, store or work facts, the object is the epoch followed by the same members
  // `mesh_members` writes, then the streams.
  mesh_object(w, facts, instant_ms(1));
  const std::string members = mesh_members(geo::Projection{}, terrain, host::kDefaultTerrainBudget, instant_ms(1), std::nullopt);
  EXPECT_EQ(mesh, "{\"epoch\":\"" + base::epoch_hex() + "\"," + members +
                      ",\"streams\":{\"open\":[],\"opened\":0,\"ends\":{\"complete\":0,\"replaced\":0,"
                      "\"theatre\":0,\"server\":0,\"error\":0,\"stopped\":0,\"closed\":0,\"reset\":0,"
                      "\"timeout\":0},\"recent\":[]}}");
}

}  // namespace
}  // namespace qm
