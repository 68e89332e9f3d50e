// Whether glibc's malloc_trim could give the module's freed memory back to the system without the
// host's thread waiting for it (it cannot name an arena: it walks every arena of the process, each
// under its lock, the main arena first). The host's thread (this program's main thread) keeps a
// main arena like a scripting host's: --host-mib of blocks of 16 bytes to 4 KiB, every other one
// freed, then it frees and allocates such blocks flat out, timing each pair and counting its
// voluntary context switches (a wait for a lock sleeps). Beside it a module thread, --rounds times:
// fills --group-mib of its heap with blocks of a kilobyte (a group's hash nodes and small lists),
// frees all but every 64th, and (unless --no-trim) calls malloc_trim(0), timing it; then sleeps
// 200 ms. Prints the process's resident memory after each round, the trims' times, and the host's
// pairs: how many, the slowest, how many took over 20 us and 100 us, and its voluntary switches.
// Run once with and once without --no-trim. glibc only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#endif

#include "bench/bench_timing.hpp"
#include "platform/heap.hpp"

using namespace qm;

#if defined(__GLIBC__)
namespace {

using bench::Clock;
using bench::seconds_since;

std::uint64_t resident_mib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * 4096 / (1024 * 1024) : 0;
}

long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

std::size_t host_size(std::mt19937& rng) {
  // Mostly small blocks, some of a page or more (a script's tables and strings).
  const unsigned r = rng() % 100;
  return r < 90 ? 16 + rng() % 240 : 256 + rng() % 3840;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t host_mib = 64, group_mib = 128;
  int rounds = 20;
  bool trim = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-trim") {
      trim = false;
    } else if (a == "--host-mib" && i + 1 < argc) {
      host_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--group-mib" && i + 1 < argc) {
      group_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--host-mib N] [--group-mib N] [--rounds N] [--no-trim]\n", argv[0]);
      return 2;
    }
  }

  // The host's main arena: every other block freed, so that it holds free chunks of every size.
  std::mt19937 rng(7);
  std::vector<void*> host;
  for (std::size_t bytes = 0; bytes < host_mib << 20;) {
    const std::size_t size = host_size(rng);
    void* p = std::malloc(size);
    std::memset(p, 1, size);
    host.push_back(p);
    bytes += size;
  }
  for (std::size_t i = 0; i < host.size(); i += 2) {
    std::free(host[i]);
    host[i] = nullptr;
  }
  std::printf("host: %zu MiB in %zu blocks, every other one freed; resident %llu MiB\n", host_mib, host.size(),
              static_cast<unsigned long long>(resident_mib()));

  std::atomic<bool> done{false};
  std::vector<double> trims;
  std::thread module([&] {
    platform::mark_module_thread();
    constexpr std::size_t kBlock = 1024;
    const std::size_t count = (group_mib << 20) / kBlock;
    std::vector<char*> kept;
    for (int round = 0; round < rounds; ++round) {
      std::vector<char*> blocks(count);
      for (char*& b : blocks) {
        b = new char[kBlock];
        std::memset(b, 1, kBlock);
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (i % 64 == 0) {
          kept.push_back(blocks[i]);
        } else {
          delete[] blocks[i];
        }
      }
      if (trim) {
        const auto t0 = Clock::now();
        (void)malloc_trim(0);
        trims.push_back(seconds_since(t0));
      }
      std::printf("round %d: resident %llu MiB\n", round, static_cast<unsigned long long>(resident_mib()));
      for (char* b : kept) delete[] b;
      kept.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    done.store(true);
  });

  // The host's thread: replaces a random block, timing each malloc and free.
  std::uint64_t calls = 0, over20 = 0, over100 = 0;
  double slowest = 0;
  const long switches0 = voluntary_switches();
  while (!done.load(std::memory_order_relaxed)) {
    const std::size_t i = rng() % host.size();
    const std::size_t size = host_size(rng);
    const auto t0 = Clock::now();
    std::free(host[i]);
    host[i] = std::malloc(size);
    const double took = seconds_since(t0);
    static_cast<char*>(host[i])[0] = 1;
    ++calls;
    slowest = std::max(slowest, took);
    over20 += took > 20e-6;
    over100 += took > 100e-6;
  }
  const long switches = voluntary_switches() - switches0;
  module.join();

  std::sort(trims.begin(), trims.end());
  if (!trims.empty()) {
    std::printf("trims: %zu, median %.3f ms, max %.3f ms\n", trims.size(), 1e3 * trims[trims.size() / 2],
                1e3 * trims.back());
  } else {
    std::printf("trims: none\n");
  }
  std::printf("host: %llu free+malloc pairs, slowest %.1f us, %llu over 20 us, %llu over 100 us, %ld voluntary switches\n",
              static_cast<unsigned long long>(calls), 1e6 * slowest, static_cast<unsigned long long>(over20),
              static_cast<unsigned long long>(over100), switches);
  for (void* p : host) std::free(p);
  return 0;
}
#else
int main() {
  std::printf("bench_heap_trim: glibc only\n");
  return 0;
}
#endif
