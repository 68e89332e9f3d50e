#pragma once
// What the POSIX and Win32 thread records share: a thread's table and its destruction. Each side
// defines where a thread's table lives. Included only by the platform's own .cpp files.
#include <cstddef>
#include <cstdint>

#include "platform/thread_records.hpp"

namespace qm::platform::detail {

using RecordDestroy = void (*)(void*) noexcept;

struct RecordTable {
  ThreadRecord records[kThreadRecordKinds];
  RecordDestroy destroy[kThreadRecordKinds] = {};
  std::uint8_t made[kThreadRecordKinds] = {};  // the slots in the order their records were made
  std::size_t count = 0;
};

// Destroys the table's records, the last made first, as thread-local objects are.
void destroy_records(RecordTable& table) noexcept;

// Each side's own: the calling thread's table, made on first use; null once it has been destroyed.
RecordTable* current_record_table();

}  // namespace qm::platform::detail
