#pragma once
// For tests: the registry's lock, which a test holds to see that a caller only tries it, and copies
// of what the registry and a job's guards hold. Included by tests only.
#include <cstdint>
#include <vector>

#include "platform/mutex.hpp"
#include "streams/end_reason.hpp"
#include "streams/job_lease.hpp"
#include "streams/registry.hpp"

namespace qm::streams {

struct StreamsTestAccess {
  // The registry lock.
  static platform::Mutex& registry_lock(StreamRegistry& registry) QM_RETURN_CAPABILITY(registry.lock_) { return registry.lock_; }

  // Under the registry lock: the open streams, how many streams were ever opened, and the ends
  // counted for a reason.
  static std::vector<StreamRecord> open_streams(StreamRegistry& registry) {
    platform::MutexLock guard(registry.lock_);
    return registry.open_;
  }
  static std::uint64_t opened_count(StreamRegistry& registry) {
    platform::MutexLock guard(registry.lock_);
    return registry.opened_;
  }
  static std::uint64_t end_count(StreamRegistry& registry, EndReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    platform::MutexLock guard(registry.lock_);
    return index < registry.ends_.size() ? registry.ends_[index] : 0;
  }

  // Whether the lease still holds its job's claims, and the job and stream the guards name.
  static bool held(const JobLease& lease) { return lease.state_ != nullptr; }
  static std::uint64_t job_id(const JobLease& lease) { return lease.job_id_; }
  static std::uint64_t stream_id(const JobTicket& ticket) { return ticket.stream_id_; }
};

}  // namespace qm::streams
