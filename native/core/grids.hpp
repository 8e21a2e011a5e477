// Evaluation grids of global effect views and importance rankings.
//
// Pure C++ (no Python headers).  `linspace` reproduces numpy's `linspace`
// (endpoint included) operation by operation, so its points are bit-identical;
// the grid fillers lay points out exactly as `np.zeros` followed by column
// assignment, and `meshgrid` of (x1, x2 reversed) for pairs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace velmora {
namespace core {

// `num` evenly spaced values from `start` to `stop`, both ends included:
// y[i] = i * step + start with step = (stop - start) / (num - 1), computed as
// (i / (num - 1)) * delta when the step underflows to zero, and the last
// point set to `stop` exactly.  One point is `0 * delta + start`.
inline void linspace(double start, double stop, std::ptrdiff_t num, double *out) noexcept {
    const double delta = stop - start;
    for (std::ptrdiff_t i = 0; i < num; ++i) out[i] = static_cast<double>(i);
    const std::ptrdiff_t div = num - 1;
    if (div > 0) {
        const double ddiv = static_cast<double>(div);
        const double step = delta / ddiv;
        if (step == 0.0) {
            for (std::ptrdiff_t i = 0; i < num; ++i) out[i] /= ddiv;
            for (std::ptrdiff_t i = 0; i < num; ++i) out[i] *= delta;
        } else {
            for (std::ptrdiff_t i = 0; i < num; ++i) out[i] *= step;
        }
    } else {
        for (std::ptrdiff_t i = 0; i < num; ++i) out[i] *= delta;
    }
    for (std::ptrdiff_t i = 0; i < num; ++i) out[i] += start;
    if (num > 1) out[num - 1] = stop;
}

// Row-major (rows x ncols) matrix `g`, already zeroed: column `f` = x.
inline void fill_column(double *g, std::ptrdiff_t rows, std::ptrdiff_t ncols, std::ptrdiff_t f,
                        const double *x) noexcept {
    for (std::ptrdiff_t r = 0; r < rows; ++r) g[r * ncols + f] = x[r];
}

// Row-major (m2 * m1 x ncols) matrix `g`, already zeroed, f1 != f2: row
// r * m1 + c holds x1[c] in column f1 and x2[m2 - 1 - r] in column f2, the
// layout of `meshgrid(x1, x2[::-1])` flattened row by row.
inline void fill_pair_grid(double *g, std::ptrdiff_t ncols, std::ptrdiff_t f1, std::ptrdiff_t f2,
                           const double *x1, std::ptrdiff_t m1, const double *x2,
                           std::ptrdiff_t m2) noexcept {
    for (std::ptrdiff_t r = 0; r < m2; ++r) {
        const double v2 = x2[m2 - 1 - r];
        for (std::ptrdiff_t c = 0; c < m1; ++c) {
            double *row = g + (r * m1 + c) * ncols;
            row[f1] = x1[c];
            row[f2] = v2;
        }
    }
}

// Order of decreasing weight: the reverse of a stable ascending sort in which
// NaN sorts after every number (and -0.0 equals 0.0).  NaN weights therefore
// come first, and among equal weights the later entry comes first.
inline std::vector<std::ptrdiff_t> decreasing_order(const std::vector<double> &w) {
    std::vector<std::ptrdiff_t> order(w.size());
    std::iota(order.begin(), order.end(), std::ptrdiff_t{0});
    std::stable_sort(order.begin(), order.end(), [&w](std::ptrdiff_t a, std::ptrdiff_t b) {
        const double x = w[static_cast<std::size_t>(a)], y = w[static_cast<std::size_t>(b)];
        return !std::isnan(x) && (std::isnan(y) || x < y);
    });
    std::reverse(order.begin(), order.end());
    return order;
}

}  // namespace core
}  // namespace velmora
