// The host's side of the height queues, with a fake clock: batches, the budget rules, cold batches,
// the sampler's share, refusals and the deliveries of frame_end.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "bounded_wait.hpp"
#include "thread_wait.hpp"
#include "host/terrain_exchange.hpp"
#include "host/testing.hpp"

using namespace qm;
using namespace qm;

namespace {

// Theatre names reach `ask_heights` as shared texts. Only "A" matches `Host::theatre`.
base::SharedText text(const char* s) { return std::make_shared<const std::string>(s); }

// Question i has x = i and y = 100 + i, so the order of hand-out can be checked from the x values.
std::vector<host::QuestionItem> items(int n, host::PointKind point_kind = host::PointKind::map_height) {
  std::vector<host::QuestionItem> out;
  for (int i = 0; i < n; ++i) out.push_back({double(i), double(100 + i), point_kind});
  return out;
}

// Holds one host's queues and exchange and everything a take reads. `now` is a fake clock that
// tests move by hand, and `mission` false passes a null theatre.
struct Host {
  host::HeightQueues queues;
  host::TerrainExchange ex;
  std::string theatre = "A";
  bool mission = true;
  platform::Instant now = platform::Instant{} + 1s;
  platform::Nanos budget = host::kDefaultTerrainBudget;
  bool asking = false;

  host::TakeResult take() {
    // The inputs are rebuilt on each call, so changes to the fields take effect at the next take.
    host::TakeInputs in{mission ? &theatre : nullptr, now, budget, asking};
    return exchange_take(ex, in, queues);
  }
  std::uint64_t take_count() { return take().count; }
  host::FrameEndResult end() { return exchange_frame_end(ex, asking); }
};

}  // namespace

TEST(TerrainExchange, BudgetSettingIsRoundedAndClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> arg;
    platform::Nanos budget;
  };
  const platform::Nanos none = host::kDefaultTerrainBudget;
  const Case cases[] = {{49.4, 50us},     {49.5, 50us},     {50.0, 50us},     {123.5, 124us},   {123.4, 123us},
                        {-123.5, 50us},   {2000.0, 2000us}, {2000.4, 2000us}, {2000.5, 2000us}, {1e300, 2000us},
                        {-1e300, 50us},   {inf, none},      {-inf, none},     {nan, none},      {std::nullopt, none},
                        {300.0, 300us}};
  for (const Case& c : cases) EXPECT_EQ(host::terrain_budget_setting(c.arg), c.budget) << (c.arg ? *c.arg : -1);
}

// The first take finds nothing, so it marks the exchange dry but does not end the frame. Questions
// asked later are still handed out, and frame_end reports the dry flag and clears it.
TEST(TerrainExchange, EmptyQueuesGiveNothingSetDryAndLookAgain) {
  Host h;
  h.asking = true;
  EXPECT_EQ(h.take_count(), 0u);
  EXPECT_TRUE(h.ex.dry);
  EXPECT_FALSE(h.ex.done);
  auto table = ask_heights(host::QueueKind::page, items(2), text("A"), nullptr, h.queues);
  h.now += 10us;
  EXPECT_EQ(h.take_count(), 2u);
  auto end = h.end();
  EXPECT_TRUE(end.sampling);
  EXPECT_TRUE(end.dry);
  EXPECT_FALSE(h.ex.dry);
}

// Batches hold at most five points, in queue order. Each take closes the batch before it, so after
// four calls all 12 entries wait in `deliveries`. Three 5 us steps give a cost of 15 us.
TEST(TerrainExchange, TwelvePagePointsComeAsFiveFiveTwoThenNothing) {
  Host h;
  auto table = ask_heights(host::QueueKind::page, items(12), text("A"), nullptr, h.queues);
  std::vector<std::uint64_t> counts;
  std::vector<double> xs;
  for (int call = 0; call < 4; ++call) {
    counts.push_back(h.take_count());
    for (const auto& e : h.ex.batch) xs.push_back(e.job.x);
    h.now += 5us;
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{5, 5, 2, 0}));
  ASSERT_EQ(xs.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(xs[i], double(i));
  EXPECT_EQ(h.ex.deliveries.size(), 12u);  // each call closed the batch before it
  auto end = h.end();
  ASSERT_TRUE(end.cost);
  EXPECT_EQ(*end.cost, 15us);  // last hand-out (the empty call) minus the first take
  EXPECT_EQ(table->pending(), 0u);
}

