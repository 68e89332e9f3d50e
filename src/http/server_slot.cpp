/*
 * CurrentServer holds the running server behind a lock and hands out generation numbers; swap
 * returns the previous server, and try_get reports busy instead of waiting.
 */
#include "http/server_slot.hpp"

#include <mutex>

#include "http/server.hpp"
#include "http/testing.hpp"
#include "platform/mutex.hpp"

namespace qm::http {

std::shared_ptr<Server> CurrentServer::swap(std::shared_ptr<Server> next) {
  platform::MutexLock guard(lock_);
  server_.swap(next);
  return next;
}

platform::Tried<std::shared_ptr<Server>> CurrentServer::try_get() {
  platform::UniqueLock guard(lock_, std::defer_lock);
  if (!guard.try_lock()) return platform::busy();
  return server_;
}

platform::Mutex& server_slot_lock(CurrentServer& slot) { return slot.lock_; }

// Returns the counter's value after the add, not before it.
std::uint64_t CurrentServer::next_generation() { return generation_.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace qm::http
