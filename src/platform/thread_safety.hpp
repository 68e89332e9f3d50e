#pragma once
// The lock annotations that clang's thread-safety analysis checks (-Wthread-safety, the lint
// preset): which lock guards a field, which lock a function needs held or takes, which type is a
// lock. Other compilers see nothing of them.
#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define QM_CAPABILITY(name) QM_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its scope (a guard).
#define QM_SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the lock held.
#define QM_GUARDED_BY(lock) QM_THREAD_ANNOTATION(guarded_by(lock))
// A pointer field whose pointee is read and written only with the lock held.
#define QM_PT_GUARDED_BY(lock) QM_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before (after) the named ones.
#define QM_ACQUIRED_BEFORE(...) QM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QM_ACQUIRED_AFTER(...) QM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the locks.
#define QM_REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks (and returns with them held), or lets them go.
#define QM_ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QM_RELEASE_GENERIC(...) QM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the locks when it returns `result`.
#define QM_TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define QM_EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock.
#define QM_RETURN_CAPABILITY(lock) QM_THREAD_ANNOTATION(lock_returned(lock))
// Tells the analysis that the lock is held here (checked by no one: say why where it is used).
#define QM_ASSERT_CAPABILITY(lock) QM_THREAD_ANNOTATION(assert_capability(lock))
// The function's body is not checked (say why where it is used).
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)
