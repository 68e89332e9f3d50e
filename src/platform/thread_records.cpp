#include "platform/thread_records.hpp"

#include <stdexcept>

#include "platform/mutex.hpp"
#include "platform/thread_records_table.hpp"

namespace qm::platform {

namespace {

std::size_t slot_of(ThreadRecordKind& kind) {
  const std::size_t slot = kind.slot.load(std::memory_order_acquire);
  if (slot != 0) return slot;
  // The places of the kinds in every thread's table: one layout for the whole process.
  static Mutex lock;  // taken once per kind, at its first use in the process
  static std::size_t kinds = 0;
  MutexLock guard(lock);
  if (kind.slot.load(std::memory_order_relaxed) == 0) {
    if (kinds == kThreadRecordKinds) throw std::length_error("more kinds of thread record than the table holds");
    kind.slot.store(++kinds, std::memory_order_release);
  }
  return kind.slot.load(std::memory_order_relaxed);
}

}  // namespace

ThreadRecord* thread_record(ThreadRecordKind& kind) {
  const std::size_t index = slot_of(kind) - 1;
  detail::RecordTable* table = detail::current_record_table();
  if (table == nullptr) return nullptr;
  ThreadRecord& record = table->records[index];
  if (record.value == nullptr) {
    record.value = kind.make();
    table->destroy[index] = kind.destroy;
    table->made[table->count++] = static_cast<std::uint8_t>(index);
  }
  return &record;
}

namespace detail {

void destroy_records(RecordTable& table) noexcept {
  while (table.count > 0) {
    const std::size_t index = table.made[--table.count];
    void* value = table.records[index].value;
    table.records[index].value = nullptr;
    table.destroy[index](value);
  }
}

}  // namespace detail
}  // namespace qm::platform
