/*
 * Lets lock rules be written on declarations and checked at compile time: CAPABILITY marks a type
 * as a lock, GUARDED_BY ties data to one, and the function macros say what a call takes, releases
 * or needs. They lock nothing themselves and cost nothing at run time.
 */
#pragma once

// Clang's thread-safety attributes under short names. The clang build with -Wthread-safety
// checks them; other compilers see nothing.

#if defined(__clang__)
#define ONDREL_TSA(x) __attribute__((x))
#else
#define ONDREL_TSA(x)
#endif

#define CAPABILITY(x) ONDREL_TSA(capability(x))
#define SCOPED_CAPABILITY ONDREL_TSA(scoped_lockable)
#define GUARDED_BY(x) ONDREL_TSA(guarded_by(x))
// Covers the data a pointer points to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) ONDREL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ONDREL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ONDREL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ONDREL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ONDREL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ONDREL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ONDREL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ONDREL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ONDREL_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ONDREL_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ONDREL_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ONDREL_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ONDREL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ONDREL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ONDREL_TSA(lock_returned(x))
// Skips the check of the function's own body; callers are still held to its other annotations.
#define NO_THREAD_SAFETY_ANALYSIS ONDREL_TSA(no_thread_safety_analysis)
