#pragma once
// The vector of the terrain work's large tables: its block, once past the size from which blocks
// are mapped (platform/page_block.hpp), goes back to the system the moment it is freed or outgrown
// instead of staying in the freeing thread's heap.
#include <vector>

#include "platform/page_block.hpp"

namespace qm::base {

template <class T>
using PageVector = std::vector<T, platform::PageAllocator<T>>;

}  // namespace qm::base
