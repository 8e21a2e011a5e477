// Column variances streamed block by block, for the explainer's importances.
//
// The columns are never materialised as a whole: a caller-supplied `fill`
// writes one fixed block of rows of every column into a small buffer, and
// each block is reduced to (count, mean, sum of squared deviations) with a
// corrected two-pass pass over the buffer.  The per-block moments are then
// merged (Chan, Golub and LeVeque) along a fixed binary tree over the blocks,
// so the result is the same bit for bit whatever the number of threads.
//
// Pure C++: no Python headers.
#pragma once

#include "parallel.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace velmora {
namespace importance {

// Rows per block.  Fixed (never derived from the thread count) so that the
// reduction tree, and therefore every rounding, depends on the row count only.
constexpr std::ptrdiff_t kBlockRows = 2048;

inline double load(const char *p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when the `n` doubles at `base`, `stride` bytes apart, are one and the
// same finite value.
inline bool column_is_constant(const char *base, std::ptrdiff_t n, std::ptrdiff_t stride) {
    if (n <= 0) return false;
    const double v0 = load(base);
    if (!std::isfinite(v0)) return false;
    for (std::ptrdiff_t r = 1; r < n; ++r)
        if (!(load(base + r * stride) == v0)) return false;
    return true;
}

struct Moments {
    double count = 0.0;
    double mean = 0.0;
    double m2 = 0.0;      // sum of squared deviations from the mean
    double first = 0.0;   // the first value (for exact constancy)
    bool constant = false;  // every value equal to `first` and finite
};

// Moments of n >= 1 contiguous doubles.
inline Moments block_moments(const double *v, std::ptrdiff_t n) {
    Moments m;
    m.count = static_cast<double>(n);
    m.first = v[0];
    bool constant = std::isfinite(v[0]);
    double s = 0.0;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        s += v[r];
        constant = constant && (v[r] == v[0]);
    }
    const double mean = s / m.count;
    double d1 = 0.0, d2 = 0.0;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        const double d = v[r] - mean;
        d1 += d;
        d2 += d * d;
    }
    m.mean = mean + d1 / m.count;
    m.m2 = d2 - d1 * d1 / m.count;
    if (m.m2 < 0.0) m.m2 = 0.0;
    m.constant = constant;
    return m;
}

inline Moments merge(const Moments &a, const Moments &b) {
    Moments m;
    m.count = a.count + b.count;
    const double delta = b.mean - a.mean;
    m.mean = a.mean + delta * (b.count / m.count);
    m.m2 = a.m2 + b.m2 + delta * delta * (a.count * b.count / m.count);
    m.first = a.first;
    m.constant = a.constant && b.constant && a.first == b.first;
    return m;
}

// Merge of blocks [lo, hi) of one column (stats of block k at k * ncols).
inline Moments merge_range(const Moments *stats, std::ptrdiff_t ncols, std::ptrdiff_t lo,
                           std::ptrdiff_t hi) {
    if (hi - lo == 1) return stats[lo * ncols];
    const std::ptrdiff_t mid = lo + (hi - lo) / 2;
    return merge(merge_range(stats, ncols, lo, mid), merge_range(stats, ncols, mid, hi));
}

// Sample variances (divisor n - 1, applied as numpy does: times 1 / (n - 1))
// of `ncols` columns of `n` >= 2 rows.  `fill(row0, rows, out, scratch)`
// writes rows [row0, row0 + rows) of column c at out[c * rows + r]; `scratch`
// holds `scratch_cols * kBlockRows` doubles private to the calling thread.
// `fill` runs concurrently on disjoint blocks and must not throw.  A column
// that is exactly constant gets variance 0.  Returns false (leaving `var`
// unspecified) when any mean or deviation sum is not finite, so that the
// caller can fall back to a computation with the usual NaN/inf semantics.
template <class Fill>
bool streamed_variances(std::ptrdiff_t n, std::ptrdiff_t ncols, std::ptrdiff_t scratch_cols,
                        const Fill &fill, double *var) {
    if (n < 2 || ncols <= 0) return false;
    const std::ptrdiff_t nblocks = (n + kBlockRows - 1) / kBlockRows;
    std::vector<Moments> stats(static_cast<std::size_t>(nblocks * ncols));
    int nthreads = 1;
#ifdef VELMORA_OMP
    if (nblocks > 1) nthreads = ::velmora::core::max_threads();
    if (nthreads > nblocks) nthreads = static_cast<int>(nblocks);
    if (nthreads < 1) nthreads = 1;
#endif
    const auto per_thread = static_cast<std::size_t>((ncols + scratch_cols) * kBlockRows);
    std::vector<double> buffers(per_thread * static_cast<std::size_t>(nthreads));

    auto run_block = [&](std::ptrdiff_t b, double *buf) {
        const std::ptrdiff_t row0 = b * kBlockRows;
        const std::ptrdiff_t rows = (n - row0 < kBlockRows) ? n - row0 : kBlockRows;
        double *out = buf;
        double *scratch = buf + ncols * kBlockRows;
        fill(row0, rows, out, scratch);
        for (std::ptrdiff_t c = 0; c < ncols; ++c)
            stats[static_cast<std::size_t>(b * ncols + c)] = block_moments(out + c * rows, rows);
    };

#ifdef VELMORA_OMP
    if (nthreads > 1) {
        ::velmora::core::leading_team();
#pragma omp parallel num_threads(nthreads)
        {
            double *buf = buffers.data() + per_thread * static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
            for (std::ptrdiff_t b = 0; b < nblocks; ++b) run_block(b, buf);
        }
    } else {
        for (std::ptrdiff_t b = 0; b < nblocks; ++b) run_block(b, buffers.data());
    }
#else
    for (std::ptrdiff_t b = 0; b < nblocks; ++b) run_block(b, buffers.data());
#endif

    const double inv = 1.0 / static_cast<double>(n - 1);
    bool finite = true;
    for (std::ptrdiff_t c = 0; c < ncols; ++c) {
        const Moments m = merge_range(stats.data() + c, ncols, 0, nblocks);
        if (!std::isfinite(m.mean) || !std::isfinite(m.m2)) finite = false;
        var[c] = m.constant ? 0.0 : m.m2 * inv;
    }
    return finite;
}

}  // namespace importance
}  // namespace velmora
