#pragma once
// A callback that runs on a thread as it ends, after the module's records of that thread have been
// destroyed: a thread-specific-data destructor on POSIX (glibc runs those after every C++
// thread-local destructor), a TLS callback of the test program on Windows (those run after the
// fiber-local storage callbacks). A C++ thread-local object cannot stand in on Windows: mingw frees
// its storage before its destructor runs.
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qm::test {

struct ThreadEnd {
  void (*callback)(void*) = nullptr;
  void* argument = nullptr;
};

namespace detail {

inline void run_thread_end(void* value) {
  if (value == nullptr) return;
  const ThreadEnd end = *static_cast<ThreadEnd*>(value);
  delete static_cast<ThreadEnd*>(value);
  end.callback(end.argument);
}

#ifdef _WIN32
inline DWORD thread_end_slot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

inline void NTAPI thread_end_tls_callback(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH) return;
  void* value = TlsGetValue(thread_end_slot());
  TlsSetValue(thread_end_slot(), nullptr);
  run_thread_end(value);
}

// One entry per file that includes this: a second call finds the slot already emptied.
__attribute__((section(".CRT$XLY"), used)) static PIMAGE_TLS_CALLBACK thread_end_tls_entry = thread_end_tls_callback;
#else
inline pthread_key_t thread_end_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, run_thread_end);
    return made;
  }();
  return key;
}
#endif

}  // namespace detail

// Runs `callback(argument)` on the calling thread as it ends (once per thread).
inline void at_thread_end(void (*callback)(void*), void* argument) {
  auto* end = new ThreadEnd{callback, argument};
#ifdef _WIN32
  TlsSetValue(detail::thread_end_slot(), end);
#else
  pthread_setspecific(detail::thread_end_key(), end);
#endif
}

}  // namespace qm::test