// The pairs read as (kind, batch size). Sampler (0, one point) comes first, then conversions (1,
// two points), then page (2, one point), each batch from a single queue.
TEST(TerrainExchange, QueuesAreServedInKindOrderOneQueuePerBatch) {
  Host h;
  ask_heights(host::QueueKind::sampler, items(1, host::PointKind::map_height), text("A"), nullptr, h.queues);
  ask_heights(host::QueueKind::conversions, items(2, host::PointKind::geographic_to_map), text("A"), nullptr, h.queues);
  ask_heights(host::QueueKind::page, items(1, host::PointKind::geographic_height), text("A"), nullptr, h.queues);
  std::vector<int> kinds;
  for (int call = 0; call < 3; ++call) {
    h.take_count();
    kinds.push_back(static_cast<int>(h.ex.last_kind));
    kinds.push_back(int(h.ex.batch.size()));
    h.now += 2us;
  }
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 2, 2, 1}));
}

// A gap of exactly `kColdBatch` is not cold; 1 ns more is. A cold take hands nothing out, counts
// the previous batch's 5 points as cold and ends the frame. Later takes stay empty and are not
// cold again.
TEST(TerrainExchange, ColdBatchEndsTheFrameAndCountsItsPoints) {
  struct Case {
    platform::Nanos gap;
    bool cold;
  };
  for (const Case c : {Case{host::kColdBatch, false}, Case{host::kColdBatch + 1ns, true}, Case{40ms, true}}) {
    Host h;
    h.budget = 2000us;  // the gap alone must not exhaust it... the cold rule comes first anyway
    ask_heights(host::QueueKind::page, items(8), text("A"), nullptr, h.queues);
    EXPECT_EQ(h.take_count(), 5u);
    h.now += c.gap;
    auto r = h.take();
    EXPECT_EQ(r.cold, c.cold) << c.gap.count();
    if (c.cold) {
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.cold_points, 5u);
      EXPECT_TRUE(h.ex.done);
      h.now += 1us;
      EXPECT_EQ(h.take_count(), 0u);
      EXPECT_FALSE(h.take().cold);
    }
  }
}

TEST(TerrainExchange, TakeMoreThan5msAfterAnEmptyCallIsCold) {
  // The host came back later than that after a call that handed nothing out: a cold take with no
  // points, which ends the frame's terrain work.
  struct Case {
    platform::Nanos gap;
    bool cold;
  };
  // After an empty first call there are no points to count as cold. Even the non-cold gap hands
  // nothing out, because the frame began with that empty call.
  for (const Case c : {Case{host::kColdBatch, false}, Case{host::kColdBatch + 1ns, true}, Case{8ms, true}}) {
    Host h;
    h.budget = 2000us;
    EXPECT_EQ(h.take_count(), 0u);
    ask_heights(host::QueueKind::page, items(3), text("A"), nullptr, h.queues);
    h.now += c.gap;
    auto r = h.take();
    EXPECT_EQ(r.cold, c.cold) << c.gap.count();
    EXPECT_EQ(r.cold_points, 0u) << c.gap.count();
    EXPECT_EQ(r.count, 0u) << c.gap.count();  // cold, or stopped by the budget: the frame started that long ago
    EXPECT_TRUE(h.ex.done) << c.gap.count();
    EXPECT_EQ(h.end().cost, std::nullopt);  // nothing was handed out
  }
}

// 100 us after the empty call is within the budget, so all three points go out.
TEST(TerrainExchange, EmptyCallThenALoopWithinTheBudgetHandsOut) {
  Host h;
  EXPECT_EQ(h.take_count(), 0u);
  ask_heights(host::QueueKind::page, items(3), text("A"), nullptr, h.queues);
  h.now += 100us;
  EXPECT_EQ(h.take_count(), 3u);
}

