// The heaps of the two sides: where the module has heaps of its own (Windows), a block freed on the
// other side's thread waits for its own side, and a thread's thread_locals are destroyed before the
// storage they live in is freed, on every kind of thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/handback.hpp"
#include "platform/heap.hpp"
#include "platform/testing.hpp"
#include "platform/thread.hpp"

namespace qm::platform {
namespace {

#ifdef _WIN32
constexpr bool kOwnHeaps = true;
#else
constexpr bool kOwnHeaps = false;  // glibc's allocator stays
#endif

constexpr Nanos kHang = 20s;  // a limit that only a hang reaches

// One module thread for a whole test, running one step at a time: starting and ending a thread
// frees blocks across the sides itself, so it happens outside what the test looks at. A step is a
// plain function and a pointer, so that handing it over allocates nothing.
class ModuleThread {
 public:
  ModuleThread()
      : thread_([this] {
          mark_module_thread();
          serve();
        }) {}
  ~ModuleThread() {
    run([](void*) {}, nullptr, true);
    thread_.join();
  }

  // Runs `step(arg)` on the module thread and returns once it has.
  void run(void (*step)(void*), void* arg, bool last = false) {
    arg_ = arg;
    last_ = last;
    step_.store(step, std::memory_order_release);
    const Instant start = monotonic_now();
    while (step_.load(std::memory_order_acquire) != nullptr) {
      ASSERT_LT(monotonic_now() - start, kHang) << "the module thread did not run its step";
      std::this_thread::yield();
    }
  }

 private:
  void serve() {
    const Instant start = monotonic_now();
    for (;;) {
      void (*step)(void*) = step_.load(std::memory_order_acquire);
      if (step == nullptr) {
        if (monotonic_now() - start > kHang) return;
        std::this_thread::yield();
        continue;
      }
      step(arg_);
      const bool last = last_;
      step_.store(nullptr, std::memory_order_release);
      if (last) return;
    }
  }

