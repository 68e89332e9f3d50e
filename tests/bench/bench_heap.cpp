// What an allocation costs the host's thread and a module thread: nanoseconds per new and delete of
// one block (in batches of 256 blocks, made and then freed), by block size, for the host's thread
// alone, a module thread alone, and the host's thread while three module threads allocate flat out
// beside it; and what a block that one side frees for the other costs, the free and the owner's
// later `free_returns`, timed apart. Medians of 7 runs. Arguments: the block sizes to measure (all
// of them when none is given). On Windows the module's threads have a heap of their own; elsewhere,
// and before they did, every thread shares the system's allocator.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "bench/bench_timing.hpp"
#include "platform/handback.hpp"

using namespace qm;

namespace {

constexpr int kBatch = 256;
constexpr int kRuns = 7;

// Nanoseconds per new and delete of `size`-byte blocks on the calling thread.
double pair_ns(std::size_t size) {
  std::vector<void*> blocks(kBatch);
  return bench::median_ns_per_item(
      [&] {
        for (void*& block : blocks) {
          block = ::operator new(size);
          static_cast<volatile char*>(block)[0] = 1;
        }
        for (void* block : blocks) ::operator delete(block);
      },
      kBatch, kRuns);
}

// Runs `body` on a thread marked as the module's and returns its result.
double on_module_thread(double (*body)(std::size_t), std::size_t size) {
  double result = 0;
  std::thread([&] {
    platform::mark_module_thread();
    result = body(size);
    platform::free_returns();
  }).join();
  return result;
}

// The host's figure while three module threads allocate and free blocks of the same size.
double host_beside_busy_module_threads(std::size_t size) {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      platform::mark_module_thread();
      running.fetch_add(1);
      std::vector<void*> blocks(kBatch);
      while (!stop.load(std::memory_order_relaxed)) {
        for (void*& block : blocks) block = ::operator new(size);
        for (void* block : blocks) ::operator delete(block);
      }
      platform::free_returns();
    });
  }
  while (running.load() < 3) std::this_thread::yield();
  const double ns = pair_ns(size);
  stop = true;
  for (std::thread& t : busy) t.join();
  return ns;
}

// A module thread that runs one step at a time for the host's thread.
class ModuleWorker {
 public:
  ModuleWorker()
      : thread_([this] {
          platform::mark_module_thread();
          for (;;) {
            void (*step)(ModuleWorker&) = step_.load(std::memory_order_acquire);
            if (step == nullptr) {
              std::this_thread::yield();
              continue;
            }
            if (step == &ModuleWorker::end) return;
            step(*this);
            step_.store(nullptr, std::memory_order_release);
          }
        }) {}
  ~ModuleWorker() {
    step_.store(&ModuleWorker::end, std::memory_order_release);
    thread_.join();
  }
  void run(void (*step)(ModuleWorker&)) {
    step_.store(step, std::memory_order_release);
    while (step_.load(std::memory_order_acquire) != nullptr) std::this_thread::yield();
  }

  std::size_t size = 0;
  std::vector<void*> blocks = std::vector<void*>(kBatch);
  double drain_seconds = 0;

 private:
  static void end(ModuleWorker&) {}
  std::atomic<void (*)(ModuleWorker&)> step_{nullptr};
  std::thread thread_;
};

// Nanoseconds per block that a module thread makes and the host frees: the host's free (a hand
// back) and the module thread's `free_returns` afterwards, timed apart, in batches as above.
void handed_back(std::size_t size, double& host_free_ns, double& module_drain_ns) {
  constexpr int kBatches = 64;
  ModuleWorker module;
  module.size = size;
  std::vector<double> frees, drains;
  for (int run = 0; run < kRuns; ++run) {
    double free_seconds = 0;
    module.drain_seconds = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
      module.run([](ModuleWorker& m) {
        for (void*& block : m.blocks) block = ::operator new(m.size);
      });
      const auto t0 = bench::Clock::now();
      for (void* block : module.blocks) ::operator delete(block);
      free_seconds += bench::seconds_since(t0);
      module.run([](ModuleWorker& m) {
        const auto t1 = bench::Clock::now();
        platform::free_returns();
        m.drain_seconds += bench::seconds_since(t1);
      });
    }
    frees.push_back(free_seconds * 1e9 / (kBatches * kBatch));
    drains.push_back(module.drain_seconds * 1e9 / (kBatches * kBatch));
  }
  host_free_ns = bench::median(frees);
  module_drain_ns = bench::median(drains);
}

}  // namespace

int main(int argc, char** argv) {
  // Block sizes to measure, or all of them.
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {16, 64, 256, 1024, 4096, 65536, 1 << 20};
  std::printf("bench_heap: ns per new and delete of one block (batches of %d, median of %d runs)\n", kBatch, kRuns);
  std::printf("%8s %10s %10s %16s %16s %16s\n", "bytes", "host", "module", "host, 3 busy", "host frees mod.",
              "module drains");
  for (const std::size_t size : sizes) {
    const double host = pair_ns(size);
    const double module = on_module_thread(pair_ns, size);
    const double busy = host_beside_busy_module_threads(size);
    double host_free = 0, drain = 0;
    handed_back(size, host_free, drain);
    std::printf("%8zu %10.1f %10.1f %16.1f %16.1f %16.1f\n", size, host, module, busy, host_free, drain);
  }
  // An empty `free_returns`, as the host runs it at the end of every frame.
  std::vector<double> empty;
  for (int run = 0; run < kRuns; ++run) {
    empty.push_back(bench::per_run([] {
                      for (int i = 0; i < 1000; ++i) platform::free_returns();
                    }, 0.05) * 1e9 / 1000);
  }
  std::printf("bench_heap: an empty free_returns %.1f ns\n", bench::median(empty));
  return 0;
}
