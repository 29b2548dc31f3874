#pragma once

// Clang's thread-safety attributes, so that -Wthread-safety turns an access to a guarded member
// without its lock into a build error. Other compilers see nothing: the macros are empty there.
// Installed with the client library's headers, so every name carries the project's prefix.

#if defined(__clang__)
#define TESSARY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARY_THREAD_ANNOTATION(x)
#endif

// On a class whose objects are locks.
#define TESSARY_CAPABILITY(name) TESSARY_THREAD_ANNOTATION(capability(name))
// On a class whose objects hold a lock for their lifetime.
#define TESSARY_SCOPED_CAPABILITY TESSARY_THREAD_ANNOTATION(scoped_lockable)
// On a member that may be read or written only with the lock held.
#define TESSARY_GUARDED_BY(lock) TESSARY_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer member whose pointee may be used only with the lock held.
#define TESSARY_PT_GUARDED_BY(lock) TESSARY_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function that takes the lock and returns holding it.
#define TESSARY_ACQUIRE(...) TESSARY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function that releases a lock its caller holds.
#define TESSARY_RELEASE(...) TESSARY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function that its caller must call with the lock held.
#define TESSARY_REQUIRES(...) TESSARY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function that takes the lock itself, so that its caller must not hold it.
#define TESSARY_EXCLUDES(...) TESSARY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function whose locking the analysis cannot follow; say why beside it.
#define TESSARY_NO_THREAD_SAFETY_ANALYSIS TESSARY_THREAD_ANNOTATION(no_thread_safety_analysis)
