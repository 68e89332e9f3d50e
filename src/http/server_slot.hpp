#pragma once
// The server slot: the running server that `start` and `stop` swap, and the counters they keep
// beside it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace qm::http {

class Server;

// The process has one, in its context, used by the host's calls only; tests make their own.
class CurrentServer {
 public:
  CurrentServer() = default;
  CurrentServer(const CurrentServer&) = delete;
  CurrentServer& operator=(const CurrentServer&) = delete;

  // Puts `next` (possibly empty) in the slot, waiting for the server lock, which is held only for
  // the swap; returns what was there.
  std::shared_ptr<Server> swap(std::shared_ptr<Server> next);

  // Only tries the server lock: busy when it is held right now; otherwise the running server, or an
  // empty reference when none runs.
  platform::Tried<std::shared_ptr<Server>> try_get();

  // Adds 1 to the server generation and returns the new value (the first `start` gives 1).
  std::uint64_t next_generation();

  // The LAN change counter: `start` adds 1 after every swap, every change of a server's LAN state
  // adds 1 (each server is handed it when made).
  std::atomic<std::uint64_t>& lan_changes() { return lan_changes_; }

 private:
  friend platform::Mutex& server_slot_lock(CurrentServer& slot) QM_RETURN_CAPABILITY(slot.lock_);

  platform::Mutex lock_;
  std::shared_ptr<Server> server_ QM_GUARDED_BY(lock_);
  // Relaxed counters: each is read on its own (the generation is copied into its server before the
  // server is published under the server lock).
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> lan_changes_{0};
};

}  // namespace qm::http
