/*
 * Reads the POSIX monotonic and per-thread CPU clocks as nanosecond durations, and sleeps for a
 * duration, with a negative one treated as zero.
 */
#include "platform/clock.hpp"

#include <cerrno>
#include <ctime>

namespace qm::platform {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec));
}

Nanos thread_cpu_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + Nanos(ts.tv_nsec);
}

void sleep_for(Nanos d) {
  if (d < Nanos::zero()) d = Nanos::zero();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec req{static_cast<time_t>(whole.count()), static_cast<long>((d - whole).count())};
  // On an interruption nanosleep writes the time still left into req, so each retry after EINTR
  // sleeps only the remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace qm::platform