// Each block starts a fresh host with the default budget. The frame stops once the elapsed time
// reaches the budget, or once the elapsed time plus the last step would exceed it.
TEST(TerrainExchange, BudgetAndMarginStopTheFrame) {
  {
    Host h;  // elapsed reaches the budget
    ask_heights(host::QueueKind::page, items(20), text("A"), nullptr, h.queues);
    EXPECT_EQ(h.take_count(), 5u);
    h.now += 300us;
    EXPECT_EQ(h.take_count(), 0u);
    EXPECT_TRUE(h.ex.done);
  }
  {
    Host h;  // five more points at the last pace would overrun: 151 + 151 > 300
    ask_heights(host::QueueKind::page, items(40), text("A"), nullptr, h.queues);
    EXPECT_EQ(h.take_count(), 5u);
    h.now += 151us;
    EXPECT_EQ(h.take_count(), 0u);
    EXPECT_TRUE(h.ex.done);
  }
  {
    Host h;
    ask_heights(host::QueueKind::page, items(40), text("A"), nullptr, h.queues);
    EXPECT_EQ(h.take_count(), 5u);
    // 150 + 150 equals the budget, which is allowed. The next step of 151 us gives 301 + 151,
    // which is over.
    h.now += 150us;  // elapsed 150, margin 150: exactly the budget, allowed
    EXPECT_EQ(h.take_count(), 5u);
    h.now += 151us;  // elapsed 301
    EXPECT_EQ(h.take_count(), 0u);
    EXPECT_TRUE(h.ex.done);
    auto end = h.end();
    // The cost runs to the last take, even though that take handed nothing out.
    EXPECT_EQ(*end.cost, 301us);
  }
}

// While sampler questions wait, page time plus margin above two thirds of the budget sends the
// batch to the sampler. Here 101 + 101 = 202 is above 200.
TEST(TerrainExchange, SamplerKeepsAThirdOfTheBudget) {
  Host h;
  ask_heights(host::QueueKind::page, items(40), text("A"), nullptr, h.queues);
  ask_heights(host::QueueKind::sampler, items(10), text("A"), nullptr, h.queues);
  EXPECT_EQ(h.take_count(), 5u);
  h.now += 101us;  // page time 101, margin 101: 202 > two thirds of 300
  EXPECT_EQ(h.take_count(), 5u);
  EXPECT_EQ(h.ex.last_kind, host::QueueKind::sampler);
  // Without sampler questions the page queue keeps the whole budget.
  Host p;
  ask_heights(host::QueueKind::page, items(40), text("A"), nullptr, p.queues);
  EXPECT_EQ(p.take_count(), 5u);
  p.now += 101us;
  EXPECT_EQ(p.take_count(), 5u);
  EXPECT_EQ(p.ex.last_kind, host::QueueKind::page);
}

// 100 + 100 = 200 is not above two thirds, so the page queue keeps the batch.
TEST(TerrainExchange, SamplerShareBelowTwoThirdsStillServesThePage) {
  Host h;
  ask_heights(host::QueueKind::page, items(40), text("A"), nullptr, h.queues);
  ask_heights(host::QueueKind::sampler, items(10), text("A"), nullptr, h.queues);
  EXPECT_EQ(h.take_count(), 5u);
  h.now += 100us;  // page time 100 + margin 100 = 200, not above two thirds
  EXPECT_EQ(h.take_count(), 5u);
  EXPECT_EQ(h.ex.last_kind, host::QueueKind::page);
}

// Questions for another theatre, and every question when no mission runs, leave the queue without
// being handed out. Their tables receive empty slots at frame end, with `seen` left at 0.
TEST(TerrainExchange, OtherTheatreAndNoMissionAreRefusedUnseen) {
  for (bool mission : {true, false}) {
    Host h;
    h.mission = mission;
    auto other = ask_heights(host::QueueKind::page, items(2), text("B"), nullptr, h.queues);
    auto mine = ask_heights(host::QueueKind::page, items(1), text("A"), nullptr, h.queues);
    const std::uint64_t count = h.take_count();
    EXPECT_EQ(count, mission ? 1u : 0u);
    EXPECT_EQ(queued_count(host::QueueKind::page, h.queues), 0u);
    EXPECT_EQ(other->pending(), 2u);  // nothing reaches a table before frame_end
    // Entry 0 is the only point handed out, the one from the "A" table.
    if (mission) exchange_answer(h.ex, 0, 7.0, std::nullopt);
    h.end();
    auto v = other->view();
    EXPECT_EQ(v.pending, 0u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(v.slots[i], (host::AnswerSlot{true, std::nullopt, std::nullopt}));
      EXPECT_EQ(v.seen[i], 0);
    }
    auto m = mine->view();
    EXPECT_EQ(m.pending, 0u);
    EXPECT_EQ(m.seen[0], mission ? 1 : 0);
    EXPECT_EQ(m.slots[0].a, mission ? std::optional<double>(7.0) : std::nullopt);
  }
}

