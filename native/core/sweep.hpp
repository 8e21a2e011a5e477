// Kernels of functional-ANOVA purification over n-dimensional tables.
//
// Pure C++ (no Python headers).  Tables are processed in C (row-major) order
// as contiguous double buffers; strided arrays are gathered into such buffers
// and scattered back with the helpers of strided.hpp.
//
// Terminology.  For axis k of a table of shape (s_0, ..., s_(n-1)) the table is
// viewed as O x L x I with O = s_0 * ... * s_(k-1), L = s_k and
// I = s_(k+1) * ... * s_(n-1).  Fibre (o, i) of axis k is the L cells
// (o, j, i), j = 0 .. L-1, and its average is stored at o * I + i of a
// contiguous buffer of O * I doubles, which is also the C-order layout of the
// marginal table of axis k.
//
// Fibre averages follow the literal definition: the weighted mean
// sum(w * x) / sum(w) when sum(w) > 0, else the plain mean sum(x) / L.
// Along an axis with I > 1 the sums are accumulated row by row (each row j of
// a block of fibres is a contiguous run of cells), so memory is streamed in
// order instead of being walked fibre after fibre; along the last axis
// (I == 1) every fibre is one contiguous row, reduced in eight running sums
// combined pairwise.  Every sum runs over j in
// a fixed order that does not depend on how the work is split between
// threads, so results are bit-identical for any thread count.
#pragma once

