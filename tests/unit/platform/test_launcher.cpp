// The launcher: the one module thread that runs the tasks handed to it, oldest first, while whoever
// hands them over goes on at once; a task is destroyed on the side of the thread that handed it over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/clock.hpp"
#include "platform/handback.hpp"
#include "platform/launcher.hpp"
#include "platform/wait_word.hpp"
#include "bounded_wait.hpp"
#include "platform/testing.hpp"

namespace qm::platform {
namespace {

using test::wait_until;

TEST(Launcher, RunsTasksInTurnOnAModuleThreadWhileTheCallerGoesOn) {
  // The first task holds the launcher until the test lets it go; the others are handed over
  // meanwhile, and every hand-over returns at once. The tasks keep their state, and the test lets
  // the launcher go however it ends.
  constexpr int kTasks = 100;
  struct Seen {
    std::atomic<std::uint32_t> gate{0};
    std::atomic<bool> holding{false};
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> on_module{0};
    void open() {
      gate = 1;
      wake_word_all(gate);
    }
    std::size_t ran() {
      std::lock_guard guard(lock);
      return order.size();
    }
  };
  const auto seen = std::make_shared<Seen>();
  struct Opener {
    Seen& seen;
    ~Opener() { seen.open(); }
  } opener{*seen};
  ASSERT_TRUE(launch([seen] {
    seen->holding = true;
    while (seen->gate.load() == 0) wait_word(seen->gate, 0, 10ms);
  }));
  ASSERT_TRUE(wait_until([&] { return seen->holding.load(); }));

  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(launch([seen, i] {
      if (on_module_thread()) seen->on_module.fetch_add(1);
      std::lock_guard guard(seen->lock);
      seen->order.push_back(i);
    }));
  }
  EXPECT_EQ(seen->ran(), 0u) << "a task ran while the launcher was held";
  seen->open();
  ASSERT_TRUE(wait_until([&] { return seen->ran() == kTasks; }));
  std::vector<int> expected(kTasks);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard guard(seen->lock);
  EXPECT_EQ(seen->order, expected);
  EXPECT_EQ(seen->on_module.load(), kTasks);
}

TEST(Launcher, ATaskHandedOverByTheHostIsDestroyedOnTheHostsSide) {
  struct Watched {
    std::atomic<int>& destroyed;
    std::atomic<int>& on_module;
    ~Watched() {
      if (on_module_thread()) on_module.fetch_add(1);
      destroyed.fetch_add(1);
    }
  };
  std::atomic<int> destroyed{0};
  std::atomic<int> on_module{0};
  std::atomic<bool> ran{false};
  free_returns();
  ASSERT_TRUE(launch([&, watched = std::make_shared<Watched>(destroyed, on_module)] { ran = true; }));
  ASSERT_TRUE(wait_until([&] { return ran.load() && returns_waiting(false); }));
  EXPECT_EQ(destroyed.load(), 0) << "the launcher destroyed what this thread made";
  free_returns();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(on_module.load(), 0);
}

}  // namespace
}  // namespace qm::platform
