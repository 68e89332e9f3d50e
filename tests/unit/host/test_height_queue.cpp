// Height queues and answer tables: submission, withdrawal, delivery and the waits of askers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fault.hpp"
#include "platform/park.hpp"
#include "host/height_queue.hpp"
#include "host/testing.hpp"
#include "bounded_wait.hpp"
#include "thread_wait.hpp"

using namespace qm;
using qm::host::PointKind;
using namespace std::chrono_literals;
using qm::platform::Nanos;

namespace {

// Jobs hold the theatre as this shared constant string, so the test can compare it through
// job.theatre.
base::SharedText text(const char* s) { return std::make_shared<const std::string>(s); }

// Question i has x = i and y = -i, so a job's coordinates and index can be matched back to its
// place in the batch.
std::vector<host::QuestionItem> items(int n, host::PointKind point_kind = host::PointKind::map_height) {
  std::vector<host::QuestionItem> out;
  for (int i = 0; i < n; ++i) out.push_back({double(i), double(-i), point_kind});
  return out;
}

}  // namespace

// The job points back to the returned table and copies the coordinates and point kind. The table
// counts the one slot as pending, and the conversions queue stays empty.
TEST(HeightQueue, OneQuestionMakesOneJobWithIndexZeroAndOnePending) {
  host::HeightQueues queues;
  auto table = ask_heights(host::QueueKind::page, {{3.5, -4.25, host::PointKind::geographic_height}}, text("A"), nullptr, queues);
  ASSERT_EQ(queues[host::QueueKind::page].jobs.size(), 1u);
  const host::HeightJob& job = queues[host::QueueKind::page].jobs.front();
  EXPECT_EQ(job.table, table);
  EXPECT_EQ(job.index, 0u);
  EXPECT_EQ(job.x, 3.5);
  EXPECT_EQ(job.y, -4.25);
  EXPECT_EQ(job.point_kind, host::PointKind::geographic_height);
  EXPECT_EQ(*job.theatre, "A");
  EXPECT_EQ(table->pending(), 1u);
  EXPECT_EQ(queued_count(host::QueueKind::conversions, queues), 0u);
}

// Three batches of 3, 2 and 3 jobs make 8. Withdrawing the middle table removes only its 2 jobs.
// What remains is the first batch's indices 0..2 followed by the third batch's 0..2, still in
// submission order.
TEST(HeightQueue, WithdrawKeepsTheOtherBatchesInOrder) {
  host::HeightQueues queues;
  auto first = ask_heights(host::QueueKind::sampler, items(3), text("A"), nullptr, queues);
  auto second = ask_heights(host::QueueKind::sampler, items(2), text("A"), nullptr, queues);
  auto third = ask_heights(host::QueueKind::sampler, items(3), text("A"), nullptr, queues);
  withdraw_heights(host::QueueKind::sampler, second, queues);
  ASSERT_EQ(queued_count(host::QueueKind::sampler, queues), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const host::HeightJob& job = queues[host::QueueKind::sampler].jobs[i];
    EXPECT_EQ(job.table, i < 3 ? first : third);
    EXPECT_EQ(job.index, i % 3);
  }
  // A table with nothing queued leaves the queue as it is; its own slots are untouched.
  withdraw_heights(host::QueueKind::sampler, second, queues);
  // This page queue never held first's jobs, so the call changes nothing. Withdrawal does not
  // answer slots, so second still reports 2 pending.
  withdraw_heights(host::QueueKind::page, first, queues);
  EXPECT_EQ(queued_count(host::QueueKind::sampler, queues), 6u);
  EXPECT_EQ(second->pending(), 2u);
}

// Three lies outside the known queue kinds, and it is reported by throwing Fault.
TEST(HeightQueue, UnknownKindIsAFault) {
  host::HeightQueues queues;
  EXPECT_THROW(ask_heights(static_cast<host::QueueKind>(3), items(1), text("A"), nullptr, queues), qm::base::Fault);
}

