// The stream registry: registration and replacement lookup, progress, ends counted once, the
// recent list and the facts it gives the status document.
#include <gtest/gtest.h>

#include "streams/registry.hpp"
#include "streams/testing.hpp"
#include "test_clock.hpp"

namespace qm {
namespace {

// One second as platform nanos; every time handed to the registry below is a multiple of it, so
// the expected times in the facts can be written the same way.
constexpr platform::Nanos kS = 1s;

using test::at;

// The pages of the open streams and of the recent ended ones, as the status facts list them.
std::vector<std::string> open_tags(const streams::RegistryFacts& facts) {
  std::vector<std::string> tags;
  // The facts list open streams by id, not by where their records sit; the gap test below relies
  // on this when records have been moved.
  for (const streams::OpenStreamFacts& open : facts.open) tags.push_back(open.page_tag);
  return tags;
}
std::vector<std::string> recent_tags(const streams::RegistryFacts& facts) {
  std::vector<std::string> tags;
  for (const streams::EndedStream& ended : facts.recent) tags.push_back(ended.page_tag);
  return tags;
}

TEST(StreamRegistry, NewestOpenStreamSkipsReplacedAndOtherPages) {
  streams::StreamRegistry r;
  const streams::StreamControlRef a = streams::new_stream_control();
  const streams::StreamControlRef b = streams::new_stream_control();
  const streams::StreamControlRef c = streams::new_stream_control();
  // Ids count up from 1 in opening order, across pages and whether or not a stream has a job.
  EXPECT_EQ(r.stream_open("page-1", false, 7, a, at(10 * kS)), 1u);
  EXPECT_EQ(r.stream_open("page-1", true, std::nullopt, b, at(11 * kS)), 2u);
  EXPECT_EQ(r.stream_open("page-10", false, 9, c, at(12 * kS)), 3u);
  // The lookup takes the whole page name as given: neither a prefix of a page nor the name in
  // other case finds a stream.
  EXPECT_FALSE(r.newest_open_stream("page-"));
  EXPECT_FALSE(r.newest_open_stream("PAGE-1"));

  auto found = r.newest_open_stream("page-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->control, b);
  EXPECT_FALSE(found->job_id);
  // Once b is marked replaced, the lookup passes over it to the older stream a of the same page
  // and gives a's job 7.
  b->mark_replaced();
  found = r.newest_open_stream("page-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->control, a);
  EXPECT_EQ(found->job_id, std::optional<std::uint64_t>(7));
  a->mark_replaced();
  // With every stream of page-1 replaced nothing is found, while page-10, which only starts like
  // page-1, still has c.
  EXPECT_FALSE(r.newest_open_stream("page-1"));
  EXPECT_EQ(r.newest_open_stream("page-10")->control, c);
}

TEST(StreamRegistry, ReplacingTheNewestStreamMarksItAndGivesItsJob) {
  streams::StreamRegistry r;
  const streams::StreamControlRef a = streams::new_stream_control();
  EXPECT_FALSE(r.replace_newest_stream("page-1")) << "no stream of the page";
  r.stream_open("page-1", false, 7, a, at(kS));
  r.stream_open("page-1", false, 8, nullptr, at(2 * kS));  // nothing to mark: it stays the newest
  // The stream with job 8 is the newest of page-1, so its job comes back; having no control, it
  // marks nothing, and the older a stays unmarked.
  EXPECT_EQ(r.replace_newest_stream("page-1"), std::optional<std::uint64_t>(8));
  EXPECT_FALSE(a->is_replaced());
  r.stream_open("page-2", false, std::nullopt, a, at(3 * kS));
  // Marking and giving a job are separate: a is marked here although the result is empty, so an
  // empty result does not mean nothing was marked.
  EXPECT_FALSE(r.replace_newest_stream("page-2")) << "a job-less stream gives no job";
  EXPECT_TRUE(a->is_replaced());
}

TEST(StreamRegistry, EndingTwiceCountsOnceAndIdsAreNeverReused) {
  streams::StreamRegistry r;
  const std::uint64_t first = r.stream_open("p", false, std::nullopt, streams::new_stream_control(), at(kS));
  r.stream_ended(first, streams::EndReason::complete, at(2 * kS));
  r.stream_ended(first, streams::EndReason::error, at(3 * kS));  // the job ticket'kS release after a regular end
  r.stream_ended(99, streams::EndReason::error, at(3 * kS));     // never registered
  // Only the first end of an id is counted; the later error end and the end of an unknown id leave
  // every count as it was.
  EXPECT_EQ(streams::StreamsTestAccess::end_count(r, streams::EndReason::complete), 1u);
  EXPECT_EQ(streams::StreamsTestAccess::end_count(r, streams::EndReason::error), 0u);
  const std::uint64_t second = r.stream_open("p", false, std::nullopt, streams::new_stream_control(), at(kS));
  // The first stream has ended, yet the next one gets 2, not 1.
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(streams::StreamsTestAccess::opened_count(r), 2u);
  r.stream_ended(second, static_cast<streams::EndReason>(99), at(2 * kS));  // names no reason: moves the record, counts nothing
  EXPECT_TRUE(streams::StreamsTestAccess::open_streams(r).empty());
  // After all of it, the only end counted under any reason is the single complete one.
  for (const streams::EndReason reason : streams::kEndReasons) EXPECT_EQ(streams::StreamsTestAccess::end_count(r, reason), reason == streams::EndReason::complete ? 1u : 0u);
}

TEST(StreamRegistry, EndingMovesTheLastRecordIntoTheGap) {
  streams::StreamRegistry r;
  for (int i = 0; i < 4; ++i) r.stream_open(std::string("p").append(std::to_string(i)), false, std::nullopt, streams::new_stream_control(), at(kS));
  // Ids 1 to 4 were opened; ending 2 leaves a gap that the last record, 4, fills, so the stored
  // order becomes 1, 4, 3.
  r.stream_ended(2, streams::EndReason::closed, at(2 * kS));
  std::vector<std::uint64_t> ids;
  for (const streams::StreamRecord& rec : streams::StreamsTestAccess::open_streams(r)) ids.push_back(rec.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 4, 3}));
  // The status lists them by id all the same.
  EXPECT_EQ(open_tags(r.status_facts(platform::LockWait::wait).value()), (std::vector<std::string>{"p0", "p2", "p3"}));
}

TEST(StreamRegistry, StatusFactsOfOpenAndEndedStreams) {
  streams::StreamRegistry r;
  const std::uint64_t a = r.stream_open("abcdefg", true, 4, streams::new_stream_control(), at(10 * kS));
  const std::uint64_t b = r.stream_open("xy", false, std::nullopt, streams::new_stream_control(), at(12 * kS));
  // The figures after the id are beats, bytes, state, squares done and squares total, as the
  // checks below read them back: 3, 1234, meshing, 2 of 5.
  r.stream_update(a, 3, 1234, "meshing", 2, 5);
  r.stream_update(77, 9, 9, "idle", 9, 9);  // not open: nothing
  r.stream_update(b, 1, 50, "paused: menu", 0, 0);
  r.stream_ended(b, streams::EndReason::replaced, at(13 * kS + 260ms));
  // Nothing else holds the registry here, so even a try_only request yields facts and value() is
  // present.
  const streams::RegistryFacts facts = r.status_facts(platform::LockWait::try_only).value();
  ASSERT_EQ(facts.open.size(), 1u);
  const streams::OpenStreamFacts& open = facts.open[0];
  // The tag keeps the first four characters of the page, so abcdefg shows as abcd.
  EXPECT_EQ(open.page_tag, "abcd");
  EXPECT_TRUE(open.lan);
  EXPECT_EQ(open.opened, at(10 * kS));
  EXPECT_EQ(open.beats, 3u);
  EXPECT_EQ(open.bytes, 1234u);
  EXPECT_STREQ(open.state, "meshing");
  EXPECT_EQ(open.squares_done, 2u);
  EXPECT_EQ(open.squares_total, 5u);
  // Opened counts both streams, the ended one as well.
  EXPECT_EQ(facts.opened, 2u);
  for (std::size_t i = 0; i < streams::kEndReasons.size(); ++i)
    EXPECT_EQ(facts.ends[i], streams::kEndReasons[i] == streams::EndReason::replaced ? 1u : 0u) << streams::end_reason_text(streams::kEndReasons[i]);
  ASSERT_EQ(facts.recent.size(), 1u);
  const streams::EndedStream& ended = facts.recent[0];
  EXPECT_EQ(ended.page_tag, "xy");
  EXPECT_FALSE(ended.lan);
  EXPECT_EQ(ended.reason, streams::EndReason::replaced);
  EXPECT_EQ(ended.opened, at(12 * kS));
  EXPECT_EQ(ended.ended, at(13 * kS + 260ms));
  EXPECT_EQ(ended.beats, 1u);
  EXPECT_EQ(ended.bytes, 50u);
}

TEST(StreamRegistry, RecentKeepsTheEightNewestNewestFirst) {
  streams::StreamRegistry r;
  for (int i = 1; i <= 9; ++i) {
    const std::uint64_t id = r.stream_open(std::string("p").append(std::to_string(i)), false, std::nullopt, streams::new_stream_control(), at(kS));
    r.stream_ended(id, streams::EndReason::closed, at(2 * kS));
  }
  const streams::RegistryFacts facts = r.status_facts(platform::LockWait::wait).value();
  // Nine streams ended but recent holds eight, newest first, so p1 is dropped; the counts still
  // cover all nine.
  EXPECT_EQ(recent_tags(facts), (std::vector<std::string>{"p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"}));
  EXPECT_EQ(facts.ends[static_cast<std::size_t>(streams::EndReason::closed)], 9u);
  EXPECT_EQ(facts.opened, 9u);
}

TEST(StreamRegistry, CutsTheTagByCharacters) {
  EXPECT_EQ(streams::page_tag("abcdefg"), "abcd");
  EXPECT_EQ(streams::page_tag("ab"), "ab");
  EXPECT_EQ(streams::page_tag(""), "");
  // Each two-byte sequence counts as one character, so the four characters kept take six bytes and
  // the last one is cut.
  EXPECT_EQ(streams::page_tag("\xC3\xA9t\xC3\xA9s!"), "\xC3\xA9t\xC3\xA9s");
}

}  // namespace
}  // namespace qm
