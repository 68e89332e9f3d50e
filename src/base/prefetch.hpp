#pragma once
// A hint to the processor to fetch the cache line of an address ahead of a read of it, for loops
// that look many things up in tables larger than the caches: fetched together, their misses
// overlap. Nothing where the compiler has no such builtin.

namespace qm::base {

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace qm::base
