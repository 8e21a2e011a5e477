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

// Moments of n >= 1 contiguous doubles.  Sums run in four interleaved lanes
// (row r in lane r % 4), added up as (l0 + l1) + (l2 + l3): a fixed order, so
// the result depends on the values only.
inline Moments block_moments(const double *v, std::ptrdiff_t n) {
    Moments m;
    m.count = static_cast<double>(n);
    m.first = v[0];
    const double v0 = v[0];
    bool constant = std::isfinite(v0);
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::ptrdiff_t r = 0;
    for (; r + 4 <= n; r += 4) {
        for (int l = 0; l < 4; ++l) s[l] += v[r + l];
        constant = constant && (v[r] == v0) && (v[r + 1] == v0) && (v[r + 2] == v0) && (v[r + 3] == v0);
    }
    for (; r < n; ++r) {
        s[r & 3] += v[r];
        constant = constant && (v[r] == v0);
    }
    const double mean = ((s[0] + s[1]) + (s[2] + s[3])) / m.count;
    double d1[4] = {0.0, 0.0, 0.0, 0.0}, d2[4] = {0.0, 0.0, 0.0, 0.0};
    for (r = 0; r + 4 <= n; r += 4) {
        for (int l = 0; l < 4; ++l) {
            const double d = v[r + l] - mean;
            d1[l] += d;
            d2[l] += d * d;
        }
    }
    for (; r < n; ++r) {
        const double d = v[r] - mean;
        d1[r & 3] += d;
        d2[r & 3] += d * d;
    }
    const double sd1 = (d1[0] + d1[1]) + (d1[2] + d1[3]);
    const double sd2 = (d2[0] + d2[1]) + (d2[2] + d2[3]);
    m.mean = mean + sd1 / m.count;
    m.m2 = sd2 - sd1 * sd1 / m.count;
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
// holds `scratch_cols * kBlockRows` doubles private to the calling thread and
// `idx` holds `index_scratch` size_t entries, also private to the thread.
// `fill` runs concurrently on disjoint blocks and must not throw.  A column
// that is exactly constant gets variance 0.  Returns false (leaving `var`
// unspecified) when any mean or deviation sum is not finite, so that the
// caller can fall back to a computation with the usual NaN/inf semantics.
template <class Fill>
bool streamed_variances(std::ptrdiff_t n, std::ptrdiff_t ncols, std::ptrdiff_t scratch_cols,
                        std::size_t index_scratch, const Fill &fill, double *var) {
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
    std::vector<std::size_t> indices(index_scratch * static_cast<std::size_t>(nthreads));

    auto run_block = [&](std::ptrdiff_t b, double *buf, std::size_t *idx) {
        const std::ptrdiff_t row0 = b * kBlockRows;
        const std::ptrdiff_t rows = (n - row0 < kBlockRows) ? n - row0 : kBlockRows;
        double *out = buf;
        double *scratch = buf + ncols * kBlockRows;
        fill(row0, rows, out, scratch, idx);
        for (std::ptrdiff_t c = 0; c < ncols; ++c)
            stats[static_cast<std::size_t>(b * ncols + c)] = block_moments(out + c * rows, rows);
    };

#ifdef VELMORA_OMP
    if (nthreads > 1) {
        ::velmora::core::leading_team();
#pragma omp parallel num_threads(nthreads)
        {
            const auto t = static_cast<std::size_t>(omp_get_thread_num());
            double *buf = buffers.data() + per_thread * t;
            std::size_t *idx = indices.data() + index_scratch * t;
#pragma omp for schedule(dynamic, 1)
            for (std::ptrdiff_t b = 0; b < nblocks; ++b) run_block(b, buf, idx);
        }
    } else {
        for (std::ptrdiff_t b = 0; b < nblocks; ++b) run_block(b, buffers.data(), indices.data());
    }
#else
    for (std::ptrdiff_t b = 0; b < nblocks; ++b) run_block(b, buffers.data(), indices.data());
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
