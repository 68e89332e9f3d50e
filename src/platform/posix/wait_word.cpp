/*
 * Waits on and wakes a 32-bit atomic word through the Linux futex system call, in its
 * process-private form.
 */
#include "platform/wait_word.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace qm::platform {

namespace {
long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), op, value, timeout, nullptr, 0);
}
}  // namespace

void wait_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected, Nanos timeout) {
  if (timeout <= Nanos::zero()) return;  // zero would mean "forever" to the kernel
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{static_cast<time_t>(whole.count()), static_cast<long>((timeout - whole).count())};
  // The kernel sleeps only while the word still holds expected, and returns early on a wake, a
  // signal or the time-out; the result is ignored, so callers check the word again.
  futex(word, FUTEX_WAIT_PRIVATE, expected, &ts);
}

void wake_word_all(const std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

void wake_word_one(const std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr); }

}  // namespace qm::platform
