#pragma once
// For tests: handles on this layer's locks and tables, which a test holds to see that a caller only
// tries a lock, or reads or sets a peer's entry directly; the LAN supervisor's listeners and next
// check; an answer's bytes in one text. Included by tests (and by server_slot.cpp, which defines the
// server lock's handle).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "http/answer.hpp"
#include "http/lan_supervisor.hpp"
#include "http/peer_table.hpp"
#include "http/server.hpp"
#include "http/server_slot.hpp"
#include "platform/mutex.hpp"

namespace qm::http {

// A slot's server lock (defined beside the server slot).
platform::Mutex& server_slot_lock(CurrentServer& slot);

}  // namespace qm::http

namespace qm::http {

struct TestAccess {
  // The locks of the LAN state and of the error text.
  static platform::Mutex& lan_lock(const Server& server) QM_RETURN_CAPABILITY(server.lan_lock_) { return server.lan_lock_; }
  static platform::Mutex& error_lock(const Server& server) QM_RETURN_CAPABILITY(server.error_lock_) { return server.error_lock_; }
  // The peer lock, and the entries it guards; the server goes through the table's operations.
  static platform::Mutex& peer_lock(PeerTable& table) QM_RETURN_CAPABILITY(table.lock_) { return table.lock_; }
  static PeerEntries& entries_locked(PeerTable& table) QM_REQUIRES(table.lock_) { return table.entries_; }
  // Under the peer lock: the number of entries, and a copy of the peer's entry (none when it has none).
  static std::size_t size(PeerTable& table) {
    platform::MutexLock guard(table.lock_);
    return table.entries_.size();
  }
  static std::optional<ClientEntry> find(PeerTable& table, const PeerAddress& peer) {
    platform::MutexLock guard(table.lock_);
    const auto it = table.entries_.find(peer);
    if (it == table.entries_.end()) return std::nullopt;
    return it->second;
  }

  // The supervisor's current listener, the older ones told to stop, and its next check's instant.
  static const std::shared_ptr<LanListener>& current(const LanSupervisor& s) { return s.current_; }
  static const std::deque<std::shared_ptr<LanListener>>& old_listeners(const LanSupervisor& s) { return s.old_; }
  static platform::Instant next_check(const LanSupervisor& s) { return s.next_check_; }
};

// Every byte of an answer in one text.
inline std::string flat(const Answer& answer) {
  std::string out;
  out.reserve(answer.size());
  out += answer.text;
  if (answer.shared) out += *answer.shared;
  out += answer.tail;
  return out;
}

}  // namespace qm::http
