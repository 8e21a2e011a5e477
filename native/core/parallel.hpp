// The one OpenMP switch, the thread budget and the fork guard of the kernels.
//
// VELMORA_OMP is defined when the kernels are compiled with OpenMP (the build
// links OpenMP when it finds it); every parallel region is written under it.
// The thread count of a region is always derived from max_threads(), so that
// OMP_NUM_THREADS, threadpoolctl and the fork guard apply to every kernel.
#pragma once

#if defined(VELMORA_HAVE_OPENMP) && defined(_OPENMP)
#define VELMORA_OMP 1
#include <omp.h>
#include <pthread.h>
#endif

namespace velmora {
namespace core {

#ifdef VELMORA_OMP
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
#ifdef VELMORA_OMP
    if (g_forked_child) return 1;
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// Sizes from which a kernel goes parallel (below them a region costs more
// than it saves).  Each is in the unit the kernel's work is counted in.
constexpr long kParallelRows = 1L << 15;       // binning: rows of a column
constexpr long kParallelCells = 1L << 18;      // sweeps: cells of a table
constexpr long kCellsPerThread = 1L << 16;     // sweeps: cells per extra thread
constexpr long kParallelElements = 1L << 16;   // contributions: rows x effects

}  // namespace core
}  // namespace velmora
