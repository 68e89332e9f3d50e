// The head that opens every document, read at controlled moments; the aircraft and neutrals
// documents: every key and decimal for an idle module, another server, a loading and a running
// mission; the array caches build once per snapshot and give the same bytes as a fresh build.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "host/snapshot.hpp"
#include "base/json.hpp"
#include "host/stats.hpp"
#include "routes/document_head.hpp"
#include "routes/testing.hpp"
#include "routes/unit_documents.hpp"
#include "test_clock.hpp"

namespace qm {
namespace {

// The stamp and the instant `millis` milliseconds after the clock origin.
std::uint64_t at_ms(int millis) { return test::stamp_after_origin(std::chrono::milliseconds(millis)); }
platform::Instant instant_ms(int millis) { return test::after_origin(std::chrono::milliseconds(millis)); }

// The head every document starts with for a module outside any mission: state "menu" and three
// nulls. It is left without a closing brace because each route appends its own members, and
// read_head closes it with "}" before parsing.
constexpr std::string_view kIdleHead =
    "{\"api\":1,\"exporter\":\"1.1.0\",\"state\":\"menu\",\"exportState\":null,\"secondsSinceFrame\":null,"
    "\"modelTime\":null";

// The fixed fields test decimals and escaping. t 12.3456 is expected as 12.346 and lat
// 41.123456789 as 41.123457. lon -43.5 is expected as -43.500000 and alt 1523.25 as 1523.2. The
// group's quotes are expected as \".
host::UnitRecord unit(std::uint64_t id, std::array<std::uint32_t, 4> levels, std::uint8_t coalition, const char* name) {
  host::UnitRecord u;
  u.id = id;
  u.t = 12.3456;
  u.levels = levels;
  u.coalition = coalition;
  u.type = base::make_text("F-16C_50");
  u.name = base::make_text(name);
  u.group = base::make_text("Viper \"1\"");
  u.lat = 41.123456789;
  u.lon = -43.5;
  u.alt = 1523.25;
  return u;
}

// `sequence` is the key the list caches store their arrays under. The three aircraft cover
// coalitions 2, 1 and 0, which the expected text writes as blue, red and neutral. Their levels
// {1,1,...}, {1,2,...} and {1,3,...} are expected as kind plane, helicopter and other.
host::Snapshot mission(bool own, std::uint64_t sequence) {
  host::Snapshot snap;
  host::MissionInfo info;
  // Only `own` changes the state; the server name's text plays no part in the expected documents.
  info.server_name = base::make_text(own ? "<< QuillMarsh Server  P-V-E>>" : "Elsewhere");
  info.mission_name = base::make_text("Training");
  info.theatre = base::make_text("Caucasus");
  info.on_own_server = own;
  snap.mission = info;
  snap.sequence = sequence;
  // The helicopter's id, written as "self":102 in a running mission.
  snap.self_id = 102;
  // Non-ASCII letters are expected in the output as they are, unescaped.
  host::UnitRecord plane = unit(101, {1, 1, 6, 3}, 2, "Пилот é 中");
  plane.human = true;
  // ground 12.04 is expected as 12.0. heading 359.96 rounds up to 360.0 at one decimal rather than
  // wrapping to 0.
  plane.ground = 12.04;
  plane.heading = 359.96;
  host::UnitRecord helicopter = unit(102, {1, 2, 5, 0}, 1, "tab\there\x01\x7f");
  // A NaN latitude is written as null, not as a number.
  helicopter.lat = std::numeric_limits<double>::quiet_NaN();
  // An empty name is still written, as "".
  host::UnitRecord other = unit(103, {1, 3, 0, 0}, 0, "");
  snap.aircraft = {plane, helicopter, other};
  // Neutral entries carry no name key, so this name never reaches the output. The levels are
  // written as an array instead.
  host::UnitRecord ship = unit(7, {3, 12, 2, 4}, 0, "ignored");
  ship.invisible = true;
  // -0.04 at one decimal is expected as "-0.0", keeping its sign.
  ship.alt = -0.04;
  snap.neutrals = {ship};
  return snap;
}

// Stats of a mission that is running. The last frame at 99 s, read at 99.5 s, gives
// secondsSinceFrame 0.500. host_time 3600.0625 is expected as modelTime 3600.062.
struct RunningStats {
  host::ModuleStats stats;
  RunningStats() {
    stats.mission_frames = 500;
    stats.last_mission_frame = at_ms(99000);
    stats.host_time = 3600.0625;
    stats.mission_frames_at_change = 10;
    stats.last_mission_change = at_ms(1000);
  }
};

// The head written into `out` by a writer of its own.
std::string_view write_head(std::string& out, const host::ModuleStats& stats, const host::Snapshot& snap, platform::Instant now) {
  base::JsonWriter w(out);
  return routes::mission_json(w, stats, snap, now);
}

// mission_json returns the state it chose, which is passed out through `state`. The head is left
// open, so "}" is appended before parsing. ordered_json keeps the keys in the written order.
nlohmann::ordered_json read_head(const host::ModuleStats& stats, const host::Snapshot& snap, platform::Instant now, std::string_view* state) {
  std::string out;
  *state = write_head(out, stats, snap, now);
  out.append("}");
  return nlohmann::ordered_json::parse(out);
}

TEST(DocumentHead, StatesAndTimes) {
  host::ModuleStats stats;
  std::string out;
  // Default stats and an empty snapshot must give the idle head byte for byte.
  write_head(out, stats, host::Snapshot{}, instant_ms(5000));
  EXPECT_EQ(out, kIdleHead);

  // A frame at 3.25 s read at 5 s gives 1.75 s since it. Outside a mission, modelTime stays null
  // even though the seconds are shown.
  stats.last_mission_frame = at_ms(3250);
  stats.host_time = 812.3456;
  std::string_view state;
  auto doc = read_head(stats, host::Snapshot{}, instant_ms(5000), &state);
  EXPECT_EQ(state, "menu");
  EXPECT_EQ(doc["secondsSinceFrame"], 1.75);
  EXPECT_TRUE(doc["modelTime"].is_null());

  // On another server all three timing members are null, whatever the stats hold.
  doc = read_head(stats, mission(false, 1), instant_ms(5000), &state);
  EXPECT_EQ(state, "other-server");
  EXPECT_TRUE(doc["secondsSinceFrame"].is_null());
  EXPECT_TRUE(doc["modelTime"].is_null());
  EXPECT_TRUE(doc["exportState"].is_null());

  stats.last_mission_change = at_ms(1000);  // the mission started at 1 s, no hook frame counted yet
  doc = read_head(stats, mission(true, 1), instant_ms(5000), &state);
  EXPECT_EQ(state, "mission");
  EXPECT_EQ(doc["exportState"], "starting");
  out.clear();
  write_head(out, stats, mission(true, 1), instant_ms(5000));
  // The raw text is searched because parsing would lose the decimal count. 1.75 is written 1.750,
  // and 812.3456 is written 812.346.
  EXPECT_NE(out.find("\"secondsSinceFrame\":1.750,\"modelTime\":812.346"), std::string::npos) << out;

  // The frame at 3.25 s is later than this 3 s reading, so the seconds are clamped to 0.000 rather
  // than going negative.
  doc = read_head(stats, mission(true, 1), instant_ms(3000), &state);  // a frame stamped after this reading began
  EXPECT_EQ(state, "mission");
  out.clear();
  write_head(out, stats, mission(true, 1), instant_ms(3000));
  EXPECT_NE(out.find("\"secondsSinceFrame\":0.000,"), std::string::npos) << out;

  // 8 s minus 3.25 s is 4.75 s without a frame. That stall turns the state from "mission" to
  // "loading".
  doc = read_head(stats, mission(true, 1), instant_ms(8000), &state);  // the hook stalls
  EXPECT_EQ(state, "loading");
  EXPECT_EQ(doc["secondsSinceFrame"], 4.75);
  EXPECT_EQ(doc["modelTime"], 812.346);
}

TEST(UnitDocuments, IdleModule) {
  host::ModuleStats stats;
  routes::ListCache aircraft, neutrals;
  const host::SnapshotRef idle = host::idle_snapshot();
  // The shared idle snapshot gives the idle head followed by "self":null and an empty array.
  EXPECT_EQ(text(aircraft_route(stats, *idle, instant_ms(5000), aircraft)),
            std::string(kIdleHead) + ",\"self\":null,\"aircraft\":[]}");
  EXPECT_EQ(text(neutrals_route(stats, *idle, instant_ms(5000), neutrals)), std::string(kIdleHead) + ",\"neutrals\":[]}");
}

TEST(UnitDocuments, AnotherServerShowsNoUnits) {
  RunningStats f;
  routes::ListCache aircraft, neutrals;
  const host::Snapshot snap = mission(false, 4);
  const std::string head =
      "{\"api\":1,\"exporter\":\"1.1.0\",\"state\":\"other-server\",\"exportState\":null,"
      "\"secondsSinceFrame\":null,\"modelTime\":null";
  EXPECT_EQ(text(aircraft_route(f.stats, snap, instant_ms(99500), aircraft)), head + ",\"self\":null,\"aircraft\":[]}");
  EXPECT_EQ(text(neutrals_route(f.stats, snap, instant_ms(99500), neutrals)), head + ",\"neutrals\":[]}");
  // No array is stored under sequence 4, because nothing was built for a list that is not shown.
  EXPECT_EQ(aircraft.lookup(4), nullptr) << "no array is built for a list that is not shown";
}

TEST(UnitDocuments, OutsideAMissionLeftOverUnitsAreNotShown) {
  host::ModuleStats stats;
  routes::ListCache aircraft, neutrals;
  host::Snapshot snap = mission(true, 9);
  ASSERT_FALSE(snap.aircraft.empty());
  ASSERT_FALSE(snap.neutrals.empty());
  // The units are left in place, but without mission info both routes must fall back to the idle
  // head.
  snap.mission.reset();
  EXPECT_EQ(text(aircraft_route(stats, snap, instant_ms(5000), aircraft)), std::string(kIdleHead) + ",\"self\":null,\"aircraft\":[]}");
  EXPECT_EQ(text(neutrals_route(stats, snap, instant_ms(5000), neutrals)), std::string(kIdleHead) + ",\"neutrals\":[]}");
}

TEST(UnitDocuments, RunningMissionWritesEveryKeyWithItsDecimals) {
  RunningStats f;
  routes::ListCache aircraft, neutrals;
  const host::Snapshot snap = mission(true, 5);
  const std::string head =
      "{\"api\":1,\"exporter\":\"1.1.0\",\"state\":\"mission\",\"exportState\":\"starting\","
      "\"secondsSinceFrame\":0.500,\"modelTime\":3600.062";
  // In the expected text, t carries three decimals, lat and lon six, and alt, ground and heading
  // one. The helicopter and the unnamed third aircraft have no ground or heading set, and those
  // appear as null.
  EXPECT_EQ(text(aircraft_route(f.stats, snap, instant_ms(99500), aircraft)),
            head +
                ",\"self\":102,\"aircraft\":["
                "{\"id\":101,\"t\":12.346,\"coalition\":\"blue\",\"human\":true,\"kind\":\"plane\","
                "\"type\":\"F-16C_50\",\"name\":\"Пилот é 中\",\"group\":\"Viper \\\"1\\\"\","
                "\"lat\":41.123457,\"lon\":-43.500000,\"alt\":1523.2,\"ground\":12.0,\"heading\":360.0},"
                "{\"id\":102,\"t\":12.346,\"coalition\":\"red\",\"human\":false,\"kind\":\"helicopter\","
                "\"type\":\"F-16C_50\",\"name\":\"tab\\there\\u0001\\u007f\",\"group\":\"Viper \\\"1\\\"\","
                "\"lat\":null,\"lon\":-43.500000,\"alt\":1523.2,\"ground\":null,\"heading\":null},"
                "{\"id\":103,\"t\":12.346,\"coalition\":\"neutral\",\"human\":false,\"kind\":\"other\","
                "\"type\":\"F-16C_50\",\"name\":\"\",\"group\":\"Viper \\\"1\\\"\","
                "\"lat\":41.123457,\"lon\":-43.500000,\"alt\":1523.2,\"ground\":null,\"heading\":null}]}");
  // A neutral entry omits coalition, human, kind, name, ground and heading. It adds levels and
  // invisible.
  EXPECT_EQ(text(neutrals_route(f.stats, snap, instant_ms(99500), neutrals)),
            head +
                ",\"neutrals\":[{\"id\":7,\"t\":12.346,\"type\":\"F-16C_50\",\"group\":\"Viper \\\"1\\\"\","
                "\"levels\":[3,12,2,4],\"invisible\":true,\"lat\":41.123457,\"lon\":-43.500000,\"alt\":-0.0}]}");
}

// With no hook frame counted, secondsSinceFrame is null, but on the own server modelTime is
// written as 0.000. The state is "loading".
TEST(UnitDocuments, LoadingMissionAndAbsentSelf) {
  host::ModuleStats stats;  // no mission-hook frame counted yet
  routes::ListCache aircraft;
  host::Snapshot snap = mission(true, 6);
  snap.self_id.reset();
  snap.aircraft.clear();
  EXPECT_EQ(text(aircraft_route(stats, snap, instant_ms(3000), aircraft)),
            "{\"api\":1,\"exporter\":\"1.1.0\",\"state\":\"loading\",\"exportState\":\"starting\","
            "\"secondsSinceFrame\":null,\"modelTime\":0.000,\"self\":null,\"aircraft\":[]}");
  // Even an empty list is stored under its sequence, here as the two bytes "[]".
  EXPECT_EQ(*aircraft.lookup(6), "[]") << "an empty list in a mission is an array of two characters";
}

TEST(UnitDocuments, DocumentsParseWithTheirKeysInOrder) {
  RunningStats f;
  routes::ListCache aircraft, neutrals;
  const host::Snapshot snap = mission(true, 5);
  // Order is checked on the parsed document so that both the top-level keys and each entry's keys
  // are compared as written.
  const auto doc = nlohmann::ordered_json::parse(text(aircraft_route(f.stats, snap, instant_ms(99500), aircraft)));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api", "exporter", "state", "exportState", "secondsSinceFrame",
                                            "modelTime", "self", "aircraft"}));
  ASSERT_EQ(doc["aircraft"].size(), 3u);
  keys.clear();
  for (const auto& item : doc["aircraft"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "t", "coalition", "human", "kind", "type", "name", "group", "lat",
                                            "lon", "alt", "ground", "heading"}));
  EXPECT_EQ(doc["aircraft"][0]["name"], "Пилот é 中");
  EXPECT_EQ(doc["aircraft"][1]["name"], "tab\there\x01\x7f");
  EXPECT_EQ(doc["aircraft"][0]["id"], 101);

  const auto neutral = nlohmann::ordered_json::parse(text(neutrals_route(f.stats, snap, instant_ms(99500), neutrals)));
  keys.clear();
  for (const auto& item : neutral["neutrals"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "t", "type", "group", "levels", "invisible", "lat", "lon", "alt"}));
}