#include "parallel.hpp"
#include "strided.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace velmora {
namespace sweep {

using core::idx;

// ---------------------------------------------------------------------------
// Fibre averages along one axis.

// Threads: a pass over a table of fewer than kParallelCells cells runs on one
// thread, larger ones on at most one thread per kCellsPerThread cells (the
// passes are short; more threads only add synchronisation).  How the work is
// split never changes a result.
constexpr idx kParallelCells = core::kParallelCells;
constexpr idx kCellsPerThread = core::kCellsPerThread;
// Fibres along an axis with I > 1 are processed in blocks of up to this many
// adjacent fibres (the running sums of a block stay in L1).
constexpr idx kBlock = 512;
// Running sums per row reduction (I == 1), combined pairwise at the end.
constexpr int kLanes = 8;

// Threads for a pass over `cells` cells split into `units` independent parts.
inline int pass_threads(idx cells, idx units) {
#ifdef VELMORA_OMP
    if (cells < kParallelCells) return 1;
    const idx most = static_cast<idx>(::velmora::core::max_threads());
    return static_cast<int>(std::max<idx>(1, std::min({cells / kCellsPerThread, most, units})));
#else
    (void)cells;
    (void)units;
    return 1;
#endif
}

#if defined(__clang__)
#define VELMORA_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define VELMORA_IVDEP _Pragma("GCC ivdep")
#else
#define VELMORA_IVDEP
#endif

// Optional subtraction fused into an averaging pass: before cell (o, j, i) is
// read it is replaced by x - sub[(o / div) * mul + j * jstep + i].  This is
// how the subtraction of the averages of the previous axis (or of the same
// axis, from the previous sweep) is folded into the next pass over the table.
// The table, the weights, `sub` and the output never overlap.
struct Pending {
    const double *sub = nullptr;
    idx div = 1, mul = 0, jstep = 0;
};

struct AxisView {
    idx O, L, I;
};

inline AxisView axis_view(const std::vector<idx> &shape, std::size_t k) {
    AxisView v{1, shape[k], 1};
    for (std::size_t a = 0; a < k; ++a) v.O *= shape[a];
    for (std::size_t a = k + 1; a < shape.size(); ++a) v.I *= shape[a];
    return v;
}

// Pending subtraction of the averages `avg` of axis k, applied during a pass
// over the same axis k.
inline Pending pending_same_axis(const double *avg, const AxisView &v) {
    return {avg, 1, v.I, 0};
}

// Pending subtraction of the averages `avg` of axis k - 1 (view `prev`),
// applied during a pass over axis k (view `cur`).
inline Pending pending_previous_axis(const double *avg, const AxisView &prev, const AxisView &cur) {
    return {avg, prev.L, prev.I, cur.I};
}

namespace detail {

inline double combine(const double (&lane)[kLanes]) {
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

#if defined(__GNUC__)
// Pairs of lanes as vectors (the compiler does not find this layout itself).
typedef double v2d __attribute__((vector_size(16)));
inline v2d load2(const double *p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double *p, v2d v) { std::memcpy(p, &v, sizeof v); }
#endif

// Sums of one row of L cells in kLanes running sums: cell j goes to lane
// j % kLanes, lanes are combined pairwise.  Applies the fused subtraction
// (kSub: 0 none, 1 the single value sr[0] for the whole row, 2 sr[j] per cell)
// and stores the subtracted cells back.
template <bool kWeighted, int kSub>
void reduce_row(double *xr, const double *wr, const double *sr, idx L, double &num, double &den) {
    double n[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    double d[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    const double s1 = kSub == 1 ? sr[0] : 0.0;
    idx j = 0;
#if defined(__GNUC__)
    if (L >= kLanes) {
        v2d nv[kLanes / 2] = {}, dv[kLanes / 2] = {};
        const v2d sv = {s1, s1};
        for (; j + kLanes <= L; j += kLanes) {
            for (int l = 0; l < kLanes / 2; ++l) {
                v2d v = load2(xr + j + 2 * l);
                if (kSub == 1) v -= sv;
                if (kSub == 2) v -= load2(sr + j + 2 * l);
                if (kSub != 0) store2(xr + j + 2 * l, v);
                if (kWeighted) {
                    const v2d wv = load2(wr + j + 2 * l);
                    nv[l] += wv * v;
                    dv[l] += wv;
                } else {
                    nv[l] += v;
                }
            }
        }
        for (int l = 0; l < kLanes / 2; ++l) {
            std::memcpy(n + 2 * l, &nv[l], sizeof nv[l]);
            std::memcpy(d + 2 * l, &dv[l], sizeof dv[l]);
        }
    }
#else
    for (; j + kLanes <= L; j += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            double v = xr[j + l];
            if (kSub == 1) v -= s1;
            if (kSub == 2) v -= sr[j + l];
            if (kSub != 0) xr[j + l] = v;
            if (kWeighted) {
                n[l] += wr[j + l] * v;
                d[l] += wr[j + l];
            } else {
                n[l] += v;
            }
        }
    }
#endif
    for (int l = 0; j < L; ++j, ++l) {
        double v = xr[j];
        if (kSub == 1) v -= s1;
        if (kSub == 2) v -= sr[j];
        if (kSub != 0) xr[j] = v;
        if (kWeighted) {
            n[l] += wr[j] * v;
            d[l] += wr[j];
        } else {
            n[l] += v;
        }
    }
    num = combine(n);
    den = kWeighted ? combine(d) : static_cast<double>(L);
}

template <bool kWeighted, int kSub>
void average_rows(double *x, const double *w, const AxisView &v, const Pending &pend,
                  double *avg) {
    // I == 1: every fibre is one contiguous row of L cells.
    const idx O = v.O, L = v.L;
    const double dL = static_cast<double>(L);
    [[maybe_unused]] const int nt = pass_threads(O * L, O);  // used by OpenMP
#ifdef VELMORA_OMP
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
#endif
    for (idx o = 0; o < O; ++o) {
        double *xr = x + o * L;
        const double *wr = kWeighted ? w + o * L : nullptr;
        const double *sr = kSub != 0 ? pend.sub + (o / pend.div) * pend.mul : nullptr;
        double num = 0, den = 0;
        reduce_row<kWeighted, kSub>(xr, wr, sr, L, num, den);
        if (!kWeighted || den > 0) {
            avg[o] = num / den;
            continue;
        }
        // Weights sum to zero (or NaN or a negative value): plain mean.
        double plain = 0, unused = 0;
        reduce_row<false, 0>(xr, nullptr, nullptr, L, plain, unused);
        avg[o] = plain / dL;
    }
}

// Adds rows x_q (q < kRows) of `len` cells, after the fused subtraction,
// into the running sums: num[i] += w_q[i] * x_q[i] in the order q = 0, 1, ...
// (so the order of the sums over j does not depend on the unrolling).
template <bool kWeighted, bool kSub, int kRows>
inline void add_rows(idx len, double *const *xq, const double *const *wq,
                     const double *const *sq, double *num, double *den) {
    VELMORA_IVDEP
    for (idx i = 0; i < len; ++i) {
        double nv = num[i];
        double dv = kWeighted ? den[i] : 0.0;
        for (int q = 0; q < kRows; ++q) {
            double v = xq[q][i];
            if (kSub) {
                v -= sq[q][i];
                xq[q][i] = v;
            }
            if (kWeighted) {
                nv += wq[q][i] * v;
                dv += wq[q][i];
            } else {
                nv += v;
            }
        }
        num[i] = nv;
        if (kWeighted) den[i] = dv;
    }
}

template <bool kWeighted, bool kSub>
void average_blocks(double *x, const double *w, const AxisView &v, const Pending &pend,
                    double *avg) {
    // I > 1: blocks of adjacent fibres; rows j are added in turn, four at a time.
    const idx O = v.O, L = v.L, I = v.I;
    const double dL = static_cast<double>(L);
    int nt = pass_threads(O * L * I, O * I);
    idx bs = kBlock;
    if (nt > 1) {
        const idx per_o = (4 * static_cast<idx>(nt) + O - 1) / O;  // blocks wanted per o
        if (per_o > 1) bs = std::max<idx>(64, std::min(kBlock, (I + per_o - 1) / per_o));
    }
    const idx nb = (I + bs - 1) / bs;
    const idx tiles = O * nb;
    nt = static_cast<int>(std::min<idx>(nt, tiles));
#ifdef VELMORA_OMP
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
#endif
    for (idx t = 0; t < tiles; ++t) {
        const idx o = t / nb;
        const idx i0 = (t % nb) * bs;
        const idx len = std::min(bs, I - i0);
        double num[kBlock];
        double den[kBlock];
        std::fill(num, num + len, 0.0);
        std::fill(den, den + len, 0.0);
        double *xq[4];
        const double *wq[4] = {nullptr, nullptr, nullptr, nullptr};
        const double *sq[4] = {nullptr, nullptr, nullptr, nullptr};
        auto point = [&](idx j, int q) {
            xq[q] = x + (o * L + j) * I + i0;
            if (kWeighted) wq[q] = w + (o * L + j) * I + i0;
            if (kSub) sq[q] = pend.sub + (o / pend.div) * pend.mul + j * pend.jstep + i0;
        };
        idx j = 0;
        for (; j + 4 <= L; j += 4) {
            for (int q = 0; q < 4; ++q) point(j + q, q);
            add_rows<kWeighted, kSub, 4>(len, xq, wq, sq, num, den);
        }
        for (; j < L; ++j) {
            point(j, 0);
            add_rows<kWeighted, kSub, 1>(len, xq, wq, sq, num, den);
        }
        double *out = avg + o * I + i0;
        if (!kWeighted) {
            for (idx i = 0; i < len; ++i) out[i] = num[i] / dL;
            continue;
        }
        bool plain = false;
        for (idx i = 0; i < len; ++i) {
            if (den[i] > 0) out[i] = num[i] / den[i];
            else plain = true;
        }
        if (!plain) continue;
        // Some fibres of the block have weights summing to zero (or NaN or a
        // negative value): plain means for those, from a second pass.
        std::fill(num, num + len, 0.0);
        j = 0;
        for (; j + 4 <= L; j += 4) {
            for (int q = 0; q < 4; ++q) point(j + q, q);
            add_rows<false, false, 4>(len, xq, wq, sq, num, den);
        }
        for (; j < L; ++j) {
            point(j, 0);
            add_rows<false, false, 1>(len, xq, wq, sq, num, den);
        }
        for (idx i = 0; i < len; ++i)
            if (!(den[i] > 0)) out[i] = num[i] / dL;
    }
}

}  // namespace detail

// Fibre averages of axis view `v` of table x (weights w, or none when
// w == nullptr) into avg[O * I], applying the pending subtraction `pend` to
// the table on the way (when pend.sub != nullptr).
inline void fibre_averages(double *x, const double *w, const AxisView &v, const Pending &pend,
                           double *avg) {
    const bool sub = pend.sub != nullptr;
    if (v.I == 1) {
        // The pending value is one per row (same axis) or one per cell.
        const bool per_cell = sub && pend.jstep != 0;
        if (w) {
            if (!sub) detail::average_rows<true, 0>(x, w, v, pend, avg);
            else if (per_cell) detail::average_rows<true, 2>(x, w, v, pend, avg);
            else detail::average_rows<true, 1>(x, w, v, pend, avg);
        } else {
            if (!sub) detail::average_rows<false, 0>(x, w, v, pend, avg);
            else if (per_cell) detail::average_rows<false, 2>(x, w, v, pend, avg);
            else detail::average_rows<false, 1>(x, w, v, pend, avg);
        }
    } else {
        if (w) {
            if (sub) detail::average_blocks<true, true>(x, w, v, pend, avg);
            else detail::average_blocks<true, false>(x, w, v, pend, avg);
        } else {
            if (sub) detail::average_blocks<false, true>(x, w, v, pend, avg);
            else detail::average_blocks<false, false>(x, w, v, pend, avg);
        }
    }
}

// x[o, j, i] -= avg[o * I + i] for every cell.
inline void subtract_averages(double *x, const AxisView &v, const double *avg) {
    const idx O = v.O, L = v.L, I = v.I;
    if (I == 1) {
        [[maybe_unused]] const int nt = pass_threads(O * L, O);  // used by OpenMP
#ifdef VELMORA_OMP
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
#endif
        for (idx o = 0; o < O; ++o) {
            double *xo = x + o * L;
            const double a = avg[o];
            for (idx j = 0; j < L; ++j) xo[j] -= a;
        }
        return;
    }
    const idx rows = O * L;
    [[maybe_unused]] const int nt = pass_threads(rows * I, rows);  // used by OpenMP
#ifdef VELMORA_OMP
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
#endif
    for (idx r = 0; r < rows; ++r) {
        double *xr = x + r * I;
        const double *ar = avg + (r / L) * I;
        VELMORA_IVDEP
        for (idx i = 0; i < I; ++i) xr[i] -= ar[i];
    }
}

// Largest absolute value of a[0 .. n-1]; `nan` is set when an entry is NaN.
inline double max_abs(const double *a, idx n, bool &nan) {
    double m = 0.0;
    nan = false;
    for (idx i = 0; i < n; ++i) {
        const double v = a[i];
        if (std::isnan(v)) nan = true;
        else m = std::max(m, std::fabs(v));
    }
    return m;
}

// Purity measure of one set of per-axis fibre averages: the largest maximum
// absolute average over the axes, skipping axes with a NaN average;
// `raised` is false (and -inf returned) when every axis was skipped.
inline double measure_of(const std::vector<std::vector<double>> &avgs, bool &raised) {
    double m = -std::numeric_limits<double>::infinity();
    raised = false;
    for (const auto &a : avgs) {
        bool nan = false;
        const double v = max_abs(a.data(), static_cast<idx>(a.size()), nan);
        if (!nan && v > m) {
            m = v;
            raised = true;
        }
    }
    return m;
}

// ---------------------------------------------------------------------------
// Whole-table operations on a contiguous C-order table `x` of shape `shape`
// (ndim >= 1, every extent >= 1), weights `w` (same layout) or none.

class Purifier {
public:
    Purifier(double *x, const double *w, std::vector<idx> shape)
        : x_(x), w_(w), shape_(std::move(shape)) {
        const std::size_t n = shape_.size();
        views_.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            views_.push_back(axis_view(shape_, k));
            const auto len = static_cast<std::size_t>(views_[k].O * views_[k].I);
            sweep_avg_.emplace_back(len, 0.0);
            check_avg_.emplace_back(len, 0.0);
            marg_.emplace_back(len, 0.0);
        }
    }

    const std::vector<double> &marginal(std::size_t k) const { return marg_[k]; }

    // Purity measure of the current table (see measure_of).  Finishes a
    // pending subtraction of the last sweep on the way.
    double check(bool &raised) {
        const std::size_t n = shape_.size();
        const std::size_t last = n - 1;
        Pending pend;
        if (pending_) pend = pending_same_axis(sweep_avg_[last].data(), views_[last]);
        fibre_averages(x_, w_, views_[last], pend, check_avg_[last].data());
        pending_ = false;
        for (std::size_t k = 0; k < last; ++k)
            fibre_averages(x_, w_, views_[k], Pending{}, check_avg_[k].data());
        check_valid_ = true;
        return measure_of(check_avg_, raised);
    }

    // One sweep: axes in order, each on the table as changed by the previous
    // ones, averages added to the marginals.  The subtraction of each axis is
    // fused into the pass of the next one; that of the last axis stays
    // pending until the next check() or settle().
    void sweep() {
        const std::size_t n = shape_.size();
        if (check_valid_) {
            // The axis-0 averages of the check are those of this table.
            sweep_avg_[0] = check_avg_[0];
        } else {
            settle();
            fibre_averages(x_, w_, views_[0], Pending{}, sweep_avg_[0].data());
        }
        add_to(marg_[0], sweep_avg_[0]);
        for (std::size_t k = 1; k < n; ++k) {
            const Pending pend =
                pending_previous_axis(sweep_avg_[k - 1].data(), views_[k - 1], views_[k]);
            fibre_averages(x_, w_, views_[k], pend, sweep_avg_[k].data());
            add_to(marg_[k], sweep_avg_[k]);
        }
        pending_ = true;
        check_valid_ = false;
    }

    // Applies a pending subtraction, leaving the table fully updated.
    void settle() {
        if (!pending_) return;
        const std::size_t last = shape_.size() - 1;
        subtract_averages(x_, views_[last], sweep_avg_[last].data());
        pending_ = false;
    }

private:
    static void add_to(std::vector<double> &acc, const std::vector<double> &a) {
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += a[i];
    }

    double *x_;
    const double *w_;
    std::vector<idx> shape_;
    std::vector<AxisView> views_;
    std::vector<std::vector<double>> sweep_avg_, check_avg_, marg_;
    bool pending_ = false;
    bool check_valid_ = false;
};

// One sweep of table x, adding each axis's averages to the contiguous
// marginal buffers margs[k] (O_k * I_k doubles each).
inline void sweep_table(double *x, const double *w, const std::vector<idx> &shape,
                        double *const *margs) {
    const std::size_t n = shape.size();
    std::vector<AxisView> views;
    std::vector<std::vector<double>> avg;
    for (std::size_t k = 0; k < n; ++k) {
        views.push_back(axis_view(shape, k));
        avg.emplace_back(static_cast<std::size_t>(views[k].O * views[k].I), 0.0);
    }
    for (std::size_t k = 0; k < n; ++k) {
        Pending pend;
        if (k > 0) pend = pending_previous_axis(avg[k - 1].data(), views[k - 1], views[k]);
        fibre_averages(x, w, views[k], pend, avg[k].data());
        double *m = margs[k];
        for (std::size_t i = 0; i < avg[k].size(); ++i) m[i] += avg[k][i];
    }
    subtract_averages(x, views[n - 1], avg[n - 1].data());
}

// Purity measure of table x (see measure_of); x is only read.
inline double check_table(const double *x, const double *w, const std::vector<idx> &shape,
                          bool &raised) {
    const std::size_t n = shape.size();
    std::vector<std::vector<double>> avg;
    for (std::size_t k = 0; k < n; ++k) {
        const AxisView v = axis_view(shape, k);
        avg.emplace_back(static_cast<std::size_t>(v.O * v.I), 0.0);
        // Without a pending subtraction the pass does not write to x.
        fibre_averages(const_cast<double *>(x), w, v, Pending{}, avg[k].data());
    }
    return measure_of(avg, raised);
}

}  // namespace sweep
}  // namespace velmora
