#pragma once
// The host's side of the height queues as the tests play it: the questions of one queue taken and
// answered into their tables, at a moment the test picks (`answer_queued`) or all along by a thread
// of the fake host's own (`QueueAnsweringHost`). The host's side only tries a table's lock; a
// delivery tries again while another thread holds it, for a bounded time, and a table held past
// that fails the test instead of hanging it. (The mesh tests' stand-in host that answers heights
// straight from a terrain, with no queue, is `mesh::fixture::FakeHost` in terrain_fixture.hpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_wait.hpp"
#include "host/height_queue.hpp"

namespace qm::test {

// The host's answer to one question: its two values and whether it saw the point.
struct HostAnswer {
  std::optional<double> a;
  std::optional<double> b;
  bool seen = true;
};

// Takes every question queued on `kind` so far, in order.
inline std::vector<host::HeightJob> take_questions(host::HeightQueues& queues, host::QueueKind kind) {
  host::HeightQueue& queue = queues[kind];
  std::lock_guard lock(queue.mutex);
  std::vector<host::HeightJob> taken(queue.jobs.begin(), queue.jobs.end());
  queue.jobs.clear();
  return taken;
}

// Delivers `answer` into the job's table.
inline void deliver(const host::HeightJob& job, const HostAnswer& answer) {
  EXPECT_TRUE(wait_until([&] { return job.table->try_deliver(job.index, answer.a, answer.b, answer.seen).ok(); }))
      << "an answer table stayed locked";
}

// Takes the questions queued on `kind` and delivers `answer(job)` for each; a question it gives no
// answer (nullopt) stays unanswered. Returns how many questions it took.
template <class Answer>
std::size_t answer_queued(host::HeightQueues& queues, host::QueueKind kind, Answer&& answer) {
  const std::vector<host::HeightJob> taken = take_questions(queues, kind);
  for (const host::HeightJob& job : taken) {
    const std::optional<HostAnswer> given = answer(job);
    if (given) deliver(job, *given);
  }
  return taken.size();
}

// A host on a thread of its own that answers the questions of one queue as they come, looking every
// millisecond, until it is destroyed. While it withholds, it leaves the questions queued.
class QueueAnsweringHost {
 public:
  using Answer = std::function<std::optional<HostAnswer>(const host::HeightJob&)>;

  QueueAnsweringHost(host::HeightQueues& queues, host::QueueKind kind, Answer answer)
      : thread_([this, &queues, kind, answer = std::move(answer)] {
          while (!stop_.load()) {
            if (!withholding_.load()) answer_queued(queues, kind, answer);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~QueueAnsweringHost() {
    stop_ = true;
    thread_.join();
  }
  QueueAnsweringHost(const QueueAnsweringHost&) = delete;
  QueueAnsweringHost& operator=(const QueueAnsweringHost&) = delete;

  void withhold(bool on) { withholding_ = on; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> withholding_{false};
  std::thread thread_;
};

}  // namespace qm::test
