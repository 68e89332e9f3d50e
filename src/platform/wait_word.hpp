#pragma once
#include <atomic>
#include <cstdint>

#include "platform/time.hpp"

namespace qm::platform {

// Waits while `word` holds `expected`, at most `timeout` (futex / WaitOnAddress). Spurious returns
// are possible; callers re-check their condition. A timeout that is not positive returns at once.
void wait_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected, Nanos timeout);

void wake_word_all(const std::atomic<std::uint32_t>& word);
void wake_word_one(const std::atomic<std::uint32_t>& word);

}  // namespace qm::platform