// 9007199254740991 is 2^53 - 1, the largest integer a double holds exactly. The id must be written
// as that exact integer, both in "self" and in the entry.
TEST(UnitDocuments, UnitIdsUpToTwoToThe53rdAreWrittenExactly) {
  RunningStats f;
  routes::ListCache cache;
  host::Snapshot snap = mission(true, 8);
  snap.aircraft.resize(1);
  snap.aircraft[0].id = 9007199254740991ull;
  snap.self_id = 9007199254740991ull;
  const std::string doc = text(aircraft_route(f.stats, snap, instant_ms(99500), cache));
  EXPECT_NE(doc.find("\"self\":9007199254740991,"), std::string::npos);
  EXPECT_NE(doc.find("[{\"id\":9007199254740991,"), std::string::npos);
}

TEST(UnitDocuments, CacheHitIsByteIdenticalToAFreshBuild) {
  RunningStats f;
  routes::ListCache cache;
  const host::Snapshot snap = mission(true, 11);
  const std::string first = text(aircraft_route(f.stats, snap, instant_ms(99500), cache));
  // The first request stored its array under sequence 11, and lookup returns that stored pointer.
  const routes::SharedArray stored = cache.lookup(11);
  ASSERT_NE(stored, nullptr);
  const routes::UnitDocument hit = aircraft_route(f.stats, snap, instant_ms(99500), cache);
  EXPECT_EQ(text(hit), first);
  // The hit returns the very pointer stored, so no second build took place.
  EXPECT_EQ(hit.array, stored) << "the second request shares the stored array";
  EXPECT_EQ(cache.lookup(11), stored);

  routes::ListCache fresh;
  // A cache of its own, with nothing stored yet, must build the same bytes as the first request.
  EXPECT_EQ(text(aircraft_route(f.stats, snap, instant_ms(99500), fresh)), first);

  // The next snapshot is built anew, replacing the stored array.
  host::Snapshot next = snap;
  // A new sequence misses the cache, and its build replaces the array of sequence 11, as the
  // lookup below shows.
  next.sequence = 12;
  next.aircraft.pop_back();
  const std::string third = text(aircraft_route(f.stats, next, instant_ms(99500), cache));
  EXPECT_EQ(cache.lookup(11), nullptr);
  EXPECT_NE(third, first);
  EXPECT_EQ(nlohmann::json::parse(third)["aircraft"].size(), 2u);
}

// Global and atomic because all eight threads count into it; the test resets it before use.
std::atomic<int> entries_written{0};
void counting_writer(base::JsonWriter& w, const host::UnitRecord& unit) {
  entries_written.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen the window for a second build
  routes::aircraft_entry_json(w, unit);
}

// Eight threads ask for sequence 21 at once. One build writes the three aircraft once each, so the
// count is 3, and every thread gets the same shared array.
TEST(UnitDocuments, ConcurrentRequestsForOneSnapshotBuildItsArrayOnce) {
  const host::Snapshot snap = mission(true, 21);
  routes::ListCache cache;
  entries_written = 0;
  std::vector<routes::SharedArray> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = cached_list_body(cache, 21, snap.aircraft, counting_writer); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(entries_written.load(), 3);
  for (const routes::SharedArray& array : seen) EXPECT_EQ(array, seen[0]);
}

}  // namespace
}  // namespace qm
