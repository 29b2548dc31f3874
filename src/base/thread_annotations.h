#pragma once

// Clang's thread-safety attributes, so that -Wthread-safety turns an access to a guarded member
// without its lock into a build error. Other compilers see nothing: the macros are empty there.
// Installed with the client library's headers: a name a host has defined already keeps its
// definition, which means the same wherever it comes from.

#if defined(__clang__)
#define TESSARY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARY_THREAD_ANNOTATION(x)
#endif

// On a class whose objects are locks.
#ifndef CAPABILITY
#define CAPABILITY(name) TESSARY_THREAD_ANNOTATION(capability(name))
#endif
// On a class whose objects hold a lock for their lifetime.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY TESSARY_THREAD_ANNOTATION(scoped_lockable)
#endif
// On a member that may be read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(lock) TESSARY_THREAD_ANNOTATION(guarded_by(lock))
#endif
// On a pointer member whose pointee may be used only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(lock) TESSARY_THREAD_ANNOTATION(pt_guarded_by(lock))
#endif
// On a function that takes the lock and returns holding it.
#ifndef ACQUIRE
#define ACQUIRE(...) TESSARY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
// On a function that releases a lock its caller holds.
#ifndef RELEASE
#define RELEASE(...) TESSARY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
// On a function that its caller must call with the lock held.
#ifndef REQUIRES
#define REQUIRES(...) TESSARY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// On a function that takes the lock itself, so that its caller must not hold it.
#ifndef EXCLUDES
#define EXCLUDES(...) TESSARY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
// On a function whose locking the analysis cannot follow; say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS TESSARY_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