// try_deliver(index, a, b, seen): only the first delivery to a slot is stored, and later ones are
// dropped. Index 9 in a three-slot table is dropped, not reported as a failure. Each stored slot
// keeps the seen flag of its delivery, and one slot stays pending.
TEST(AnswerTable, FirstDeliveryWinsAndSeenIsKept) {
  host::AnswerTable table(3, nullptr);
  EXPECT_EQ(table.try_deliver(1, 5.0, std::nullopt, true).value(), host::Delivery::stored);
  EXPECT_EQ(table.try_deliver(1, 7.0, 8.0, true).value(), host::Delivery::dropped);
  EXPECT_EQ(table.try_deliver(2, std::nullopt, std::nullopt, false).value(), host::Delivery::stored);
  EXPECT_EQ(table.try_deliver(9, 1.0, 1.0, true).value(), host::Delivery::dropped);
  auto view = table.view();
  EXPECT_EQ(view.pending, 1u);
  EXPECT_FALSE(view.slots[0].answered);
  EXPECT_EQ(view.slots[1], (host::AnswerSlot{true, 5.0, std::nullopt}));
  EXPECT_EQ(view.slots[2], (host::AnswerSlot{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(view.seen, (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST(AnswerTable, WaitThatTimesOutReturnsTheSlotsAnsweredSoFar) {
  host::AnswerTable table(2, nullptr);
  (void)table.try_deliver(0, 1.0, 2.0, true);
  // After 20 ms with slot 1 unanswered, the wait reports that not all slots are answered. It still
  // returns both slots, with slot 0's stored values.
  auto [all, slots] = wait_answers(table, 20ms);
  EXPECT_FALSE(all);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], (host::AnswerSlot{true, 1.0, 2.0}));
  EXPECT_FALSE(slots[1].answered);
}

// Three threads wait on one two-slot table. Only the second delivery completes it, and every
// waiter must wake before kLimit and see both answers.
TEST(AnswerTable, LastDeliveryWakesEveryWaiterOnOtherThreads) {
  constexpr platform::Nanos kLimit = qm::test::kEventLimit;  // only a waiter that nobody wakes reaches it
  auto table = std::make_shared<host::AnswerTable>(2, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::atomic<std::uint64_t>> ids(3);
  std::vector<std::thread> waiters;
  for (auto& id : ids) {
    waiters.emplace_back([&] {
      // The id is stored plus one so that zero can mean the thread has not started yet.
      id = qm::test::this_thread_id() + 1;
      const auto start = std::chrono::steady_clock::now();
      auto [all, slots] = wait_answers(*table, kLimit);
      const bool before_limit = std::chrono::steady_clock::now() - start < kLimit;
      if (all && before_limit && slots[0].a == 1.0 && slots[1].b == 4.0) woken += 1;
    });
  }
  // Every waiter waits (where the system shows it) before the deliveries come.
  for (auto& id : ids) {
    // The main thread first waits for each waiter to publish its id, then waits for it to block.
    // That second wait is only a best effort, and its result is ignored.
    EXPECT_TRUE(qm::test::wait_until([&] { return id.load() != 0; }));
    (void)qm::test::wait_until_blocked(id.load() - 1);
  }
  EXPECT_EQ(table->try_deliver(0, 1.0, std::nullopt, true).value(), host::Delivery::stored);
  EXPECT_EQ(table->try_deliver(1, std::nullopt, 4.0, true).value(), host::Delivery::stored);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(AnswerTable, BusyTableRefusesWithoutWaiting) {
  host::AnswerTable table(1, nullptr);
  {
    // While the table's lock is held elsewhere, try_deliver fails at once instead of blocking. The
    // answer is not recorded, so pending stays 1 and a later delivery is stored.
    platform::MutexLock held(host::TestAccess::lock(table));
    EXPECT_FALSE(table.try_deliver(0, 2.0, std::nullopt, true).ok());
  }
  EXPECT_EQ(table.pending(), 1u);
  EXPECT_EQ(table.try_deliver(0, 2.0, std::nullopt, true).value(), host::Delivery::stored);
}

TEST(AnswerTable, CompletionUnparksTheWaker) {
  // The asker (a sampler-like thread) parks and is unparked by the last delivery.
  std::shared_ptr<host::AnswerTable> table;
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> pending_after_park{99};
  std::shared_ptr<qm::platform::Parker> parker;
  std::atomic<std::uint64_t> asker_id{0};
  std::atomic<bool> woken_before_the_limit{false};
  std::thread asker([&] {
    // The parker is taken on the asker thread, because it is that thread which parks and which the
    // completing delivery must unpark.
    parker = qm::platform::current_parker();
    table = std::make_shared<host::AnswerTable>(1, parker);
    asker_id = qm::test::this_thread_id();
    ready = true;
    // A park that nobody ends runs to its kLimit, and the answer is there by then: only an end
    // before the kLimit shows the unpark.
    const auto kLimit = qm::test::kEventLimit;
    const auto start = std::chrono::steady_clock::now();
    // Parking is repeated until the table has no pending slots or kLimit has passed. If the
    // delivery lands before the first park, the loop sees zero pending and never parks.
    while (table->pending() != 0 && std::chrono::steady_clock::now() - start < kLimit) {
      parker->park(kLimit);
    }
    woken_before_the_limit = std::chrono::steady_clock::now() - start < kLimit;
    pending_after_park = table->pending();
  });
  EXPECT_TRUE(qm::test::wait_until([&] { return ready.load(); }));
  (void)qm::test::wait_until_blocked(asker_id.load());
  EXPECT_EQ(table->try_deliver(0, 1.0, std::nullopt, true).value(), host::Delivery::stored);
  asker.join();
  EXPECT_EQ(pending_after_park.load(), 0u);
  EXPECT_TRUE(woken_before_the_limit.load());
}
