#include <windows.h>

#include <new>
#include <stdexcept>
#include <string>

#include "platform/thread_records_table.hpp"

namespace qm::platform::detail {

namespace {

// What a thread's TLS slot holds once its table has been destroyed.
RecordTable gone_marker;

void WINAPI destroy_table(void* value);

struct Slots {
  DWORD tls = TLS_OUT_OF_INDEXES;
  DWORD fls = FLS_OUT_OF_INDEXES;
};

const Slots& slots() {
  static const Slots made = [] {
    Slots s;
    s.tls = TlsAlloc();
    if (s.tls == TLS_OUT_OF_INDEXES) throw std::runtime_error("TlsAlloc failed with error " + std::to_string(GetLastError()));
    s.fls = FlsAlloc(destroy_table);
    if (s.fls == FLS_OUT_OF_INDEXES) throw std::runtime_error("FlsAlloc failed with error " + std::to_string(GetLastError()));
    return s;
  }();
  return made;
}

// The thread's fiber-local storage callback: it runs as the thread ends, before the TLS callbacks.
void WINAPI destroy_table(void* value) {
  if (value == nullptr) return;
  TlsSetValue(slots().tls, &gone_marker);  // first: a record's destructor that looks finds the table gone
  auto* table = static_cast<RecordTable*>(value);
  destroy_records(*table);
  delete table;
}

}  // namespace

RecordTable* current_record_table() {
  const Slots& s = slots();
  void* value = TlsGetValue(s.tls);
  if (value == &gone_marker) return nullptr;
  if (value != nullptr) return static_cast<RecordTable*>(value);
  auto* table = new RecordTable();
  if (!FlsSetValue(s.fls, table)) {
    delete table;
    throw std::runtime_error("FlsSetValue failed with error " + std::to_string(GetLastError()));
  }
  TlsSetValue(s.tls, table);
  return table;
}

}  // namespace qm::platform::detail
