// Clang's thread-safety attributes, under the names the code uses: which mutex guards a member
// (GUARDED_BY), which a function must hold or must not hold (REQUIRES, EXCLUDES), what a lock type
// takes and gives back (CAPABILITY, SCOPED_CAPABILITY, ACQUIRE, TRY_ACQUIRE, RELEASE) and in which
// order two mutexes are taken (ACQUIRED_BEFORE, ACQUIRED_AFTER). `make thread-safety` builds with
// clang's -Wthread-safety as an error, so an access without its lock stops the build; for GCC,
// which has no such analysis, the macros are empty.
//
// No state, so nothing to synchronise.
#pragma once

#if defined(__clang__)
#define VORLANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VORLANE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VORLANE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VORLANE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VORLANE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VORLANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VORLANE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VORLANE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VORLANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VORLANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VORLANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORLANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORLANE_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORLANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
