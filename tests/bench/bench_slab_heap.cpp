// What a small block of the module's threads' tables costs from the module's slabs against the
// system's allocator: nanoseconds per allocation and free of one block (in batches of 256 blocks,
// made and then freed in another order), by block size, on one thread and on each of two threads
// at once (as the sampler and the builder allocate), and what the slabs then hold. Medians of 7
// runs.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "bench/bench_timing.hpp"
#include "platform/slab_heap.hpp"

using namespace qm;

namespace {

constexpr int kBatch = 256;
constexpr int kRuns = 7;

// Nanoseconds per allocation and free of `size`-byte blocks, from the slabs or from operator new.
double pair_ns(platform::SlabHeap* heap, std::size_t size) {
  std::vector<void*> blocks(kBatch);
  return bench::median_ns_per_item(
      [&] {
        for (void*& block : blocks) {
          block = heap != nullptr ? heap->allocate(size) : ::operator new(size);
          static_cast<volatile char*>(block)[0] = 1;
        }
        for (int i = 0; i < kBatch; ++i) {  // every other block first, as tables free them
          void* block = blocks[static_cast<std::size_t>((i * 2) % kBatch + (i * 2) / kBatch)];
          if (heap != nullptr) {
            heap->free(block);
          } else {
            ::operator delete(block);
          }
        }
      },
      kBatch, kRuns);
}

// The slower of two threads' figures, both measuring at once.
double two_threads_ns(platform::SlabHeap* heap, std::size_t size) {
  double ns[2] = {0, 0};
  std::thread other([&] { ns[1] = pair_ns(heap, size); });
  ns[0] = pair_ns(heap, size);
  other.join();
  return std::max(ns[0], ns[1]);
}

}  // namespace

int main() {
  platform::SlabHeap heap(std::size_t{1} << 30);
  std::printf("%8s %12s %12s %7s %14s %14s %7s\n", "bytes", "new ns", "slabs ns", "ratio", "new 2 thr ns",
              "slabs 2 thr ns", "ratio");
  for (const std::size_t size : {16, 40, 48, 96, 200, 1000, 4000, 8192}) {
    const double a = pair_ns(nullptr, size);
    const double b = pair_ns(&heap, size);
    const double c = two_threads_ns(nullptr, size);
    const double d = two_threads_ns(&heap, size);
    std::printf("%8zu %12.1f %12.1f %7.2f %14.1f %14.1f %7.2f\n", size, a, b, b / a, c, d, d / c);
  }
  std::printf("slabs holding memory after the runs: %zu KiB; after give_back: ", heap.committed_bytes() >> 10);
  heap.give_back();
  std::printf("%zu KiB\n", heap.committed_bytes() >> 10);
  return 0;
}