  std::atomic<void (*)(void*)> step_{nullptr};
  void* arg_ = nullptr;
  bool last_ = false;
  std::thread thread_;
};

enum class Side { host, module };

struct Made {
  const char* name;
  void* (*make)();
  void (*give)(void*);
};

const Made kKinds[] = {
    {"operator new", [] { return ::operator new(24); }, [](void* p) { ::operator delete(p); }},
    {"aligned new", [] { return ::operator new(24, std::align_val_t{64}); },
     [](void* p) { ::operator delete(p, std::align_val_t{64}); }},
    {"malloc", [] { return std::malloc(24); }, [](void* p) { std::free(p); }},
    {"calloc", [] { return std::calloc(3, 8); }, [](void* p) { std::free(p); }},
};

// Empties the returns of both sides.
void free_all_returns(ModuleThread& module) {
  free_returns();
  module.run([](void*) { free_returns(); }, nullptr);
}

TEST(Heap, ABlockFreedOnTheOtherSideWaitsForItsOwnSide) {
  if (!kOwnHeaps) GTEST_SKIP() << "one allocator serves both sides here";
  ModuleThread module;
  for (const Made& kind : kKinds) {
    for (const Side maker : {Side::host, Side::module}) {
      SCOPED_TRACE(std::string(kind.name) + (maker == Side::host ? " made by the host" : " made by a module thread"));
      const bool module_made = maker == Side::module;
      free_all_returns(module);
      struct Step {
        const Made* kind;
        void* block;
      } step{&kind, nullptr};
      const auto make = [](void* s) { static_cast<Step*>(s)->block = static_cast<Step*>(s)->kind->make(); };
      const auto give = [](void* s) { static_cast<Step*>(s)->kind->give(static_cast<Step*>(s)->block); };
      if (module_made) {
        module.run(make, &step);
        give(&step);
      } else {
        make(&step);
        module.run(give, &step);
      }
      ASSERT_NE(step.block, nullptr);
      EXPECT_TRUE(heap_returns_waiting(module_made)) << "freed at once into the other side's heap";
      EXPECT_FALSE(heap_returns_waiting(!module_made));
      if (module_made) {
        free_returns();  // the host's: not this block's side
        EXPECT_TRUE(heap_returns_waiting(true));
        module.run([](void*) { free_returns(); }, nullptr);
      } else {
        module.run([](void*) { free_returns(); }, nullptr);
        EXPECT_TRUE(heap_returns_waiting(false));
        free_returns();
      }
      EXPECT_FALSE(heap_returns_waiting(module_made)) << "its own side freed it";
    }
  }
}

TEST(Heap, ABlockFreedOnItsOwnSideIsFreedAtOnce) {
  if (!kOwnHeaps) GTEST_SKIP() << "one allocator serves both sides here";
  ModuleThread module;
  free_all_returns(module);
  for (const Made& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    kind.give(kind.make());
    module.run([](void* k) { static_cast<const Made*>(k)->give(static_cast<const Made*>(k)->make()); },
               const_cast<Made*>(&kind));
    EXPECT_FALSE(heap_returns_waiting(false));
    EXPECT_FALSE(heap_returns_waiting(true));
  }
}

// realloc on the other side's thread gives a block of the caller's side with the bytes that fit,
// and hands the old block back; on its own side it keeps the bytes too.
TEST(Heap, ReallocKeepsTheBytesOnEitherSide) {
  ModuleThread module;
  free_all_returns(module);
  struct Step {
    unsigned char* block = nullptr;
  } step;
  module.run(
      [](void* s) {
        auto* block = static_cast<unsigned char*>(std::malloc(100));
        for (int i = 0; i < 100; ++i) block[i] = static_cast<unsigned char>(i + 1);
        static_cast<Step*>(s)->block = block;
      },
      &step);
  ASSERT_NE(step.block, nullptr);
  for (const std::size_t size : {std::size_t{300}, std::size_t{40}, std::size_t{4000}}) {
    SCOPED_TRACE(size);
    auto* moved = static_cast<unsigned char*>(std::realloc(step.block, size));
    ASSERT_NE(moved, nullptr);
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 40); ++i) ASSERT_EQ(moved[i], i + 1) << i;
    step.block = moved;
  }
  if (kOwnHeaps) {
    EXPECT_TRUE(heap_returns_waiting(true)) << "the module thread's block went back to its side";
    EXPECT_FALSE(heap_returns_waiting(false)) << "the host's own reallocs stay on its side";
  }
  module.run(
      [](void* s) {
        auto* step = static_cast<Step*>(s);
        free_returns();
        step->block = static_cast<unsigned char*>(std::realloc(step->block, 50));  // back to the module
      },
      &step);
  ASSERT_NE(step.block, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(step.block[i], i + 1) << i;
  if (kOwnHeaps) {
    EXPECT_TRUE(heap_returns_waiting(false));
  }
  module.run([](void* s) { std::free(static_cast<Step*>(s)->block); }, &step);
  free_all_returns(module);
  EXPECT_FALSE(heap_returns_waiting(false));
  EXPECT_FALSE(heap_returns_waiting(true));
  // realloc of nothing is malloc, and to nothing frees.
  void* fresh = std::realloc(nullptr, 10);
  ASSERT_NE(fresh, nullptr);
  std::free(std::realloc(fresh, 0));
}

TEST(Heap, OverAlignedBlocksKeepTheirAlignmentOnBothSides) {
  ModuleThread module;
  for (const std::size_t alignment : {std::size_t{32}, std::size_t{64}, std::size_t{4096}}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{5000}}) {
      struct Step {
        std::size_t alignment, size;
        void* block;
      } step{alignment, size, nullptr};
      const auto make = [](void* s) {
        auto* step = static_cast<Step*>(s);
        step->block = ::operator new(step->size, std::align_val_t{step->alignment});
        std::memset(step->block, 0xab, step->size);
      };
      make(&step);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(step.block) % alignment, 0u) << alignment << " " << size;
      module.run([](void* s) { ::operator delete(static_cast<Step*>(s)->block, std::align_val_t{static_cast<Step*>(s)->alignment}); },
                 &step);
      module.run(make, &step);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(step.block) % alignment, 0u) << alignment << " " << size;
      ::operator delete(step.block, std::align_val_t{alignment});
    }
  }
  free_all_returns(module);
}

TEST(Heap, SizesThatCannotBeMadeAreRefused) {
  if (!kOwnHeaps) GTEST_SKIP() << "the system's allocator (and a sanitizer's) decides here";
  volatile std::size_t huge = SIZE_MAX - 8;  // kept from the compiler, which would fold it
  volatile std::size_t half = SIZE_MAX / 2 + 1;
  errno = 0;
  EXPECT_EQ(std::calloc(half, 2), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(std::malloc(huge), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
}

// A thread_local's destructor reads another thread_local that the thread set: it must still be
// there, not made again from nothing because its storage went first.
thread_local int teardown_marker = 0;
std::atomic<int> seen_at_teardown{-1};

struct ReadsTheMarkerWhenDestroyed {
  ~ReadsTheMarkerWhenDestroyed() { seen_at_teardown.store(teardown_marker); }
};
thread_local ReadsTheMarkerWhenDestroyed marker_reader;

void set_the_marker() {
  teardown_marker = 7;
  static_cast<void>(&marker_reader);  // made now, destroyed when the thread ends
}

TEST(ThreadTeardown, ThreadLocalsAreDestroyedBeforeTheirStorageIsFreed) {
  const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
      {"std::thread", [] { std::thread(set_the_marker).join(); }},
      {"spawn_thread", [] { ASSERT_TRUE(spawn_thread("qm teardown", Priority::normal, set_the_marker)); }},
  };
  for (const auto& [name, run] : kinds) {
    SCOPED_TRACE(name);
    seen_at_teardown = -1;
    run();
    const Instant start = monotonic_now();
    while (seen_at_teardown.load() == -1 && monotonic_now() - start < kHang) sleep_for(1ms);
    EXPECT_EQ(seen_at_teardown.load(), 7) << "the destructor ran on storage already freed";
  }
}

}  // namespace
}  // namespace qm::platform
