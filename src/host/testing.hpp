#pragma once
// Handles on this layer's locks for tests, which hold one to see that a caller only tries it.
// Included by tests, and by the files that define these beside the locks.
#include "host/answer_table.hpp"
#include "host/snapshot.hpp"
#include "platform/mutex.hpp"

namespace qm::host {

// The lock over a slot's published snapshot.
platform::Mutex& snapshot_lock(SnapshotSlot& slot);

}  // namespace qm::host

namespace qm::host {

struct TestAccess {
  // The table's lock, which a test holds as a reading asker does; a delivery meanwhile finds the
  // table busy.
  static platform::Mutex& lock(const AnswerTable& table) QM_RETURN_CAPABILITY(table.mutex_) { return table.mutex_; }
};

}  // namespace qm::host
