#pragma once
// A record each thread owns and borrows exclusively: made on the thread's first use, destroyed with
// the thread's other records as the thread ends (platform/thread_records.hpp). Borrowing it while it
// is already borrowed on the same thread, or once the thread's records have been destroyed, is a
// fault.
#include <string>
#include <string_view>

#include "base/fault.hpp"
#include "platform/thread_records.hpp"

namespace qm::base {

template <class T>
class ThreadOwnBorrow {
 public:
  // `name` words the faults: "the thread's {name} is gone (thread ending)" and
  // "the thread's {name} is already in use".
  explicit ThreadOwnBorrow(std::string_view name,
                           std::source_location where = std::source_location::current()) {
    platform::ThreadRecord* record = platform::thread_record(kind_);
    if (record == nullptr) fault("the thread's " + std::string(name) + " is gone (thread ending)", where);
    if (record->borrowed) fault("the thread's " + std::string(name) + " is already in use", where);
    record->borrowed = true;
    record_ = record;
  }
  ~ThreadOwnBorrow() { record_->borrowed = false; }
  ThreadOwnBorrow(const ThreadOwnBorrow&) = delete;
  ThreadOwnBorrow& operator=(const ThreadOwnBorrow&) = delete;

  T& operator*() const { return *static_cast<T*>(record_->value); }
  T* operator->() const { return static_cast<T*>(record_->value); }

 private:
  static void* make() { return new T(); }
  static void destroy(void* value) noexcept { delete static_cast<T*>(value); }
  static inline constinit platform::ThreadRecordKind kind_{&make, &destroy};

  platform::ThreadRecord* record_ = nullptr;
};

}  // namespace qm::base
