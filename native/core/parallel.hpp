// The one OpenMP switch, the thread policy and the fork rule of the kernels.
//
// VELMORA_OMP is defined when the kernels are compiled with OpenMP (the build
// links OpenMP when it finds it); every parallel region is written under it.
// The thread count of a region is always derived from max_threads(), so that
// OMP_NUM_THREADS, threadpoolctl, the CPUs this process may use and the fork
// rule apply to every kernel.  A region that would run on one thread is not
// entered at all (parallel_for): entering it costs about as much as a small
// pass.  Every region hands its work out in small chunks, taken dynamically
// in index order (a thread the machine deschedules delays only the chunk it
// holds), and what a chunk computes never depends on which thread or how
// many threads run it: results are the same bit for bit whatever the count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>

#if defined(VELMORA_HAVE_OPENMP) && defined(_OPENMP)
#define VELMORA_OMP 1
#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#ifdef VELMORA_OMP
// A symbol of LLVM's (and Intel's) OpenMP runtime that GNU OpenMP lacks; null
// unless the runtime these modules link is one of those.
extern "C" void kmp_set_defaults(char const *) __attribute__((weak));
#endif

namespace velmora {
namespace core {

#ifdef VELMORA_OMP
// ---------------------------------------------------------------------------
// fork().  An OpenMP runtime keeps the threads of the teams it ran in a pool;
// a child made by fork() has only the forking thread, and a team that reuses
// the pool there waits for the parent's pool threads forever.  GNU OpenMP
// keeps one pool per thread that led a team: in a child, a thread that led a
// team before the fork must not lead one again, and every other thread (one
// that never led a team, or one started in the child) may.  LLVM's runtime
// keeps one pool for the process and does not reliably rebuild it in a child
// of a Python process: there, no thread leads a team once any thread did
// before the fork.  A child of a process that never ran a team gets full
// teams under both.  Each thread notes the process generation (a counter the
// fork handler advances in the child) in which it first led a team, and the
// process the generation of its first team.
inline unsigned g_fork_generation = 1;
inline void next_fork_generation() noexcept { ++g_fork_generation; }
inline const int g_fork_handler = pthread_atfork(nullptr, nullptr, next_fork_generation);
inline thread_local unsigned t_led_team = 0;  // generation of the first team led; 0: none
inline std::atomic<unsigned> g_led_team{0};   // the same for the whole process

// Called by the thread about to lead a team.
inline void leading_team() noexcept {
    if (t_led_team == 0) t_led_team = g_fork_generation;
    unsigned none = 0;
    g_led_team.compare_exchange_strong(none, g_fork_generation, std::memory_order_relaxed);
}

// True when the runtime's pool, as this process inherited it, cannot give
// this thread a team: the thread then runs its kernels alone.
inline bool team_forbidden() noexcept {
    if (kmp_set_defaults == nullptr)  // GNU OpenMP: this thread's own pool
        return t_led_team != 0 && t_led_team != g_fork_generation;
    const unsigned led = g_led_team.load(std::memory_order_relaxed);
    return led != 0 && led != g_fork_generation;
}

// ---------------------------------------------------------------------------
// CPUs this process may use.

namespace detail {

// The file's first bytes (at most n - 1), NUL-terminated; false when it
// cannot be read.
inline bool read_text(const char *path, char *buf, std::size_t n) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, buf, n - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    return true;
}

// Parses a non-negative decimal at p (advanced past it); -1 without digits.
inline long long parse_count(const char *&p) noexcept {
    long long v = -1;
    for (; *p >= '0' && *p <= '9'; ++p) v = (v < 0 ? 0 : v * 10) + (*p - '0');
    return v;
}

// CPUs a quota of `quota` per `period` allows, rounded up; 0: no quota.
inline int quota_cpus(long long quota, long long period) noexcept {
    if (quota <= 0 || period <= 0) return 0;
    const long long c = (quota + period - 1) / period;
    return c > (1 << 20) ? (1 << 20) : static_cast<int>(c);
}

// The smallest CPU quota of this process's cgroup and its ancestors: cgroup
// v2's cpu.max ("max 100000" or "200000 100000") along the path that
// /proc/self/cgroup gives, else cgroup v1's cpu.cfs_quota_us and
// cpu.cfs_period_us; 0 when there is none.
inline int cgroup_cpus() noexcept {
    char buf[4096];
    int best = 0;
    auto take = [&best](int c) {
        if (c > 0 && (best == 0 || c < best)) best = c;
    };
    if (read_text("/proc/self/cgroup", buf, sizeof(buf))) {
        // The v2 entry is the line "0::/path".
        const char *line = buf;
        while (*line != '\0' && !(line[0] == '0' && line[1] == ':' && line[2] == ':')) {
            while (*line != '\0' && *line != '\n') ++line;
            if (*line == '\n') ++line;
        }
        if (*line != '\0') {
            char path[1024] = "/sys/fs/cgroup";
            std::size_t len = sizeof("/sys/fs/cgroup") - 1;
            for (const char *q = line + 3; *q != '\0' && *q != '\n' && len + 16 < sizeof(path); ++q)
                path[len++] = *q;
            while (len > 0 && path[len - 1] == '/') --len;
            // From this cgroup up to the root of the hierarchy.
            for (;;) {
                char file[1040];
                std::size_t k = 0;
                for (; k < len; ++k) file[k] = path[k];
                const char leaf[] = "/cpu.max";
                for (std::size_t i = 0; i < sizeof(leaf); ++i) file[k + i] = leaf[i];
                char text[64];
                if (read_text(file, text, sizeof(text))) {
                    const char *p = text;
                    const long long quota = parse_count(p);
                    while (*p == ' ') ++p;
                    take(quota_cpus(quota, parse_count(p)));
                }
                if (len <= sizeof("/sys/fs/cgroup") - 1) break;
                while (len > 0 && path[len - 1] != '/') --len;
                if (len > 0) --len;
            }
            if (best > 0) return best;
        }
    }
    char q[64], per[64];
    if (read_text("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", q, sizeof(q)) &&
        read_text("/sys/fs/cgroup/cpu/cpu.cfs_period_us", per, sizeof(per))) {
        const char *a = q, *b = per;
        if (*a != '-') take(quota_cpus(parse_count(a), parse_count(b)));
    }
    return best;
}

}  // namespace detail

// The CPUs this process may use: the calling thread's affinity mask
// (sched_getaffinity: taskset, a container's cpuset), capped by the cgroup CPU
// quota (read once per process: a container's cpu.max).  What other processes
// do with those CPUs is not counted: a busy machine is met by how the kernels
// split their work, not by fewer threads.
inline int usable_cpus() noexcept {
    static const int quota = detail::cgroup_cpus();
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = omp_get_num_procs();  // (more CPUs than a cpu_set_t holds)
    if (quota > 0 && quota < cpus) cpus = quota;
    return cpus < 1 ? 1 : cpus;
}
#else
inline int usable_cpus() noexcept { return 1; }
#endif

// The number of threads a parallel region may use, as scikit-learn's OpenMP
// helpers decide it: OpenMP's limit for the calling thread (OMP_NUM_THREADS,
// threadpoolctl's limit) and, unless OMP_NUM_THREADS says otherwise, no more
// than the CPUs this process may use; 1 without OpenMP, or in a forked child
// whose runtime forbids this thread a team.  How a kernel splits its work
// never depends on it, so neither do its results.
inline int max_threads() noexcept {
#ifdef VELMORA_OMP
    if (team_forbidden()) return 1;
    int limit = omp_get_max_threads();
    if (limit <= 1) return 1;
    if (std::getenv("OMP_NUM_THREADS") == nullptr) {
        const int cpus = usable_cpus();
        if (cpus < limit) limit = cpus;
    }
    return limit;
#else
    return 1;
#endif
}

// Chunk of a dynamically shared loop of n iterations on nt threads: about 16
// chunks per thread, so that a thread the machine deschedules holds up only
// a small part of the work while the others take the rest.
inline long dynamic_chunk(long n, int nt) noexcept {
    const long c = n / (16L * (nt < 1 ? 1 : nt));
    return c < 1 ? 1 : c;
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

// The end of a team's shared loop, met with a short spin.  A thread whose
// share is done waits here for the others, polling, at most as long as its
// own share took and never more than 200 microseconds, before it goes on to the
// runtime's barrier.  The runtime's barrier puts its waiters to sleep soon
// (the short spin the package loads it with, for a busy machine's sake), and
// waking a sleeping thread costs tens to hundreds of microseconds on some
// machines: when the team's threads finish close together, they now all
// reach the barrier at once and nobody sleeps.  When one thread lags far
// behind (descheduled on a busy machine), the others stop polling after at
// most the time of their own work and sleep in the barrier as before.
class TeamEnd {
public:
    using clock = std::chrono::steady_clock;
    // Called once by every thread of the team (of omp_get_num_threads()
    // threads: the runtime may give fewer than asked); `began`: when the
    // thread's share began.
    void arrive(clock::time_point began) noexcept {
#ifdef VELMORA_OMP
        const int team = omp_get_num_threads();
#else
        const int team = 1;
#endif
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 >= team) return;
        const clock::time_point now = clock::now();
        clock::duration budget = now - began;
        if (budget > most_spin()) budget = most_spin();
        const clock::time_point until = now + budget;
        for (unsigned i = 1;; ++i) {
            if (arrived_.load(std::memory_order_acquire) >= team) return;
            pause();
            if ((i & 31) == 0 && clock::now() >= until) return;
        }
    }

private:
    static constexpr clock::duration most_spin() noexcept { return std::chrono::microseconds(200); }
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::atomic<int> arrived_{0};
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
        leading_team();
#pragma omp parallel num_threads(nt)
        team();
        return;
    }
#else
    (void)nt;
#endif
    team();
}

// body(i) for i in [0, n): shared among `nt` threads in dynamic chunks, or
// a plain loop in the calling thread when nt <= 1 (no parallel region is
// entered).  An exception of body is thrown once the region is left.
template <class Index, class Body>
inline void parallel_for(int nt, Index n, const Body &body) {
#ifdef VELMORA_OMP
    if (nt > 1 && n > 1) {
        leading_team();
        const long chunk = dynamic_chunk(static_cast<long>(n), nt);
        RegionError error;
        TeamEnd end;
#pragma omp parallel num_threads(nt)
        {
            const TeamEnd::clock::time_point began = TeamEnd::clock::now();
#pragma omp for schedule(dynamic, chunk) nowait
            for (Index i = 0; i < n; ++i) error.run([&] { body(i); });
            end.arrive(began);
        }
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
