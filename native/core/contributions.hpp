// Per-feature contributions of an additive model with pairwise terms, and the
// positions of the non-zero entries of a vector.
//
// Pure C++ over pointers, lengths and byte strides (no Python headers).  The
// arithmetic reproduces, operation by operation, what numpy does for
//
//     mout[:, f] + 0.5 * iout[:, cols_f].sum(1)
//
// so the results are bit-identical to the numpy expression (the build uses ISO
// C++ without floating-point contraction, so no multiply-add is fused).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {
namespace core {

inline double load_f64(const char *p) noexcept {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// numpy's pairwise summation of `n` doubles at byte stride `stride`: plain
// left-to-right below 8 values, eight interleaved partial sums up to 128
// values, and halving (at a multiple of 8) above (numpy's pairwise_sum in
// loops_utils.h), so the same additions happen in the same order and the sum
// is bit for bit numpy's.  Start value: numpy's short sums start from -0.0
// (the identity of addition, which keeps a sum of negative zeros -0.0); this
// kernel starts from +0.0, which can differ only when every term is -0.0.
inline double numpy_pairwise_sum(const char *a, std::ptrdiff_t n, std::ptrdiff_t stride) noexcept {
    if (n < 8) {
        double res = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) res += load_f64(a + i * stride);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::ptrdiff_t j = 0; j < 8; ++j) r[j] = load_f64(a + j * stride);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::ptrdiff_t j = 0; j < 8; ++j) r[j] += load_f64(a + (i + j) * stride);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += load_f64(a + i * stride);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return numpy_pairwise_sum(a, n2, stride) + numpy_pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Largest number of interaction columns of one feature for which the
// one-sample sum is reproduced here; numpy versions differ beyond one
// iteration buffer (8192 values), so callers leave such inputs to numpy.
constexpr std::ptrdiff_t kMaxColumnsPerFeature = 8192;

// A 2-D float64 matrix view: element (i, j) at base + i * rs + j * cs (bytes).
struct MatrixView {
    const char *base = nullptr;
    std::ptrdiff_t rows = 0, cols = 0, rs = 0, cs = 0;
    double at(std::ptrdiff_t i, std::ptrdiff_t j) const noexcept {
        return load_f64(base + i * rs + j * cs);
    }
};

// Which interaction columns each feature takes part in, as numpy's
// `np.where(pairs == f)[0]` lists them: for feature f, the row index k of
// every element of `pairs` (a q x c matrix, read row by row) equal to f, so a
// pair that holds f twice lists k twice.  CSR layout: the columns of feature f
// are cols[offsets[f] .. offsets[f + 1]).
struct FeatureColumns {
    std::vector<std::ptrdiff_t> offsets;
    std::vector<std::ptrdiff_t> cols;
};

// `pairs` holds q * c int64 values row-major.  Features are 0 .. p - 1; pair
// members outside that range select no feature.
inline FeatureColumns feature_columns(const std::int64_t *pairs, std::ptrdiff_t q, std::ptrdiff_t c,
                                      std::ptrdiff_t p) {
    FeatureColumns fc;
    fc.offsets.assign(static_cast<std::size_t>(p) + 1, 0);
    for (std::ptrdiff_t k = 0; k < q * c; ++k) {
        const std::int64_t f = pairs[k];
        if (f >= 0 && f < p) ++fc.offsets[static_cast<std::size_t>(f) + 1];
    }
    for (std::ptrdiff_t f = 0; f < p; ++f)
        fc.offsets[static_cast<std::size_t>(f) + 1] += fc.offsets[static_cast<std::size_t>(f)];
    fc.cols.resize(static_cast<std::size_t>(fc.offsets[static_cast<std::size_t>(p)]));
    std::vector<std::ptrdiff_t> next(fc.offsets.begin(), fc.offsets.end() - 1);
    for (std::ptrdiff_t k = 0; k < q; ++k)
        for (std::ptrdiff_t j = 0; j < c; ++j) {
            const std::int64_t f = pairs[k * c + j];
            if (f >= 0 && f < p) fc.cols[static_cast<std::size_t>(next[static_cast<std::size_t>(f)]++)] = k;
        }
    return fc;
}

// out (row-major n x p) = mout[:, f] + 0.5 * (sum of iout[:, cols_f]) for
// every feature f, with numpy's summation order for `iout[:, cols].sum(1)`:
// the selected matrix is column-major, so with two or more rows every row is
// summed left to right from +0.0 (this function), and a single row is summed
// pairwise (`feature_contributions_one_row`).  Rows are independent;
// `row_begin`/`row_end` let callers split the work.
inline void feature_contributions_rows(const MatrixView &mout, const MatrixView &iout,
                                       const FeatureColumns &fc, std::ptrdiff_t p, double *out,
                                       std::ptrdiff_t row_begin, std::ptrdiff_t row_end) noexcept {
    for (std::ptrdiff_t i = row_begin; i < row_end; ++i) {
        for (std::ptrdiff_t f = 0; f < p; ++f) {
            const std::ptrdiff_t lo = fc.offsets[static_cast<std::size_t>(f)];
            const std::ptrdiff_t hi = fc.offsets[static_cast<std::size_t>(f) + 1];
            double s = 0.0;
            for (std::ptrdiff_t k = lo; k < hi; ++k) s += iout.at(i, fc.cols[static_cast<std::size_t>(k)]);
            const double half = 0.5 * s;
            out[i * p + f] = mout.at(i, f) + half;
        }
    }
}

// The same for a matrix of one row; `scratch` holds at least as many values
// as the largest column list of one feature.
inline void feature_contributions_one_row(const MatrixView &mout, const MatrixView &iout,
                                          const FeatureColumns &fc, std::ptrdiff_t p, double *out,
                                          double *scratch) noexcept {
    for (std::ptrdiff_t f = 0; f < p; ++f) {
        const std::ptrdiff_t lo = fc.offsets[static_cast<std::size_t>(f)];
        const std::ptrdiff_t hi = fc.offsets[static_cast<std::size_t>(f) + 1];
        for (std::ptrdiff_t k = lo; k < hi; ++k)
            scratch[k - lo] = iout.at(0, fc.cols[static_cast<std::size_t>(k)]);
        double s = 0.0;
        s = s + numpy_pairwise_sum(reinterpret_cast<const char *>(scratch), hi - lo,
                                   static_cast<std::ptrdiff_t>(sizeof(double)));
        const double half = 0.5 * s;
        out[f] = mout.at(0, f) + half;
    }
}

// Rows [row_begin, row_end) of the row-major (n x (1 + m + q)) effect score
// matrix: `b` in column 0, then the m columns of `mout` and the q columns of
// `iout`.  Copied column by column within the rows, which suits the
// column-major output matrices the raw-output methods return.
inline void effect_score_rows(double b, const MatrixView &mout, const MatrixView &iout, double *out,
                              std::ptrdiff_t row_begin, std::ptrdiff_t row_end) noexcept {
    const std::ptrdiff_t w = 1 + mout.cols + iout.cols;
    for (std::ptrdiff_t i = row_begin; i < row_end; ++i) out[i * w] = b;
    for (std::ptrdiff_t j = 0; j < mout.cols; ++j)
        for (std::ptrdiff_t i = row_begin; i < row_end; ++i) out[i * w + 1 + j] = mout.at(i, j);
    for (std::ptrdiff_t j = 0; j < iout.cols; ++j)
        for (std::ptrdiff_t i = row_begin; i < row_end; ++i)
            out[i * w + 1 + mout.cols + j] = iout.at(i, j);
}

// Positions (ascending) of the entries of `s` whose absolute value is greater
// than 0: NaN and both zeros are left out.
inline std::vector<std::ptrdiff_t> nonzero_positions(const char *s, std::ptrdiff_t n,
                                                     std::ptrdiff_t stride) {
    std::vector<std::ptrdiff_t> pos;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (std::fabs(load_f64(s + i * stride)) > 0.0) pos.push_back(i);
    return pos;
}

}  // namespace core
}  // namespace velmora
