#pragma once
// A mutex that remembers a holder that left it while unwinding a fault. The terrain work code takes
// it regardless of the mark: a fault in one thread must not stop the terrain work of the others.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/mutex.hpp"
#include "platform/thread_safety.hpp"
#include "platform/time.hpp"

namespace qm::work {

class QM_CAPABILITY("mutex") PoisonMutex {
 public:
  // A lock that has to wait is counted as waiting until it holds the mutex.
  void lock() QM_ACQUIRE() {
    if (mutex_.try_lock()) return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    mutex_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool try_lock() QM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() QM_RELEASE() { mutex_.unlock(); }

  void mark_poisoned() { poisoned_.store(true, std::memory_order_relaxed); }
  // Whether some thread waits in lock() (a hint: it may hold the mutex by the time this returns).
  bool waited_for() const { return waiting_.load(std::memory_order_relaxed) != 0; }

 private:
  friend struct WorkTestAccess;

  platform::Mutex mutex_;
  std::atomic<bool> poisoned_{false};  // relaxed: set before the unlock and read with the mutex held
  std::atomic<std::uint32_t> waiting_{0};  // relaxed: only a hint for let_waiters_in
};

// For a thread that does a long piece of work in short holds of the mutex, between two of them
// (the mutex not held): the threads that wait for it take it first. A mutex does not hand itself
// to a waiter: the waiter must be woken and scheduled, and a holder that takes it again at once
// would take it before them every time, so that they wait through all the holds. This yields
// while some thread waits, up to `most` (a waiter that is not scheduled holds no one up longer).
inline void let_waiters_in(const PoisonMutex& mutex, platform::Nanos most) {
  if (!mutex.waited_for()) return;
  const platform::Instant until = platform::saturating_add(platform::monotonic_now(), most);
  while (mutex.waited_for() && platform::monotonic_now() < until) std::this_thread::yield();
}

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
