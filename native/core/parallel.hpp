// Thread budget of the parallel kernels.
#pragma once

#if defined(_OPENMP)
#include <omp.h>
#include <pthread.h>
#endif

namespace velmora {
namespace core {

#if defined(_OPENMP)
// GNU OpenMP's thread pool does not survive fork(): in the child a parallel
// region waits for the parent's workers forever.  A process made by fork()
// (multiprocessing's default on Linux, for one) therefore runs the kernels on
// one thread.  The handler is registered when the module loads, before any
// fork the kernels could be affected by; each module registers its own.
inline bool g_forked_child = false;
inline void mark_forked_child() noexcept { g_forked_child = true; }
inline const int g_fork_handler = pthread_atfork(nullptr, nullptr, mark_forked_child);
#endif

// The number of threads a parallel region may use: OpenMP's current limit
// (OMP_NUM_THREADS, threadpoolctl), or 1 without OpenMP or in a forked child.
inline int max_threads() noexcept {
#if defined(_OPENMP)
    if (g_forked_child) return 1;
    return omp_get_max_threads();
#else
    return 1;
#endif
}

}  // namespace core
}  // namespace velmora
