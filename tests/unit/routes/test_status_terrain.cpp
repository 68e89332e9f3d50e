// The terrain members of the status document: keys in order, decimals, clamps and nulls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/status_mesh.hpp"

namespace qm::work {
namespace {

using ordered = nlohmann::ordered_json;

// "store":{...},"work":{...} as the status document writes them; "store":null,"work":null without
// facts.
std::string terrain_status_text(const std::optional<TerrainFacts>& facts) {
  // The terrain members as the status document writes them, left without braces.
  std::string out;
  base::JsonWriter w(out);
  routes::terrain_members(w, facts);
  return out;
}
std::string terrain_status_text(const StoreFacts& store, const WorkFacts& work) {
  return terrain_status_text(TerrainFacts{store, work});
}

// The members are a fragment, so braces are added to parse them.
ordered parse_fragment(const std::string& fragment) { return ordered::parse("{" + fragment + "}"); }

// ordered_json iterates in insertion order, so these keys are the written order.
std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(TerrainStatusText, KeysComeInTheirOrder) {
  WorkFacts work;
  // TurnRecord's four values appear as cells, points, rounds and seconds. lastBuilt writes only
  // cells and seconds.
  work.last_sampled = TurnRecord{12, 340, 5, 1500ms};
  work.last_built = TurnRecord{12, 99, 98, 250ms};
  const ordered doc = parse_fragment(terrain_status_text(StoreFacts{}, work));
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"store", "work"}));
  EXPECT_EQ(keys_of(doc["store"]),
            (std::vector<std::string>{"theatre", "pieces", "samples", "bytes", "evictableBytes", "pinnedBytes",
                                      "reservedBytes", "ownerSquares", "piecesEvicted", "samplesEvicted",
                                      "squaresForgotten", "pinsOver"}));
  EXPECT_EQ(keys_of(doc["work"]),
            (std::vector<std::string>{"sampling", "sampled", "building", "started", "built", "cancelled", "conflicts",
                                      "failed", "returned", "heldBack", "owedBytes", "buildsStopped", "pointsAsked",
                                      "zeroedPoints", "runAheadFullSeconds", "sampler", "lastSampled", "lastBuilt",
                                      "error"}));
  EXPECT_EQ(keys_of(doc["work"]["sampler"]),
            (std::vector<std::string>{"looks", "lookSeconds", "startSeconds", "advances", "advanceSeconds",
                                      "answersSeconds"}));
  EXPECT_EQ(keys_of(doc["work"]["lastSampled"]), (std::vector<std::string>{"cells", "points", "rounds", "seconds"}));
  EXPECT_EQ(keys_of(doc["work"]["lastBuilt"]), (std::vector<std::string>{"cells", "seconds"}));
}

TEST(TerrainStatusText, FreshStateReadsAllZeroAndNull) {
  const std::string text = terrain_status_text(StoreFacts{}, WorkFacts{});
  // Fresh facts show theatre null and pinsOver false. runAheadFullSeconds carries one decimal and
  // the sampler times three, even at zero. lastSampled, lastBuilt and error are null.
  EXPECT_EQ(text,
            "\"store\":{\"theatre\":null,\"pieces\":0,\"samples\":0,\"bytes\":0,\"evictableBytes\":0,"
            "\"pinnedBytes\":0,\"reservedBytes\":0,\"ownerSquares\":0,\"piecesEvicted\":0,\"samplesEvicted\":0,"
            "\"squaresForgotten\":0,\"pinsOver\":false},"
            "\"work\":{\"sampling\":0,\"sampled\":0,\"building\":false,\"started\":0,\"built\":0,\"cancelled\":0,"
            "\"conflicts\":0,\"failed\":0,\"returned\":0,\"heldBack\":0,\"owedBytes\":0,\"buildsStopped\":0,"
            "\"pointsAsked\":0,\"zeroedPoints\":0,\"runAheadFullSeconds\":0.0,"
            "\"sampler\":{\"looks\":0,\"lookSeconds\":0.000,\"startSeconds\":0.000,\"advances\":0,"
            "\"advanceSeconds\":0.000,\"answersSeconds\":0.000},\"lastSampled\":null,\"lastBuilt\":null,"
            "\"error\":null}");
  // Without any facts, both members collapse to null.
  EXPECT_EQ(terrain_status_text(std::nullopt), "\"store\":null,\"work\":null");
}

TEST(TerrainStatusText, TimesAndRecordsKeepTheirDecimals) {
  WorkFacts work;
  // 1260 ms is expected as 1.3 at one decimal.
  work.run_ahead_full = 1260ms;
  work.sampler.look = 2ms;
  // 1234567891 ns is expected as 1.235 at three decimals, as 2 ms is expected as 0.002.
  work.sampler.advance = 1234567891ns;
  // 12500 us is expected as seconds 0.013.
  work.last_sampled = TurnRecord{4, 25, 3, 12500us};
  work.last_built = TurnRecord{7, 0, 0, 2s};
  // The seven counters land in order on started, built, cancelled, conflicts, failed, returned and
  // heldBack.
  work.counters = {1, 2, 3, 4, 5, 6, 7};
  work.building = true;
  // Quotes inside the error text must come out escaped.
  work.error = "the sampler thread ended \"now\"";
  const std::string text = terrain_status_text(StoreFacts{}, work);
  EXPECT_NE(text.find("\"runAheadFullSeconds\":1.3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lookSeconds\":0.002,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"advanceSeconds\":1.235,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastSampled\":{\"cells\":4,\"points\":25,\"rounds\":3,\"seconds\":0.013}"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"lastBuilt\":{\"cells\":7,\"seconds\":2.000}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"building\":true,\"started\":1,\"built\":2,\"cancelled\":3,\"conflicts\":4,\"failed\":5,"
                      "\"returned\":6,\"heldBack\":7,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"error\":\"the sampler thread ended \\\"now\\\"\"}"), std::string::npos) << text;
}

TEST(TerrainStatusText, PinnedBytesAreCappedByTheEstimate) {
  struct Case {
    std::uint64_t bytes, pinned;
    std::uint64_t want_pinned, want_evictable;
    bool over;
  };
  // pinnedBytes is capped at bytes, and evictableBytes is bytes minus that capped pin. For
  // example, 1000 bytes with 5000 pinned shows 1000 pinned and 0 evictable. pinsOver is true in
  // just the rows whose pinned count exceeds kReservationCap.
  const std::vector<Case> cases = {
      {1000, 400, 400, 600, false},
      {1000, 5000, 1000, 0, false},
      {200000000, kReservationCap, kReservationCap, 200000000 - kReservationCap, false},
      {200000000, kReservationCap + 1, kReservationCap + 1, 200000000 - kReservationCap - 1, true},
      {kReservationCap + 4, 900000000, kReservationCap + 4, 0, true},
  };
  for (const Case& c : cases) {
    StoreFacts store;
    store.bytes = c.bytes;
    store.pinned = c.pinned;
    // Each case sets a theatre so that the store is shown with its name rather than null.
    store.theatre = "Caucasus";
    const ordered doc = parse_fragment(terrain_status_text(store, WorkFacts{}));
    EXPECT_EQ(doc["store"]["pinnedBytes"], c.want_pinned);
    EXPECT_EQ(doc["store"]["evictableBytes"], c.want_evictable);
    EXPECT_EQ(doc["store"]["pinsOver"], c.over);
    EXPECT_EQ(doc["store"]["theatre"], "Caucasus");
  }
}

}  // namespace
}  // namespace qm::work
