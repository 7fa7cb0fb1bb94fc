#pragma once

// Locking contracts written where the compiler can check them. With clang and -Wthread-safety
// (the `clang` preset) a member marked GUARDED_BY(mu_) read or written without holding mu_, or a
// function marked REQUIRES(mu_) called without it, is a compile error; with other compilers the
// macros expand to nothing. Use them with the annotated lock types of base/mutex.h: the standard
// library's mutexes carry no annotations.

#if defined(__clang__)
#define MAVLEN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MAVLEN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MAVLEN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MAVLEN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MAVLEN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MAVLEN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MAVLEN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MAVLEN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MAVLEN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MAVLEN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MAVLEN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MAVLEN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MAVLEN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MAVLEN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MAVLEN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MAVLEN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MAVLEN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MAVLEN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MAVLEN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MAVLEN_THREAD_ANNOTATION(no_thread_safety_analysis)
