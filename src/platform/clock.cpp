#include "platform/clock.hpp"

namespace qm::platform {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return monotonic_now(); }
  void sleep(Nanos d) override { sleep_for(d); }
};

}  // namespace

Clock& system_clock() {
  // The system's clock holds no state of its own; detached threads may still read it while the
  // process exits: never destroyed.
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace qm::platform
