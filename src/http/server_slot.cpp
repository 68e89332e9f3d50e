#include "http/server_slot.hpp"

#include <mutex>

#include "http/server.hpp"
#include "http/testing.hpp"

namespace qm::http {

std::shared_ptr<Server> CurrentServer::swap(std::shared_ptr<Server> next) {
  std::lock_guard guard(lock_);
  server_.swap(next);
  return next;
}

platform::Tried<std::shared_ptr<Server>> CurrentServer::try_get() {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return platform::busy();
  return server_;
}

std::mutex& server_slot_lock(CurrentServer& slot) { return slot.lock_; }

std::uint64_t CurrentServer::next_generation() { return generation_.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace qm::http
