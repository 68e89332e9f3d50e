#include "platform/launcher.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/handback.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"
#include "platform/time.hpp"
#include "platform/wait_word.hpp"

namespace qm::platform {

namespace {

// One task on its way: made on the side of the thread that hands it over, and destroyed there.
struct Task {
  std::function<void()> run;
  Task* next = nullptr;
};

// How long the launcher sleeps at most between two looks at its list when nothing wakes it.
constexpr Nanos kIdleWait = 10s;

struct Launcher {
  // The tasks handed over and not yet taken, newest first. A push publishes its task with release;
  // the launcher takes the whole list with acquire.
  std::atomic<Task*> tasks{nullptr};
  // Bumped after every push (release); the launcher reads it (acquire) before it takes the list
  // and sleeps only while it still holds that value, so a push after the take ends the sleep.
  std::atomic<std::uint32_t> word{0};
  // Set (release) once the launcher's thread exists; never cleared, since the launcher never ends.
  std::atomic<bool> running{false};
  // Held while the launcher's thread is created, by whoever finds it not running: the host's
  // threads, before any thread of the module exists (and, at most, a thread the new launcher
  // started while the creator has not set `running` yet, which then waits for that creator).
  Mutex creation;
};

// One per process by its nature: the thread that starts the module's threads for the host's calls
// (src/concurrency.md), reached by `launch` from wherever a thread must be started. Never
// destroyed: the launcher runs until the process ends.
Launcher& launcher() {
  static Launcher* made = new Launcher();
  return *made;
}

// Runs the tasks taken in one look, oldest first, and lets each go on its own side.
void run_tasks(Task* newest_first) {
  Task* oldest_first = nullptr;
  while (newest_first != nullptr) {
    Task* next = newest_first->next;
    newest_first->next = oldest_first;
    oldest_first = newest_first;
    newest_first = next;
  }
  while (oldest_first != nullptr) {
    SidedPtr<Task> task(oldest_first);
    oldest_first = task->next;
    try {
      task->run();
    } catch (...) {
      // A task catches its own faults; nothing may end the launcher.
    }
  }
}

void serve(Launcher& l) {
  for (;;) {
    const std::uint32_t seen = l.word.load(std::memory_order_acquire);
    Task* taken = l.tasks.exchange(nullptr, std::memory_order_acquire);
    if (taken != nullptr) {
      run_tasks(taken);
      free_returns();  // the tasks' threads and records may have handed module blocks back
      continue;
    }
    wait_word(l.word, seen, kIdleWait);
  }
}

Result<void, std::string> start_launcher(Launcher& l) {
  MutexLock guard(l.creation);
  if (l.running.load(std::memory_order_acquire)) return {};
  // At normal: a thread that lowers itself may be started from here, and one that must run at
  // normal (the wake thread) can be, which a below-normal creator could not give it.
  if (auto started = spawn_thread(kLauncherName, Priority::normal, [&l] { serve(l); }); !started) return started;
  l.running.store(true, std::memory_order_release);
  return {};
}

}  // namespace

Result<void, std::string> launch(std::function<void()> task) {
  Launcher& l = launcher();
  if (!l.running.load(std::memory_order_acquire)) {
    if (auto started = start_launcher(l); !started) return started;
  }
  Task* pushed = make_sided_unique<Task>(Task{std::move(task)}).release();
  pushed->next = l.tasks.load(std::memory_order_relaxed);
  while (!l.tasks.compare_exchange_weak(pushed->next, pushed, std::memory_order_release, std::memory_order_relaxed)) {
  }
  l.word.fetch_add(1, std::memory_order_release);
  wake_word_one(l.word);
  return {};
}

}  // namespace qm::platform
