#pragma once
// Handles on this layer's locks for tests, which hold one to see that a caller only tries it.
// Included by tests, and by the files that define these beside the locks.
#include <mutex>

#include "host/answer_table.hpp"
#include "host/snapshot.hpp"

namespace qm::host {

// The lock over a slot's published snapshot.
std::mutex& snapshot_lock(SnapshotSlot& slot);

}  // namespace qm::host

namespace qm::host {

struct TestAccess {
  // Holds the table's lock, as a reading asker does; a delivery meanwhile finds the table busy.
  static std::unique_lock<std::mutex> hold(const AnswerTable& table) { return std::unique_lock(table.mutex_); }
};

}  // namespace qm::host
