#pragma once
// A mutex that remembers a holder that left it while unwinding a fault. The terrain work code takes
// it regardless of the mark: a fault in one thread must not stop the terrain work of the others.
#include <atomic>
#include <exception>
#include <mutex>

#include "platform/mutex.hpp"
#include "platform/thread_safety.hpp"

namespace qm::work {

class QM_CAPABILITY("mutex") PoisonMutex {
 public:
  void lock() QM_ACQUIRE() { mutex_.lock(); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() QM_RELEASE() { mutex_.unlock(); }

  void mark_poisoned() { poisoned_.store(true, std::memory_order_relaxed); }

 private:
  friend struct WorkTestAccess;

  platform::Mutex mutex_;
  std::atomic<bool> poisoned_{false};  // relaxed: set before the unlock and read with the mutex held
};

// Holds a PoisonMutex for a scope; marks it poisoned when the scope is left by an exception thrown
// after the lock was taken. `unlock` and `lock` allow a holder to let go for a while; made with
// std::defer_lock it starts without the lock.
class QM_SCOPED_CAPABILITY PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& mutex) QM_ACQUIRE(mutex) : mutex_(&mutex) { lock(); }
  PoisonGuard(PoisonMutex& mutex, std::defer_lock_t) QM_EXCLUDES(mutex) : mutex_(&mutex) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() QM_RELEASE() {
    if (owns_) release();
  }

  void lock() QM_ACQUIRE() {
    mutex_->lock();
    held();
  }
  // Takes the lock when it is free right now; whether it holds it.
  bool try_lock() QM_TRY_ACQUIRE(true) {
    if (!mutex_->try_lock()) return false;
    held();
    return true;
  }
  void unlock() QM_RELEASE() {
    if (owns_) release();
  }

 private:
  void held() {
    owns_ = true;
    exceptions_ = std::uncaught_exceptions();
  }
  void release() QM_RELEASE() {
    if (std::uncaught_exceptions() > exceptions_) mutex_->mark_poisoned();
    owns_ = false;
    mutex_->unlock();
  }

  PoisonMutex* mutex_;
  int exceptions_ = 0;
  bool owns_ = false;
};

}  // namespace qm::work