// The first value given as infinity and the second as NaN are stored as absent. A second answer
// for entry 0 replaces the first, and an unanswered entry still gets a delivered empty slot.
TEST(TerrainExchange, FrameEndDeliversAnswersAndNoneForUnanswered) {
  Host h;
  auto table = ask_heights(host::QueueKind::page, items(3), text("A"), nullptr, h.queues);
  EXPECT_EQ(h.take_count(), 3u);
  exchange_answer(h.ex, 0, 5.0, std::nullopt);
  exchange_answer(h.ex, 1, std::numeric_limits<double>::infinity(), 2.0);
  exchange_answer(h.ex, 0, 6.0, std::nan(""));  // replaces the earlier answer of the entry
  EXPECT_EQ(table->pending(), 3u);
  auto end = h.end();
  EXPECT_EQ(end.delivered, 3u);
  auto v = table->view();
  EXPECT_EQ(v.pending, 0u);
  EXPECT_EQ(v.slots[0], (host::AnswerSlot{true, 6.0, std::nullopt}));
  EXPECT_EQ(v.slots[1], (host::AnswerSlot{true, std::nullopt, 2.0}));
  EXPECT_EQ(v.slots[2], (host::AnswerSlot{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(v.seen, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_TRUE(h.ex.batch.empty());
  EXPECT_TRUE(h.ex.deliveries.empty());
}

// A table whose lock is held at frame end keeps its delivery for the next frame end. The other
// table is filled now.
TEST(TerrainExchange, BusyTableWaitsForTheNextFrameEnd) {
  Host h;
  auto busy = ask_heights(host::QueueKind::page, items(1), text("A"), nullptr, h.queues);
  auto free = ask_heights(host::QueueKind::page, items(1), text("A"), nullptr, h.queues);
  EXPECT_EQ(h.take_count(), 2u);
  exchange_answer(h.ex, 0, 1.0, std::nullopt);
  exchange_answer(h.ex, 1, 2.0, std::nullopt);
  {
    platform::MutexLock held(host::TestAccess::lock(*busy));
    auto end = h.end();
    EXPECT_EQ(end.deferred, 1u);
    EXPECT_EQ(end.delivered, 1u);
  }
  EXPECT_EQ(busy->pending(), 1u);
  EXPECT_EQ(free->pending(), 0u);
  // The next frame's deliveries come after the deferred one.
  auto later = ask_heights(host::QueueKind::page, items(1), text("A"), nullptr, h.queues);
  // 16 ms on starts a new frame. That frame end delivers the deferred answer and the new one: 2.
  h.now += 16ms;
  EXPECT_EQ(h.take_count(), 1u);
  auto end = h.end();
  EXPECT_EQ(end.delivered, 2u);
  EXPECT_EQ(busy->view().slots[0].a, 1.0);
  EXPECT_EQ(later->pending(), 0u);
}

// The duplicated job makes two entries for one slot. The table keeps 1.0, the first answer.
TEST(TerrainExchange, FirstDeliveryWins) {
  Host h;
  auto table = ask_heights(host::QueueKind::page, items(1), text("A"), nullptr, h.queues);
  // The same question queued again (an asker resubmitting a job to the same table).
  h.queues[host::QueueKind::page].jobs.push_back(h.queues[host::QueueKind::page].jobs.front());
  EXPECT_EQ(h.take_count(), 2u);
  exchange_answer(h.ex, 0, 1.0, std::nullopt);
  exchange_answer(h.ex, 1, 2.0, std::nullopt);
  h.end();
  EXPECT_EQ(table->view().slots[0].a, 1.0);
}

// The asker waits before the frame ends; a frame end that finds it holding its table's lock keeps
// the answers for the next one, so the host ends frames until the table is filled.
TEST(TerrainExchange, FrameEndWakesAWaitingAsker) {
  Host h;
  auto table = ask_heights(host::QueueKind::page, items(2), text("A"), nullptr, h.queues);
  // Twice the test's own wait: only an asker that nobody wakes reaches it.
  constexpr platform::Nanos kLimit = 2 * qm::test::kEventLimit;
  // The id is stored plus one, so 0 means the asker has not started yet.
  std::atomic<std::uint64_t> asker_id{0};
  std::atomic<bool> all{false}, done{false};
  std::thread asker([&] {
    asker_id = qm::test::this_thread_id() + 1;
    all = wait_answers(*table, kLimit).all_answered;
    done = true;
  });
  EXPECT_TRUE(qm::test::wait_until([&] { return asker_id.load() != 0; }));
  // Checks that the asker is blocked inside `wait_answers` rather than already finished.
  EXPECT_NE(qm::test::wait_until_blocked(asker_id.load() - 1), qm::test::Blocked::ended) << "the asker did not wait";
  EXPECT_EQ(h.take_count(), 2u);
  // Only entry 1 gets values. Entry 0 is still delivered as an empty slot, which is enough for
  // `all_answered`.
  exchange_answer(h.ex, 1, 3.0, 4.0);
  EXPECT_TRUE(qm::test::wait_until([&] {
    // Frame end is repeated because one that runs while the asker holds the table's lock leaves
    // the answers in `deliveries`.
    h.end();
    return h.ex.deliveries.empty();
  })) << "the answers never reached the table";
  EXPECT_TRUE(qm::test::wait_until([&] { return done.load(); })) << "the frame end did not wake the asker";
  asker.join();
  EXPECT_TRUE(all.load());
}

// Indexes are 1-based over the current batch of three: 1 maps to entry 0 and 3 to entry 2. Zero,
// 4, fractions, negatives, NaN, 1001 and absent values give no entry.
TEST(TerrainExchange, IndexRules) {
  Host h;
  ask_heights(host::QueueKind::page, items(3), text("A"), nullptr, h.queues);
  h.take_count();
  struct Case {
    std::optional<double> i;
    std::optional<std::size_t> entry;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {0.0, std::nullopt}, {1.5, std::nullopt},
                        {1001.0, std::nullopt},      {4.0, std::nullopt}, {-1.0, std::nullopt},
                        {std::nan(""), std::nullopt}, {1.0, 0},           {3.0, 2}};
  for (const auto& c : cases) EXPECT_EQ(exchange_index(h.ex, c.i), c.entry) << (c.i ? *c.i : -99);
}

// The frame's cost runs from the first take to the last: 40 + 20 = 60 us. The sampler queue is
// empty by the end, hence dry. Frame end clears the frame's start, last hand-out, point count and
// page time, and an idle end with `asking` false reports neither cost nor sampling.
TEST(TerrainExchange, FrameMeasuresAndResets) {
  Host h;
  h.asking = true;
  ask_heights(host::QueueKind::sampler, items(7), text("A"), nullptr, h.queues);
  EXPECT_EQ(h.take_count(), 5u);
  h.now += 40us;
  EXPECT_EQ(h.take_count(), 2u);
  h.now += 20us;
  EXPECT_EQ(h.take_count(), 0u);
  auto end = h.end();
  EXPECT_EQ(end.cost, 60us);
  EXPECT_TRUE(end.sampling);
  EXPECT_TRUE(end.dry);
  EXPECT_FALSE(h.ex.frame_start);
  EXPECT_FALSE(h.ex.last_hand_out);
  EXPECT_EQ(h.ex.frame_points, 0u);
  EXPECT_EQ(h.ex.page_time, platform::Nanos::zero());
  h.asking = false;
  auto idle = h.end();
  EXPECT_FALSE(idle.cost);
  EXPECT_FALSE(idle.sampling);
}
