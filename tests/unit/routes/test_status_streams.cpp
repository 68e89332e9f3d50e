// The "streams" member of the status document, written from the stream registry'kS facts: every key
// in order with its decimals, instants before their start, and page tags quoted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/status_mesh.hpp"
#include "streams/registry.hpp"
#include "test_clock.hpp"

namespace qm {
namespace {

// One second, the unit the test instants are built from.
constexpr platform::Nanos kS = 1s;

using test::at;

// The member of the registry'kS facts at the instant `now`.
std::string streams_text(streams::StreamRegistry& registry, platform::Instant now) {
  std::string out;
  base::JsonWriter w(out);
  // Waiting for the registry lock always yields facts, so value() is taken directly.
  routes::streams_member(w, registry.status_facts(platform::LockWait::wait).value(), now);
  return out;
}

// The member alone is not a document, so it is wrapped in braces before parsing, and only
// "streams" is returned.
nlohmann::json streams_document(streams::StreamRegistry& registry, platform::Instant now) {
  std::string text = "{";
  text += streams_text(registry, now);
  text += "}";
  return nlohmann::json::parse(text)["streams"];
}

TEST(StatusStreams, OpenAndEndedStreamsWithTheirDecimals) {
  streams::StreamRegistry r;
  const std::uint64_t a = r.stream_open("abcdefg", true, 4, streams::new_stream_control(), at(10 * kS));
  const std::uint64_t b = r.stream_open("xy", false, std::nullopt, streams::new_stream_control(), at(12 * kS));
  r.stream_update(a, 3, 1234, "meshing", 2, 5);
  r.stream_update(b, 1, 50, "paused: menu", 0, 0);
  r.stream_ended(b, streams::EndReason::replaced, at(13 * kS + 260ms));
  // The seven-character tag is expected as its first four characters. Stream a is open for 14.44 -
  // 10 = 4.44 s, written 4.4. Stream b ran 13.26 - 12 = 1.26 s, written 1.3, and ended 1.18 s ago,
  // written 1.2. "opened" counts both streams.
  EXPECT_EQ(streams_text(r, at(14 * kS + 440ms)),
            "\"streams\":{\"open\":[{\"page\":\"abcd\",\"lan\":true,"
            "\"seconds\":4.4,\"beats\":3,\"bytes\":1234,\"state\":\"meshing\",\"squares\":{\"done\":2,"
            "\"total\":5}}],\"opened\":2,\"ends\":{\"complete\":0,\"replaced\":1,\"theatre\":0,\"server\":0,"
            "\"error\":0,\"stopped\":0,\"closed\":0,\"reset\":0,\"timeout\":0},\"recent\":[{\"page\":\"xy\","
            "\"lan\":false,\"reason\":\"replaced\",\"seconds\":1.3,\"endedSecondsAgo\":1.2,\"beats\":1,"
            "\"bytes\":50}]}");
}

// Reading at 10 s, before either stream opened at 20 s, and with an end stamped at 19 s, before
// its own start, every duration is clamped to 0.0.
TEST(StatusStreams, InstantsBeforeTheirStartShowZero) {
  streams::StreamRegistry r;
  const std::uint64_t a = r.stream_open("page", false, std::nullopt, streams::new_stream_control(), at(20 * kS));
  r.stream_open("late", false, std::nullopt, streams::new_stream_control(), at(20 * kS));
  r.stream_ended(a, streams::EndReason::complete, at(19 * kS));
  const nlohmann::json streams = streams_document(r, at(10 * kS));
  EXPECT_EQ(streams["open"][0]["seconds"].dump(), "0.0");
  EXPECT_EQ(streams["recent"][0]["seconds"].dump(), "0.0");
  EXPECT_EQ(streams["recent"][0]["endedSecondsAgo"].dump(), "0.0");
}

TEST(StatusStreams, OpenStreamsInTheOrderOfTheirIdsAndTagsQuoted) {
  streams::StreamRegistry r;
  for (int i = 0; i < 4; ++i) r.stream_open(std::string("p").append(std::to_string(i)), false, std::nullopt, streams::new_stream_control(), at(kS));
  // Id 2 is the second stream opened, "p1". The open list still comes out in id order.
  r.stream_ended(2, streams::EndReason::closed, at(2 * kS));  // the last record takes its place in the registry
  // A quote and a backslash in a tag must be escaped in the text and come back intact after
  // parsing.
  r.stream_open("a\"b\\", false, std::nullopt, streams::new_stream_control(), at(kS));
  const nlohmann::json streams = streams_document(r, at(3 * kS));
  std::vector<std::string> pages;
  for (const auto& open : streams["open"]) pages.push_back(open["page"]);
  EXPECT_EQ(pages, (std::vector<std::string>{"p0", "p2", "p3", "a\"b\\"}));
}

}  // namespace
}  // namespace qm
