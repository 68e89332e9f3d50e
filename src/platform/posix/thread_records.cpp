#include "platform/thread_records_table.hpp"

namespace qm::platform::detail {

namespace {

// Trivially destructible, so it still reads true in the exit callbacks that run after the table's
// destructor: glibc frees a thread's thread-local storage only once every destructor has run.
thread_local bool records_gone = false;

struct TableOwner {
  RecordTable table;
  ~TableOwner() {
    records_gone = true;  // first: a record's destructor that looks finds the table gone
    destroy_records(table);
  }
};

}  // namespace

RecordTable* current_record_table() {
  if (records_gone) return nullptr;
  thread_local TableOwner owner;
  return &owner.table;
}

}  // namespace qm::platform::detail
