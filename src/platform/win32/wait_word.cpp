/*
 * Blocks a thread on a 32-bit atomic word, and wakes the threads waiting on it, through the
 * Windows address-wait calls, which sleep only while the word still holds the expected value.
 */
#include "platform/wait_word.hpp"

#include <windows.h>

namespace qm::platform {

void wait_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected, Nanos timeout) {
  if (timeout <= Nanos::zero()) return;
  std::uint64_t ms = millis_rounded_up(timeout);
  // INFINITE would mean waiting without a timeout, so a longer timeout is capped just below it.
  if (ms >= INFINITE) ms = INFINITE - 1;
  WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &expected, sizeof expected, static_cast<DWORD>(ms));
}

void wake_word_all(const std::atomic<std::uint32_t>& word) {
  WakeByAddressAll(const_cast<std::atomic<std::uint32_t>*>(&word));
}

void wake_word_one(const std::atomic<std::uint32_t>& word) {
  WakeByAddressSingle(const_cast<std::atomic<std::uint32_t>*>(&word));
}

}  // namespace qm::platform
