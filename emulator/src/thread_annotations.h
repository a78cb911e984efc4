// SPDX-License-Identifier: MIT
// The annotations that let Clang check, at compile time, that whatever the
// world's lock guards is touched only with the lock held (-Wthread-safety).
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define VEMU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEMU_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define VEMU_CAPABILITY(name) VEMU_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for a scope.
#define VEMU_SCOPED_CAPABILITY VEMU_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held; PT_: what it points to.
#define VEMU_GUARDED_BY(lock) VEMU_THREAD_ANNOTATION(guarded_by(lock))
#define VEMU_PT_GUARDED_BY(lock) VEMU_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the lock held, or never with it held.
#define VEMU_REQUIRES(...) VEMU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEMU_EXCLUDES(...) VEMU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or lets go of the lock; TRY_: took it when it returns result.
#define VEMU_ACQUIRE(...) VEMU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEMU_TRY_ACQUIRE(...) VEMU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VEMU_RELEASE(...) VEMU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the analysis does not follow, each with its reason beside it.
#define VEMU_NO_THREAD_SAFETY_ANALYSIS VEMU_THREAD_ANNOTATION(no_thread_safety_analysis)
