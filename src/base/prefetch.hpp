#pragma once
// A hint to the processor to fetch the cache line of an address ahead of a read of it, for loops
// that look many things up in tables larger than the caches: fetched together, their misses
// overlap. Nothing where the compiler has no such builtin.
#include <cstddef>
#include <cstdint>

namespace qm::base {

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Fetches every cache line that holds one of the bytes from `address` on, as prefetch does one.
inline void prefetch_bytes(const void* address, std::size_t bytes) {
  constexpr std::uintptr_t kLine = 64;
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(address);
  const char* const first = static_cast<const char*>(address);
  // The first line from its start, each following line at the byte that begins it.
  for (std::uintptr_t line = from & ~(kLine - 1); line < from + bytes; line += kLine)
    prefetch(first + (line > from ? line - from : 0));
}

}  // namespace qm::base
