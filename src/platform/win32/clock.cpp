/*
 * Reads the platform performance counter as monotonic nanoseconds, sums the calling thread's
 * kernel and user CPU time, and sleeps in whole milliseconds.
 */
#include "platform/clock.hpp"

#include <windows.h>

namespace qm::platform {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  // The counter's frequency is read once, at the first call, and kept for the rest of the process.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::int64_t ticks = counter.QuadPart;
  // Split to keep ticks * 1e9 from overflowing.
  constexpr std::int64_t kNanosPerSecond = std::nano::den;
  // Whole seconds are scaled first, then only the remainder: ticks 25 at frequency 10 give 2 s
  // plus 5 * 1e9 / 10 ns, so 2.5e9 ns.
  return time_point(Nanos((ticks / frequency) * kNanosPerSecond + (ticks % frequency) * kNanosPerSecond / frequency));
}

Nanos thread_cpu_now() noexcept {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return Nanos::zero();
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return Nanos(static_cast<Nanos::rep>((ticks(kernel) + ticks(user)) * 100));  // 100 ns units
}

void sleep_for(Nanos d) {
  const std::uint64_t ms = millis_rounded_up(d);
  // Capped one below INFINITE, so a very long duration still ends instead of sleeping forever.
  Sleep(static_cast<DWORD>(ms > 0xFFFFFFFEull ? 0xFFFFFFFEull : ms));
}

}  // namespace qm::platform
