// Floating-point exception flags around a kernel.
//
// Pure C++ (no Python headers).  numpy watches four IEEE exception flags
// after each of its operations and reports them under np.errstate:
// "divide" (FE_DIVBYZERO), "over" (FE_OVERFLOW), "under" (FE_UNDERFLOW) and
// "invalid" (FE_INVALID); inexact is not watched.  A kernel that performs the
// same additions, products and quotients as the numpy calls it stands for
// raises the same flags, so clearing the flags before the kernel and testing
// them after it tells whether numpy would have had something to report.
//
// The flags are per thread: a parallel kernel collects each worker's flags
// with a Collector.  Nothing here changes the caller's flags for good: a
// Watch puts back the flags that were set when it was made.
//
// The bit values are numpy's (NPY_FPE_DIVIDEBYZERO = 1, NPY_FPE_OVERFLOW = 2,
// NPY_FPE_UNDERFLOW = 4, NPY_FPE_INVALID = 8).
#pragma once

#include "parallel.hpp"

#include <atomic>
#include <cfenv>

namespace velmora {
namespace fpflags {

enum : int { kDivide = 1, kOver = 2, kUnder = 4, kInvalid = 8 };

// Keeps the compiler from moving memory accesses of a kernel across the
// flag calls (the kernels store every result they compute).
inline void barrier() noexcept { asm volatile("" ::: "memory"); }

#if defined(__x86_64__) && defined(__SSE2_MATH__)
// x86-64: every double operation of the kernels runs on SSE (no x87 code:
// no long double, no libm call), so the flags live in MXCSR alone, whose
// exception bits are read and written directly (a few cycles, where the
// <cfenv> calls also save and load the x87 environment).
constexpr unsigned kInvalidBit = 0x01, kDivideBit = 0x04, kOverBit = 0x08, kUnderBit = 0x10;
constexpr unsigned kWatchedBits = kInvalidBit | kDivideBit | kOverBit | kUnderBit;
using Saved = unsigned;

inline unsigned status() noexcept {
    unsigned csr;
    asm volatile("stmxcsr %0" : "=m"(csr) : : "memory");
    return csr;
}
inline void set_status(unsigned csr) noexcept { asm volatile("ldmxcsr %0" : : "m"(csr) : "memory"); }

inline Saved save() noexcept { return status() & kWatchedBits; }
inline void restore(const Saved &s) noexcept { set_status((status() & ~kWatchedBits) | s); }
inline void clear() noexcept { set_status(status() & ~kWatchedBits); }
inline unsigned raised_bits() noexcept { return status(); }
#else
constexpr int kInvalidBit = FE_INVALID, kDivideBit = FE_DIVBYZERO, kOverBit = FE_OVERFLOW,
              kUnderBit = FE_UNDERFLOW;
constexpr int kWatchedBits = kInvalidBit | kDivideBit | kOverBit | kUnderBit;
using Saved = std::fexcept_t;

inline Saved save() noexcept {
    Saved s;
    std::fegetexceptflag(&s, kWatchedBits);
    return s;
}
inline void restore(const Saved &s) noexcept { std::fesetexceptflag(&s, kWatchedBits); }
inline void clear() noexcept {
    barrier();
    std::feclearexcept(kWatchedBits);
    barrier();
}
inline int raised_bits() noexcept {
    barrier();
    return std::fetestexcept(kWatchedBits);
}
#endif

// The watched flags raised since the last clear(), as numpy's bits.
inline int raised() noexcept {
    const auto f = raised_bits();
    int bits = 0;
    if (f & kDivideBit) bits |= kDivide;
    if (f & kOverBit) bits |= kOver;
    if (f & kUnderBit) bits |= kUnder;
    if (f & kInvalidBit) bits |= kInvalid;
    return bits;
}

// Scope of one kernel on the current thread: saves the flags, clears them;
// take() gives what the kernel raised; the destructor restores the saved
// flags.
class Watch {
public:
    Watch() noexcept : saved_(save()) { clear(); }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { restore(saved_); }
    int take() const noexcept { return raised(); }

private:
    Saved saved_;
};

// Flags of several threads: each worker runs its share inside a Watch and
// adds what it raised.
class Collector {
public:
    void add(int bits) noexcept { bits_.fetch_or(bits, std::memory_order_relaxed); }
    int bits() const noexcept { return bits_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> bits_{0};
};

// Runs f() on the current thread and adds the flags it raised to `c`.
template <class F>
void watched(Collector &c, F &&f) {
    Watch w;
    f();
    c.add(w.take());
}

// body(i) for i = 0 .. n-1 on `nt` threads (dynamic chunks), the
// floating-point flags every thread raised added to `flags`.
template <class Idx, class Body>
void for_range(int nt, Idx n, Collector &flags, Body &&body) {
#ifdef VELMORA_OMP
    if (nt > 1 && n > 1) {  // no region where one thread would run
        core::leading_team();
        const long chunk = core::dynamic_chunk(static_cast<long>(n), nt);
        ::velmora::core::RegionError error;  // (a thread's scratch may fail to grow)
        ::velmora::core::TeamEnd end;
#pragma omp parallel num_threads(nt)
        {
            const auto began = ::velmora::core::TeamEnd::clock::now();
            Watch watch;
#pragma omp for schedule(dynamic, chunk) nowait
            for (Idx i = 0; i < n; ++i) error.run([&] { body(i); });
            flags.add(watch.take());
            end.arrive(began);
        }
        error.rethrow();
        return;
    }
#else
    (void)nt;
#endif
    Watch watch;
    for (Idx i = 0; i < n; ++i) body(i);
    flags.add(watch.take());
}

}  // namespace fpflags
}  // namespace velmora
