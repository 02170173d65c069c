/*
 * Wraps Clang's thread-safety attributes in macros, so that locks, guarded data and functions can
 * state their locking rules in their declarations. The macros affect compile-time checks only and
 * do no locking themselves.
 */
#pragma once

// Clang's thread-safety analysis (-Wthread-safety) checks these; other
// compilers see nothing.
#if defined(__clang__)
#define TL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TL_THREAD_ANNOTATION(x)
#endif

#define TL_CAPABILITY(name) TL_THREAD_ANNOTATION(capability(name))
#define TL_SCOPED_CAPABILITY TL_THREAD_ANNOTATION(scoped_lockable)
#define TL_GUARDED_BY(mutex) TL_THREAD_ANNOTATION(guarded_by(mutex))
// Guards the data a pointer points to, whereas TL_GUARDED_BY guards the variable itself.
#define TL_PT_GUARDED_BY(mutex) TL_THREAD_ANNOTATION(pt_guarded_by(mutex))
// The caller must already hold the lock; with TL_EXCLUDES it must not.
#define TL_REQUIRES(...) TL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TL_EXCLUDES(...) TL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TL_ACQUIRE(...) TL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TL_RELEASE(...) TL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TL_TRY_ACQUIRE(...) TL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TL_NO_THREAD_SAFETY_ANALYSIS TL_THREAD_ANNOTATION(no_thread_safety_analysis)
