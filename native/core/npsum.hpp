// Sums of one-dimensional runs in numpy's own order.
//
// Pure C++ (no Python headers).  numpy adds up a float64 run (arr.sum(),
// np.sum, np.mean, np.average) with its pairwise summation (pairwise_sum in
// numpy's loop utilities, called by the add loop in reduce mode):
//
//   * the reduction starts from the identity +0.0 and adds the pairwise sum
//     of the run to it, so a result is never -0.0;
//   * pairwise(a[0..n)):  n < 8: sequential from zero;  8 <= n <= 128: eight
//     running sums seeded with a0..a7, element 8k + j added to sum j for every
//     full group of eight, combined as ((r0 + r1) + (r2 + r3)) +
//     ((r4 + r5) + (r6 + r7)), then the last n % 8 elements one by one;
//     n > 128: split at n2 = n / 2 rounded down to a multiple of 8,
//     pairwise(a[0..n2)) + pairwise(a[n2..n));
//   * the run is taken in view order, whatever the sign of its stride;
//   * numpy 1.x hands its inner loop at most np.getbufsize() elements at a
//     time, so a longer run is ((0 + pairwise(c0)) + pairwise(c1)) + ... over
//     chunks of that size; numpy 2.3 and later pass the run in one piece
//     (`chunk` = 0 below).
//
// Every addition below is one numpy performs, on the same operands and in
// the same order, so results are bit for bit numpy's and raise the same
// floating-point exception flags (built with -ffp-contract=off: no fused
// multiply-adds).  tests/numpy_order.py is the same model in Python, proved
// against numpy; tests/test_npsum.py holds these kernels to it.
//
// Two shapes of work:
//   * sum(n, chunk, f): one run, element i given by f(i) (a strided load, a
//     product x * w, a difference x - s: whatever the literal computes first);
//   * Rows: B runs side by side whose element j of every run lies in row j
//     (the fibres of a non-last axis of a C-ordered block); rows are read in
//     order, each once, and the B sums are kept in per-run lanes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velmora {
namespace npsum {

using idx = std::ptrdiff_t;

constexpr idx kUnroll = 8;
constexpr idx kBlock = 128;

// numpy's split point of a run of n > kBlock elements.
inline idx split_point(idx n) {
    idx n2 = n / 2;
    return n2 - n2 % kUnroll;
}

// pairwise(f(lo) .. f(lo + n - 1)) with numpy's blocking.
template <class F>
double pairwise(idx lo, idx n, F &&f) {
    if (n < kUnroll) {
        double res = -0.0;
        for (idx i = 0; i < n; ++i) res += f(lo + i);
        return res;
    }
    if (n <= kBlock) {
        double r[kUnroll];
        for (idx j = 0; j < kUnroll; ++j) r[j] = f(lo + j);
        idx i = kUnroll;
        const idx full = n - n % kUnroll;
        for (; i < full; i += kUnroll)
            for (idx j = 0; j < kUnroll; ++j) r[j] += f(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f(lo + i);
        return res;
    }
    const idx n2 = split_point(n);
    const double left = pairwise(lo, n2, f);
    return left + pairwise(lo + n2, n - n2, f);
}

// np.add.reduce of the run f(0) .. f(n - 1): +0.0 plus the pairwise sum of
// each chunk of `chunk` elements (0: the whole run in one piece).
template <class F>
double sum(idx n, idx chunk, F &&f) {
    double res = 0.0;
    if (chunk <= 0 || chunk >= n) return res + pairwise(0, n, f);
    for (idx s = 0; s < n; s += chunk) res += pairwise(s, std::min(chunk, n - s), f);
    return res;
}

// A strided run of doubles (stride in elements, any sign).
inline double sum_strided(const double *p, idx n, idx stride, idx chunk) {
    return sum(n, chunk, [p, stride](idx i) { return p[i * stride]; });
}

// B runs side by side, K sums per run (K = 2 for a weighted mean: the
// products and the weights).  The caller's functor
//     row(j, d, seed)   for q < K * B, element j of sum k of run b being
//                       v[k * B + b]: d[q] = v[q] when `seed` is
//                       std::true_type, d[q] += v[q] when std::false_type
// is called once per row j = 0 .. n - 1, in order; the results land in
// out[k * B + b].  Adding straight into the running sums keeps a row's
// elements in registers.  (A run of fewer than eight starts from its first
// element rather than from -0.0: -0.0 + v is v, bit for bit and flag for
// flag.)  Scratch lives in the object and is reused across calls.
template <int K>
class Rows {
public:
    explicit Rows(idx runs) : B_(runs) {}

    template <class Row>
    void sum(idx n, idx chunk, Row &&row, double *out) {
        const std::size_t kb = static_cast<std::size_t>(K * B_);
        std::fill(out, out + kb, 0.0);
        if (chunk <= 0 || chunk >= n) chunk = n;
        // Buffers keep their storage when levels_ grows, so data() stays valid.
        double *part = level(0).data();
        next_ = 0;
        for (idx s = 0; s < n; s += chunk) {
            pairwise_rows(std::min(chunk, n - s), 1, row, part);
            for (std::size_t q = 0; q < kb; ++q) out[q] += part[q];
        }
    }

private:
    idx B_;
    idx next_ = 0;                             // the next row to read
    std::vector<double> lanes_;                // kUnroll * K * B running sums
    std::vector<std::vector<double>> levels_;  // partial sums per depth

    std::vector<double> &level(std::size_t d) {
        while (levels_.size() <= d) levels_.emplace_back(static_cast<std::size_t>(K * B_));
        return levels_[d];
    }

    // pairwise over the next n rows into res[K * B].
    template <class Row>
    void pairwise_rows(idx n, std::size_t depth, Row &row, double *res) {
        const std::size_t kb = static_cast<std::size_t>(K * B_);
        if (n < kUnroll) {
            if (n == 0) {
                std::fill(res, res + kb, -0.0);
                return;
            }
            row(next_++, res, std::true_type{});
            for (idx i = 1; i < n; ++i) row(next_++, res, std::false_type{});
            return;
        }
        if (n <= kBlock) {
            lanes_.resize(static_cast<std::size_t>(kUnroll) * kb);
            double *r = lanes_.data();
            for (idx j = 0; j < kUnroll; ++j)
                row(next_++, r + static_cast<std::size_t>(j) * kb, std::true_type{});
            idx i = kUnroll;
            const idx full = n - n % kUnroll;
            for (; i < full; i += kUnroll)
                for (idx j = 0; j < kUnroll; ++j)
                    row(next_++, r + static_cast<std::size_t>(j) * kb, std::false_type{});
            for (std::size_t q = 0; q < kb; ++q) {
                const double *c = r + q;
                res[q] = ((c[0 * kb] + c[1 * kb]) + (c[2 * kb] + c[3 * kb])) +
                         ((c[4 * kb] + c[5 * kb]) + (c[6 * kb] + c[7 * kb]));
            }
            for (; i < n; ++i) row(next_++, res, std::false_type{});
            return;
        }
        const idx n2 = split_point(n);
        pairwise_rows(n2, depth + 1, row, res);
        double *right = level(depth).data();
        pairwise_rows(n - n2, depth + 1, row, right);
        for (std::size_t q = 0; q < kb; ++q) res[q] += right[q];
    }
};

namespace detail {

// pairwise of x[i] * w[i] and of w[i] over [lo, lo + n), side by side.
inline void pairwise2(const double *x, const double *w, idx lo, idx n, double &num,
                      double &den) {
    if (n < kUnroll) {
        double a = -0.0, b = -0.0;
        for (idx i = lo; i < lo + n; ++i) {
            a += x[i] * w[i];
            b += w[i];
        }
        num = a;
        den = b;
        return;
    }
    if (n <= kBlock) {
        double r[kUnroll], d[kUnroll];
        idx i = kUnroll;
        const idx full = n - n % kUnroll;
#if defined(__GNUC__)
        // The eight running sums as pairs in vectors (the compiler does not
        // find this layout itself); the same additions, lane for lane.
        typedef double v2d __attribute__((vector_size(16)));
        auto load = [](const double *p) {
            v2d v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        v2d rv[kUnroll / 2], dv[kUnroll / 2];
        for (idx l = 0; l < kUnroll / 2; ++l) {
            dv[l] = load(w + lo + 2 * l);
            rv[l] = load(x + lo + 2 * l) * dv[l];
        }
        for (; i < full; i += kUnroll)
            for (idx l = 0; l < kUnroll / 2; ++l) {
                const v2d wv = load(w + lo + i + 2 * l);
                rv[l] += load(x + lo + i + 2 * l) * wv;
                dv[l] += wv;
            }
        std::memcpy(r, rv, sizeof r);
        std::memcpy(d, dv, sizeof d);
#else
        for (idx j = 0; j < kUnroll; ++j) {
            r[j] = x[lo + j] * w[lo + j];
            d[j] = w[lo + j];
        }
        for (; i < full; i += kUnroll)
            for (idx j = 0; j < kUnroll; ++j) {
                r[j] += x[lo + i + j] * w[lo + i + j];
                d[j] += w[lo + i + j];
            }
#endif
        double a = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        double b = ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
        for (; i < n; ++i) {
            a += x[lo + i] * w[lo + i];
            b += w[lo + i];
        }
        num = a;
        den = b;
        return;
    }
    const idx n2 = split_point(n);
    double a1, b1, a2, b2;
    pairwise2(x, w, lo, n2, a1, b1);
    pairwise2(x, w, lo + n2, n - n2, a2, b2);
    num = a1 + a2;
    den = b1 + b2;
}

}  // namespace detail

// Weighted sums of one contiguous run, as numpy forms them for
// np.average(x, weights=w): den = np.sum(w) and num = np.sum(x * w), both in
// one pass (num is computed whatever den turns out to be).
inline void sum_weighted(const double *x, const double *w, idx n, idx chunk, double &num,
                         double &den) {
    num = 0.0;
    den = 0.0;
    if (chunk <= 0 || chunk >= n) chunk = n;
    for (idx s = 0; s < n; s += chunk) {
        double a, b;
        detail::pairwise2(x, w, s, std::min(chunk, n - s), a, b);
        num += a;
        den += b;
    }
}

}  // namespace npsum
}  // namespace velmora
