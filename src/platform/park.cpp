/*
 * Passes a one-shot wake token through an atomic word: unpark sets it to 1 and wakes the sleeper,
 * and park takes it or sleeps on the word until timed out.
 */
#include "platform/park.hpp"

#include "platform/clock.hpp"
#include "platform/wait_word.hpp"

namespace qm::platform {

void Parker::unpark() {
  if (state_.exchange(1, std::memory_order_release) == 0) wake_word_one(state_);
}

void Parker::park(Nanos timeout) {
  const Instant start = monotonic_now();
  for (;;) {
    if (state_.exchange(0, std::memory_order_acquire) == 1) return;
    const Nanos elapsed = saturating_sub(monotonic_now(), start);
    if (elapsed >= timeout) return;
    // An unpark landing after the exchange leaves the word at 1, so this wait returns at once
    // instead of sleeping.
    wait_word(state_, 0, timeout - elapsed);
  }
}

std::shared_ptr<Parker> current_parker() {
  // A thread's own token: only that thread parks on it.
  thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

}  // namespace qm::platform
