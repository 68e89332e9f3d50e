/*
 * Implements the answer table's delivery and waiting. The host thread writes through
 * `try_deliver`, which never blocks. Askers read copies through `view` and `pending`, or block in
 * `wait_answers`. The delivery that fills the last slot bumps `wakes_` under the lock. After
 * releasing the lock, it wakes the word's sleepers and unparks the waker.
 */
#include "host/answer_table.hpp"

#include <cstdint>

#include "base/fault.hpp"
#include "platform/handback.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/wait_word.hpp"

namespace qm::host {

AnswerTable::AnswerTable(std::size_t count, std::shared_ptr<platform::Parker> waker)
    : slots_(count), seen_(count, 0), pending_(count), waker_(std::move(waker)) {
  base::check(count > 0, "an answer table needs at least one question");
}

platform::Tried<Delivery> AnswerTable::try_deliver(std::uint64_t index, std::optional<double> a, std::optional<double> b,
                                  bool seen) {
  std::shared_ptr<platform::Parker> waker;
  bool completed = false;
  {
    platform::UniqueLock lock(mutex_, std::defer_lock);
    // Nothing is changed on busy, so the caller can retry the same delivery later.
    if (!lock.try_lock()) return platform::busy();
    // A repeat or out-of-range delivery leaves pending_ untouched, so each slot lowers pending_
    // exactly once and it cannot underflow.
    if (index >= slots_.size() || slots_[index].answered) return Delivery::dropped;
    slots_[index] = AnswerSlot{true, a, b};
    seen_[index] = seen ? 1 : 0;
    pending_ -= 1;
    if (pending_ == 0) {
      completed = true;
      wakes_.fetch_add(1, std::memory_order_release);
      // The waker is copied under the lock so it can still be called after the lock is released.
      waker = waker_;
    }
  }
  if (completed) {
    // Waking after the unlock lets woken waiters take the lock at once instead of blocking on it.
    platform::wake_word_all(wakes_);
    if (waker) waker->unpark();
  }
  return Delivery::stored;
}

AnswerTable::View AnswerTable::view() const {
  platform::MutexLock lock(mutex_);
  return View{pending_, slots_, seen_};
}

std::uint64_t AnswerTable::pending() const {
  platform::MutexLock lock(mutex_);
  return pending_;
}

std::shared_ptr<AnswerTable> make_answer_table(std::size_t count, std::shared_ptr<platform::Parker> waker) {
  return platform::make_sided<AnswerTable>(count, std::move(waker));
}

WaitedAnswers wait_answers(AnswerTable& table, platform::Nanos timeout) {
  platform::UniqueLock lock(table.mutex_);
  const platform::Instant start = platform::monotonic_now();
  for (;;) {
    if (table.pending_ == 0) break;
    // Time is measured from the call's start, so wake-ups do not stretch the total limit.
    const platform::Nanos spent = saturating_sub(platform::monotonic_now(), start);
    // A zero timeout returns at once with the answers present so far.
    if (spent >= timeout) break;
    // Sleep for the remaining time rounded up to whole milliseconds; a spurious wake-up loops. The
    // word is read under the lock, so a completion after it is read changes it and ends the sleep.
    const platform::Nanos wait = platform::rounded_up_to_millis(timeout - spent);
    const std::uint32_t seen = table.wakes_.load(std::memory_order_acquire);
    lock.unlock();
    platform::wait_word(table.wakes_, seen, wait);
    lock.lock();
  }
  // On timeout all_answered is false, and the slot copy still includes the pending slots.
  return WaitedAnswers{table.pending_ == 0, table.slots_};
}

}  // namespace qm::host
