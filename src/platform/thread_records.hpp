#pragma once
// Records that each thread owns: made on the thread's first use of their kind and destroyed as the
// thread ends. From then on the thread finds them gone for the rest of its life: in every thread-exit
// callback that runs later (a host's own, or a thread-local object's destructor) a lookup answers
// null, and nothing reaches a destroyed record or makes a fresh one.
//
// The compiler's thread-local storage cannot give this everywhere. On Windows mingw emulates it, and
// the emulation frees a thread's variables before the C++ thread-local destructors run: a destructor
// then runs on freed memory, and a variable read later is made afresh, as if the thread had just
// started. So each system keeps the records where they stay readable to the end: on POSIX in a
// thread-local table (glibc frees thread-local storage only after every destructor has run), on
// Windows in a table behind a slot of the system's own TLS, destroyed by a fiber-local storage
// callback, which runs before the TLS callbacks that run the C++ thread-local destructors.
#include <atomic>
#include <cstddef>

namespace qm::platform {

// One kind of record: how to make one and how to destroy it. A kind is a static object that is
// never destroyed.
struct ThreadRecordKind {
  void* (*make)();                  // may throw (out of memory)
  void (*destroy)(void*) noexcept;  // runs on the record's thread, as it ends
  std::atomic<std::size_t> slot{0};  // its place in every thread's table, plus 1; 0 until first use
};

// A thread's record of one kind, and whether it is lent out right now.
struct ThreadRecord {
  void* value = nullptr;
  bool borrowed = false;
};

// The most kinds of record a process has.
inline constexpr std::size_t kThreadRecordKinds = 8;

// The calling thread's record of `kind`, made on the thread's first use of it; null once the
// thread's records have been destroyed (the thread is ending). Throws what `make` throws, and
// std::length_error for a kind beyond the kThreadRecordKinds first.
ThreadRecord* thread_record(ThreadRecordKind& kind);

}  // namespace qm::platform
