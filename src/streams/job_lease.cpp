/*
 * Releases the two guards a mesh stream holds for its job. A `JobLease` gives the job's claims
 * back through `release_page_job`, telling it whether the stream was replaced. A `JobTicket`
 * records an "error" end in the stream registry. Both release at most once: a move releases the
 * target's own claim first and empties the source. Both swallow exceptions.
 */
#include "streams/job_lease.hpp"

#include "platform/time.hpp"
#include "base/fault.hpp"
#include "work/page_jobs.hpp"

namespace qm::streams {

void release_job_lease(work::TerrainState& state, const StreamControl& control, std::uint64_t job_id) {
  // Whether the stream was replaced is asked through the lambda, by reference to `control`.
  work::release_page_job(state, job_id, [&control] { return control.is_replaced(); });
}

JobLease& JobLease::operator=(JobLease&& other) noexcept {
  if (this != &other) {
    // The lease being overwritten gives its own claims back before taking the other's.
    release();
    state_ = std::move(other.state_);
    control_ = std::move(other.control_);
    job_id_ = other.job_id_;
    other.state_.reset();
    other.control_.reset();
  }
  return *this;
}

void JobLease::release() noexcept {
  // An empty state means already released or moved from, so later calls do nothing.
  if (!state_) return;
  work::TerrainStateRef state = std::move(state_);
  StreamControlRef control = std::move(control_);
  // The members are emptied before the release runs, so a throw or a second call cannot release
  // the same job twice.
  state_.reset();
  control_.reset();
  try {
    if (control) {
      release_job_lease(*state, *control, job_id_);
    } else {
      // A lease without a control passes a default-constructed `StreamControl`.
      StreamControl unreplaced;
      release_job_lease(*state, unreplaced, job_id_);
    }
  } catch (...) {
    (void)base::caught_message();
    // When the release throws, the workers are still woken.
    unpark_workers(*state);
  }
}

JobTicket& JobTicket::operator=(JobTicket&& other) noexcept {
  if (this != &other) {
    close();
    registry_ = other.registry_;
    stream_id_ = other.stream_id_;
    other.registry_ = nullptr;
  }
  return *this;
}

void JobTicket::close() noexcept {
  // A null registry means closed or moved from.
  if (!registry_) return;
  StreamRegistry* registry = registry_;
  registry_ = nullptr;
  try {
    registry->stream_ended(stream_id_, EndReason::error, platform::monotonic_now());
  } catch (...) {
    (void)base::caught_message();
  }
}

}  // namespace qm::streams
