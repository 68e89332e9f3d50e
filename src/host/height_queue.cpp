/*
 * Lets askers push batches of host questions onto one of the three queues, take back the questions
 * the host has not taken yet, and count what is queued. Each call picks its queue through
 * `HeightQueues::operator[]` and touches the deque only while holding that queue's mutex.
 */
#include "host/height_queue.hpp"

#include <algorithm>

#include "base/fault.hpp"
#include "platform/mutex.hpp"

namespace qm::host {

HeightQueue& HeightQueues::operator[](QueueKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A kind cast from a byte outside 0..2 would index past the array, so the check stops the call
  // before the index is used.
  base::check(index < queues.size(), "no height queue of that kind");
  return queues[index];
}

std::shared_ptr<AnswerTable> ask_heights(QueueKind kind, const std::vector<QuestionItem>& items,
                                         base::SharedText theatre, std::shared_ptr<platform::Parker> waker,
                                         HeightQueues& queues) {
  HeightQueue& queue = queues[kind];
  auto table = make_answer_table(items.size(), std::move(waker));
  // The jobs are built before the lock is taken, so the lock covers only the appends. Each job
  // shares the one table and keeps its own slot i, so three items fill slots 0, 1 and 2.
  std::vector<HeightJob> jobs;
  jobs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    jobs.push_back(HeightJob{table, theatre, i, items[i].x, items[i].y, items[i].point_kind});
  }
  platform::MutexLock lock(queue.mutex);
  for (auto& job : jobs) queue.jobs.push_back(std::move(job));
  return table;
}

void withdraw_heights(QueueKind kind, const std::shared_ptr<AnswerTable>& table, HeightQueues& queues) {
  HeightQueue& queue = queues[kind];
  // Locals are destroyed in reverse order, so this deque dies after the lock is released and the
  // withdrawn jobs drop their table references outside the lock.
  std::deque<HeightJob> removed;  // released after the lock
  platform::MutexLock lock(queue.mutex);
  // The jobs of other tables stay at the front in their first order, and the jobs of this table
  // end up from `keep` to the end.
  auto keep = std::stable_partition(queue.jobs.begin(), queue.jobs.end(),
                                    [&](const HeightJob& job) { return job.table != table; });
  std::move(keep, queue.jobs.end(), std::back_inserter(removed));
  queue.jobs.erase(keep, queue.jobs.end());
}

std::size_t queued_count(QueueKind kind, HeightQueues& queues) {
  HeightQueue& queue = queues[kind];
  platform::MutexLock lock(queue.mutex);
  return queue.jobs.size();
}

}  // namespace qm::host
