#pragma once
// The module's mutex and its two guards, annotated for the thread-safety analysis
// (platform/thread_safety.hpp), which knows nothing of std::mutex. `Mutex` is a std::mutex;
// `MutexLock` holds one for its scope; `UniqueLock` may start without it (std::defer_lock), try it,
// and let it go and take it again within its scope. A try is written
// `UniqueLock guard(m, std::defer_lock); if (!guard.try_lock()) ...` so that the analysis sees it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/thread_safety.hpp"

namespace qm::platform {

class QM_CAPABILITY("mutex") Mutex {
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

  // Whether some thread waits in lock() (a hint: it may hold the mutex by the time this returns).
  bool waited_for() const { return waiting_.load(std::memory_order_relaxed) != 0; }

 private:
  std::mutex mutex_;
  std::atomic<std::uint32_t> waiting_{0};  // relaxed: only a hint for let_waiters_in
};

// For a thread that does a long piece of work in short holds of the mutex, between two of them
// (the mutex not held): the threads that wait for it take it first. A mutex does not hand itself
// to a waiter: the waiter must be woken and scheduled, and a holder that takes it again at once
// would take it before them every time, so that they wait through all the holds. This yields
// while some thread waits, up to `most` (a waiter that is not scheduled holds no one up longer).
inline void let_waiters_in(const Mutex& mutex, Nanos most) {
  if (!mutex.waited_for()) return;
  const Instant until = saturating_add(monotonic_now(), most);
  while (mutex.waited_for() && monotonic_now() < until) std::this_thread::yield();
}

class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() QM_RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

// Over any lock type annotated as a capability; `UniqueLock` is the one over `Mutex`.
template <class Lockable>
class QM_SCOPED_CAPABILITY BasicUniqueLock {
 public:
  explicit BasicUniqueLock(Lockable& mutex) QM_ACQUIRE(mutex) : mutex_(&mutex) { lock(); }
  BasicUniqueLock(Lockable& mutex, std::defer_lock_t) QM_EXCLUDES(mutex) : mutex_(&mutex) {}
  BasicUniqueLock(const BasicUniqueLock&) = delete;
  BasicUniqueLock& operator=(const BasicUniqueLock&) = delete;
  ~BasicUniqueLock() QM_RELEASE() {
    if (owns_) mutex_->unlock();
  }

  void lock() QM_ACQUIRE() {
    mutex_->lock();
    owns_ = true;
  }
  bool try_lock() QM_TRY_ACQUIRE(true) {
    owns_ = mutex_->try_lock();
    return owns_;
  }
  // Takes the lock, waiting for it or only trying it; whether it holds it.
  bool take(LockWait how) QM_TRY_ACQUIRE(true) {
    if (how == LockWait::try_only) return try_lock();
    lock();
    return true;
  }
  void unlock() QM_RELEASE() {
    owns_ = false;
    mutex_->unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  Lockable* mutex_;
  bool owns_ = false;
};

using UniqueLock = BasicUniqueLock<Mutex>;

}  // namespace qm::platform
