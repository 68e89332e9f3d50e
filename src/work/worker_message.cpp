/*
 * Keeps the first worker message and drives the change signal: a counter under the change lock,
 * plus a wake word that wait_for_change sleeps on.
 */
#include "work/worker_message.hpp"

#include <mutex>

#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/wait_word.hpp"

namespace qm::work {

void record_panic(TerrainState& state, std::string message) {
  {
    platform::MutexLock hold(state.message_lock);
    // A later message is dropped, but notify_all still follows, so waiters wake and reread.
    if (!state.message) state.message = std::move(message);
  }
  notify_all(state);
}

std::optional<std::string> worker_message(TerrainState& state) {
  platform::MutexLock hold(state.message_lock);
  return state.message;
}

void notify_all(TerrainState& state) {
  {
    platform::MutexLock hold(state.change_lock);
    state.change_counter += 1;
  }
  // Bumped after the counter, outside its lock: a waiter that read the word before unlocking finds
  // it changed.
  state.wake_word.fetch_add(1, std::memory_order_seq_cst);
  platform::wake_word_all(state.wake_word);
}

std::uint64_t change_counter(TerrainState& state) {
  platform::MutexLock hold(state.change_lock);
  return state.change_counter;
}

std::uint64_t wait_for_change(TerrainState& state, std::uint64_t last_seen, platform::Instant deadline) {
  platform::UniqueLock hold(state.change_lock);
  for (;;) {
    if (state.change_counter != last_seen) return state.change_counter;
    const platform::Instant now = platform::monotonic_now();
    if (now >= deadline) return state.change_counter;
    // The word is read before the lock is let go: a notify_all after this point bumps it.
    const std::uint32_t word = state.wake_word.load(std::memory_order_seq_cst);
    hold.unlock();
    // The timeout is the time left, rounded up to whole milliseconds; after any wake the loop
    // relocks and rechecks both the counter and the deadline.
    platform::wait_word(state.wake_word, word, platform::rounded_up_to_millis(deadline - now));
    hold.lock();
  }
}

}  // namespace qm::work
