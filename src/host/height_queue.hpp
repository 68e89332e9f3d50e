#pragma once
// The three queues through which every question reaches the host: the terrain route's points, the
// map conversions of areas and blocks, and the sampler thread's heights. An asker submits a batch
// sharing one `AnswerTable`; `terrain_take` on the host's thread pops questions from the front, and
// `frame_end` delivers the answers into the tables.
//
// The names say "height" (`HeightJob`, `HeightQueue`, `ask_heights`) for the question most of them
// carry, but a job is any question to the host, its `PointKind` says which: a height, or a
// conversion between map and geographic coordinates (`map_conversions.hpp` asks its conversions
// through the same calls on `QueueKind::conversions`).
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/shared_text.hpp"
#include "platform/handback.hpp"
#include "platform/park.hpp"
#include "host/answer_table.hpp"
#include "host/point_kind.hpp"
#include "platform/mutex.hpp"

namespace qm::host {

// What the host is asked: a point and what its coordinates are.
struct QuestionItem {
  double x = 0.0;
  double y = 0.0;
  PointKind point_kind = PointKind::map_height;
};

// One queued question to the host: a height or a map conversion, as `point_kind` says.
struct HeightJob {
  std::shared_ptr<AnswerTable> table;
  base::SharedText theatre;
  std::uint64_t index = 0;  // the question's slot in the table
  double x = 0.0;
  double y = 0.0;
  PointKind point_kind = PointKind::map_height;
};

// The queues, in the order `terrain_take` serves them.
enum class QueueKind : std::uint8_t {
  page = 0,         // the terrain route's heights
  conversions = 1,  // map conversions of areas and blocks
  sampler = 2,      // the sampler thread's heights
};
inline constexpr std::array<QueueKind, 3> kQueueKinds{QueueKind::page, QueueKind::conversions, QueueKind::sampler};

// The host's thread pops the questions that askers pushed: the queue's blocks are freed on the side
// that made them. Askers (connection threads, the sampler) wait for the lock; the host's thread only
// tries it. The sampler may take it with the schedule lock held (src/concurrency.md).
struct HeightQueue {
  platform::Mutex mutex;
  std::deque<HeightJob, platform::SideAllocator<HeightJob>> jobs QM_GUARDED_BY(mutex);
};

// A set of the three queues, and whether the sampler is asking through its queue. The process has
// one set, in its context, handed to the host's calls, the routes and the sampler; tests make their
// own.
struct HeightQueues {
  std::array<HeightQueue, kQueueKinds.size()> queues;
  // Set by the sampler while it has a height batch in flight for the current theatre. Relaxed: a
  // hint for the host's frame budget; a stale value costs one frame at most.
  std::atomic<std::uint8_t> sampler_asking{0};
  HeightQueue& operator[](QueueKind kind);
};

// Asks the host the batch's questions, heights or conversions alike: makes the table for the batch
// (one pending slot per item, at least one item) and appends one job per item, in order, to the
// queue of `kind`. Checks no limit: callers check theirs first.
std::shared_ptr<AnswerTable> ask_heights(QueueKind kind, const std::vector<QuestionItem>& items,
                                         base::SharedText theatre, std::shared_ptr<platform::Parker> waker,
                                         HeightQueues& queues);

// Withdraws the questions of `table` that the host has not taken yet (heights or conversions): removes
// every queued job of `table` from the queue of `kind`, keeping the others in order. Jobs already
// taken by the host are not affected.
void withdraw_heights(QueueKind kind, const std::shared_ptr<AnswerTable>& table, HeightQueues& queues);

// The number of questions queued on `kind` (read under its lock).
std::size_t queued_count(QueueKind kind, HeightQueues& queues);

}  // namespace qm::host
