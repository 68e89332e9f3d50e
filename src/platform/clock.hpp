#pragma once
#include "platform/time.hpp"

namespace qm::platform {

// The CPU time the calling thread has used (CLOCK_THREAD_CPUTIME_ID; GetThreadTimes on Windows, in
// the scheduler's ticks): for probes that tell work from preemption.
Nanos thread_cpu_now() noexcept;

// Sleeps the calling thread for at least the given time (none when it is not positive).
void sleep_for(Nanos d);

// The time that a loop with deadlines and retries is measured by, as an object: the monotonic clock
// and a sleep on it, or in tests a clock that the test moves itself.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Waits at least `d` of this clock.
  virtual void sleep(Nanos d) = 0;
};

// The monotonic clock and `sleep_for` (one process-wide object, never destroyed).
Clock& system_clock();

}  // namespace qm::platform
