/*
 * Defines the macros that mark which lock guards a member, which lock a function needs, and which
 * it takes or gives back; each is a thin name over a clang attribute through QELTO_TSA.
 */
#ifndef QELTO_UTIL_THREAD_ANNOTATIONS_H_
#define QELTO_UTIL_THREAD_ANNOTATIONS_H_

// Clang's thread-safety analysis attributes (-Wthread-safety); empty elsewhere.
#if defined(__clang__)
#define QELTO_TSA(x) __attribute__((x))
#else
// On other compilers every macro below expands to nothing, so annotated code still builds.
#define QELTO_TSA(x)
#endif

#define CAPABILITY(x) QELTO_TSA(capability(x))
#define SCOPED_CAPABILITY QELTO_TSA(scoped_lockable)
#define GUARDED_BY(x) QELTO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QELTO_TSA(pt_guarded_by(x))
// Variadic, so a function can name several capabilities at once.
#define REQUIRES(...) QELTO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QELTO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QELTO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QELTO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QELTO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QELTO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QELTO_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) QELTO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QELTO_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QELTO_TSA(no_thread_safety_analysis)

#endif  // QELTO_UTIL_THREAD_ANNOTATIONS_H_
