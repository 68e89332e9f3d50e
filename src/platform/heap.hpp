#pragma once
// Which side a thread is on, the host's or the module's, and the heaps that each side allocates from.
//
// A heap is a lock too. On Linux glibc keeps an arena per thread, and the handback (handback.hpp)
// keeps memory from crossing between the sides. On Windows one process heap (and the C runtime's
// heap above it) serves every thread: a module thread that is preempted inside an allocation, at
// below-normal priority on a busy machine, would stall the host's thread in its next one until the
// scheduler runs that thread again. So there the module replaces operator new and the malloc family
// with its own: the module's threads allocate from a heap of their own, which the host's threads
// never lock, and the host's threads from the process heap, which the module's threads never lock.
// Every block remembers its heap; a thread that frees a block of the other side's heap hands it back
// instead (a lock-free push into the block itself), and the other side frees it in its next
// `free_returns`. Calls into the system (sockets, thread creation, the C runtime DLL's own work)
// still allocate in the process heap inside the system, out of the module's reach.

namespace qm::platform {

// True on a thread that the module started (`spawn_thread` marks it), false on the host's threads.
bool on_module_thread();
// Marks the calling thread as one of the module's own (done by `spawn_thread`'s thread start; tests
// call it on threads that stand in for the module's). Its allocations from then on come from the
// module's heap where it has one.
void mark_module_thread();

// Frees the blocks of one side's heap that threads of the other side let go of; called by
// `free_returns` on a thread of that side. One atomic load when there is none; nothing to do where
// the system's allocator stays.
void free_heap_returns(bool module_side) noexcept;

// Whether blocks of the module's heap (true) or the host's (false) wait to be freed by their side.
bool heap_returns_waiting(bool module_side) noexcept;

// Gives the free memory of the heaps that the module's threads allocate from back to the system
// (when and how often: heap_trim.hpp): the empty slabs of the module's slabs and the pages inside
// their free blocks (slab_heap.hpp), and on Windows the free pages of the module's own heap too,
// whose lock only the module's threads take.
// glibc's arenas are left alone: glibc's one trim, malloc_trim, cannot name an arena and walks
// every arena of the process in turn under its lock, the host's (the main arena) first, so a host's
// thread that allocates meanwhile sleeps until it is done: in bench_heap_trim the host's thread
// slept in 12 of 20 trims (of 128 MiB freed, 47 to 82 ms each) and never without them. So the
// blocks of the workers' tables are mapped for themselves (page_block.hpp) or cut from the module's
// slabs, and what stays in their arenas is what other containers hold.
void trim_heaps() noexcept;

// Whether `trim_heaps` gives anything back: what a caller notes for it (heap_trim.hpp) is wasted
// where it does not.
bool heap_trims() noexcept;

}  // namespace qm::platform
