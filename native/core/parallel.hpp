// The one OpenMP switch, the thread budget and the fork guard of the kernels.
//
// VELMORA_OMP is defined when the kernels are compiled with OpenMP (the build
// links OpenMP when it finds it); every parallel region is written under it.
// The thread count of a region is always derived from max_threads(), so that
// OMP_NUM_THREADS, threadpoolctl, the fork guard and the machine's load apply
// to every kernel.  A region that would run on one thread is not entered at
// all (parallel_for): entering it costs about as much as a small pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>

#if defined(VELMORA_HAVE_OPENMP) && defined(_OPENMP)
#define VELMORA_OMP 1
#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

#ifdef VELMORA_OMP
// The number of this process's CPUs that no other runnable thread of the
// machine is using: the CPUs OpenMP may use less the runnable threads other
// than the calling one (/proc/loadavg's fourth field), at least 1.  Threads
// beyond it only queue behind the other work, and every pass then waits for
// its slowest, descheduled thread.  Read at most every kLoadTtl and cached
// (the count is a snapshot either way); all CPUs when it cannot be read, and
// under OMP_WAIT_POLICY=active, whose idle threads of this process never
// stop running and would count as other work.
inline bool spinning_policy() noexcept {
    const char *v = std::getenv("OMP_WAIT_POLICY");
    if (v == nullptr) return false;
    const char want[] = "active";
    for (std::size_t i = 0; i < sizeof(want); ++i) {
        const char c = (v[i] >= 'A' && v[i] <= 'Z') ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
        if (c != want[i]) return false;
    }
    return true;
}

inline int read_free_cpus() noexcept {
    const int cpus = omp_get_num_procs();
    static const bool spinning = spinning_policy();
    if (spinning) return cpus;
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cpus;
    char buf[128];
    const ssize_t got = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (got <= 0) return cpus;
    buf[got] = '\0';
    // "0.50 0.40 0.30 R/T PID": R runnable entities now, this thread among them.
    const char *p = buf;
    for (int field = 0; field < 3; ++field) {
        while (*p != '\0' && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    long runnable = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) runnable = runnable * 10 + (*p - '0');
    if (!digits || *p != '/') return cpus;
    const long others = runnable > 0 ? runnable - 1 : 0;
    const long free = static_cast<long>(cpus) - others;
    return free < 1 ? 1 : static_cast<int>(free);
}

// VELMORA_LOAD_AWARE=0 in the environment turns the cap off (every thread
// OpenMP allows, whatever else runs); read at every call, it is cheap.
inline bool load_aware() noexcept {
    const char *v = std::getenv("VELMORA_LOAD_AWARE");
    return v == nullptr || !(v[0] == '0' && v[1] == '\0');
}

inline int free_cpus() noexcept {
    if (!load_aware()) return omp_get_num_procs();
    using clock = std::chrono::steady_clock;
    constexpr long long kLoadTtl = 50'000'000;  // ns
    static std::atomic<long long> stamp{0};
    static std::atomic<int> cached{0};
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    const long long last = stamp.load(std::memory_order_acquire);
    int value = cached.load(std::memory_order_relaxed);
    if (value == 0 || now - last > kLoadTtl) {
        value = read_free_cpus();
        cached.store(value, std::memory_order_relaxed);
        stamp.store(now, std::memory_order_release);
    }
    return value;
}
#else
// Without OpenMP the load is not read: no cap.
inline int free_cpus() noexcept { return 1 << 30; }
#endif

// The number of threads a parallel region may use: OpenMP's current limit
// (OMP_NUM_THREADS, threadpoolctl) capped by the CPUs not busy with other
// work (free_cpus), or 1 without OpenMP or in a forked child.  How a kernel
// splits its work never depends on it, so neither do its results.
inline int max_threads() noexcept {
#ifdef VELMORA_OMP
    if (g_forked_child) return 1;
    const int limit = omp_get_max_threads();
    if (limit <= 1) return 1;
    const int free = free_cpus();
    return free < limit ? free : limit;
#else
    return 1;
#endif
}

// Threads for `work` units when each extra thread should have at least
// `per_thread` of them, and at most `parts` independent parts: 1 below that.
inline int threads_for(long work, long per_thread, long parts) noexcept {
    if (work < 2 * per_thread || parts < 2) return 1;
    long nt = work / per_thread;
    if (nt > parts) nt = parts;
    const long most = max_threads();
    if (nt > most) nt = most;
    return nt < 1 ? 1 : static_cast<int>(nt);
}

// The first exception thrown by the bodies of a parallel region (a failed
// allocation of a thread's scratch), kept to be thrown again once the region
// is left: an exception must not leave a region.  Bodies that start after a
// failure are skipped.
class RegionError {
public:
    template <class F>
    void run(F &&f) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            f();
        } catch (...) {  // no Python runs in a region: this is a C++ exception
            bool expected = false;
            if (failed_.compare_exchange_strong(expected, true)) error_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

// The calling thread's number in the current team (0 outside one).
inline int team_member() noexcept {
#ifdef VELMORA_OMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

// Runs `team` (whose loops are orphaned `omp for` constructs) on a team of
// nt threads, or directly in the calling thread when nt <= 1: no parallel
// region is entered for one thread.  team must not throw.
template <class Team>
inline void run_team(int nt, const Team &team) {
#ifdef VELMORA_OMP
    if (nt > 1) {
#pragma omp parallel num_threads(nt)
        team();
        return;
    }
#else
    (void)nt;
#endif
    team();
}

// body(i) for i in [0, n): statically shared among `nt` threads, or a plain
// loop in the calling thread when nt <= 1 (no parallel region is entered).
// An exception of body is thrown once the region is left.
template <class Index, class Body>
inline void parallel_for(int nt, Index n, const Body &body) {
#ifdef VELMORA_OMP
    if (nt > 1 && n > 1) {
        RegionError error;
#pragma omp parallel for schedule(static) num_threads(nt)
        for (Index i = 0; i < n; ++i) error.run([&] { body(i); });
        error.rethrow();
        return;
    }
#else
    (void)nt;
#endif
    for (Index i = 0; i < n; ++i) body(i);
}

// Sizes from which a kernel goes parallel (below them a region costs more
// than it saves).  Each is in the unit the kernel's work is counted in.
constexpr long kParallelRows = 1L << 15;       // binning: rows of a column
constexpr long kRowsPerThread = 1L << 14;      // binning: rows per extra thread
constexpr long kParallelCells = 1L << 18;      // sweeps: cells of a table
constexpr long kCellsPerThread = 1L << 17;     // sweeps: cells per extra thread (passes are
                                               // memory-bound: more threads only wait)
constexpr long kParallelElements = 1L << 16;   // contributions: rows x effects

}  // namespace core
}  // namespace velmora
