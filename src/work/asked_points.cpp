/*
 * Keeps the asked batches in a deque bounded to kEntries under one mutex. append stamps each batch
 * with the next counter value and evicts the oldest one. since picks the batches by sequence and
 * theatre text.
 */
#include "work/asked_points.hpp"
#include "platform/mutex.hpp"

namespace qm::work {

void AskedPointsLog::append(std::shared_ptr<const std::string> theatre, AskedPointsRef points) {
  Entry entry{std::move(theatre), 0, std::move(points)};
  // Declared before the guard so that an evicted entry's shared pointers are released after the
  // lock.
  Entry dropped;  // released after the lock
  platform::MutexLock guard(lock_);
  counter_ += 1;
  entry.sequence = counter_;
  if (entries_.size() >= kEntries) {
    dropped = std::move(entries_.front());
    entries_.pop_front();
  }
  entries_.push_back(std::move(entry));
}

AskedBatches AskedPointsLog::since(std::uint64_t after, std::string_view theatre) const {
  AskedBatches out;
  platform::MutexLock guard(lock_);
  for (const Entry& e : entries_) {
    if (e.sequence <= after) continue;
    // An entry with a null theatre never matches.
    if (!e.theatre || *e.theatre != theatre) continue;
    out.batches.push_back(e.points);
  }
  out.counter = counter_;
  return out;
}

}  // namespace qm::work
