// A thread's own record: one per thread, borrowed by one holder at a time, and a fault (never a
// fresh record) once the thread's records have been destroyed.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fault_text.hpp"
#include "thread_end.hpp"
#include "base/thread_own.hpp"

namespace qm {
namespace {

struct Counter {
  int value = 0;
};

class CounterBorrow : public base::ThreadOwnBorrow<Counter> {
 public:
  CounterBorrow() : ThreadOwnBorrow("counter") {}
};

TEST(ThreadOwn, EachThreadHasItsOwnRecordThatOutlivesABorrow) {
  { CounterBorrow c; c->value = 7; }
  { CounterBorrow c; EXPECT_EQ(c->value, 7); }
  int seen_elsewhere = -1;
  std::thread([&] { CounterBorrow c; seen_elsewhere = c->value; }).join();
  EXPECT_EQ(seen_elsewhere, 0);
}

TEST(ThreadOwn, ASecondBorrowOnTheSameThreadIsAFaultAndTheFirstStaysUsable) {
  CounterBorrow first;
  const std::string text = testing::fault_text([] { CounterBorrow second; });
  EXPECT_EQ(text, "the thread's counter is already in use");
  first->value = 1;  // the failed borrow left the first one in place
  EXPECT_EQ((*first).value, 1);
}

// Borrowing from a callback that runs as the thread ends, once the thread's records have been
// destroyed, meets a record that is gone: never freed memory, never a fresh record (which would
// make the thread's end look like its start).
TEST(ThreadOwn, BorrowingWhileTheThreadEndsIsAFault) {
  std::string text = "(the callback did not run)";
  std::thread([&] {
    test::at_thread_end([](void* out) { *static_cast<std::string*>(out) = testing::fault_text([] { CounterBorrow late; }); },
                        &text);
    CounterBorrow c;
    c->value = 1;
  }).join();
  EXPECT_EQ(text, "the thread's counter is gone (thread ending)");
}

}  // namespace
}  // namespace qm
