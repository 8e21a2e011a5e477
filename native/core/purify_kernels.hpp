// Kernels of functional-ANOVA purification over n-dimensional tables.
//
// Pure C++ (no Python headers).  Tables are processed in C (row-major) order
// as contiguous double buffers; strided arrays are gathered into such buffers
// and scattered back with the helpers at the top of this file.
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
// order instead of being walked fibre after fibre.  Every sum runs over j in
// a fixed order that does not depend on how the work is split between
// threads, so results are bit-identical for any thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace velmora {
namespace purify_kernels {

using idx = std::ptrdiff_t;

// ---------------------------------------------------------------------------
// Strided layout helpers (shapes in elements, strides in bytes).

inline idx element_count(int ndim, const idx *shape) {
    idx n = 1;
    for (int k = 0; k < ndim; ++k) n *= shape[k];
    return n;
}

inline bool is_c_contiguous(int ndim, const idx *shape, const idx *strides, idx itemsize) {
    idx expect = itemsize;
    for (int k = ndim - 1; k >= 0; --k) {
        if (shape[k] != 1 && strides[k] != expect) return false;
        expect *= shape[k];
    }
    return true;
}

// True when no two distinct elements share memory.  Conservative: some
// exotic layouts without overlap are reported as overlapping.
inline bool has_distinct_elements(int ndim, const idx *shape, const idx *strides, idx itemsize) {
    std::vector<std::pair<idx, idx>> dims;  // (|stride|, extent)
    for (int k = 0; k < ndim; ++k) {
        if (shape[k] == 0) return true;
        if (shape[k] > 1) dims.emplace_back(strides[k] < 0 ? -strides[k] : strides[k], shape[k]);
    }
    std::sort(dims.begin(), dims.end());
    idx span = itemsize;  // bytes covered by the faster-varying axes
    for (const auto &d : dims) {
        if (d.first < span) return false;
        span = d.first * (d.second - 1) + span;
    }
    return true;
}

// Byte range [lo, hi) touched by an array whose first element is at `data`.
struct ByteRange {
    std::uintptr_t lo, hi;
    bool overlaps(const ByteRange &o) const { return lo < o.hi && o.lo < hi; }
};

inline ByteRange byte_range(const void *data, int ndim, const idx *shape, const idx *strides,
                            idx itemsize) {
    idx lo = 0, hi = itemsize;
    for (int k = 0; k < ndim; ++k) {
        if (shape[k] == 0) return {0, 0};
        const idx step = strides[k] * (shape[k] - 1);
        if (step < 0) lo += step;
        else hi += step;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    return {base + static_cast<std::uintptr_t>(lo),
            base + static_cast<std::uintptr_t>(hi)};  // lo <= 0 wraps as intended
}

// Visits every element of a strided array in C order, calling
// f(const char *element, idx flat_position).  A 0-dimensional array has one element.
template <class F>
void for_each_strided(const char *data, int ndim, const idx *shape, const idx *strides, F &&f) {
    if (ndim == 0) {
        f(data, 0);
        return;
    }
    if (element_count(ndim, shape) == 0) return;
    std::vector<idx> counter(static_cast<std::size_t>(ndim), 0);
    const idx last = shape[ndim - 1];
    const idx last_stride = strides[ndim - 1];
    idx flat = 0;
    const char *row = data;
    for (;;) {
        const char *p = row;
        for (idx j = 0; j < last; ++j, p += last_stride) f(p, flat++);
        int k = ndim - 2;
        for (; k >= 0; --k) {
            const auto uk = static_cast<std::size_t>(k);
            row += strides[k];
            if (++counter[uk] < shape[k]) break;
            row -= strides[k] * shape[k];
            counter[uk] = 0;
        }
        if (k < 0) return;
    }
}

// Gathers a strided array of element type T into a contiguous C-order double
// buffer.
template <class T>
void gather(const char *src, int ndim, const idx *shape, const idx *strides, double *dst) {
    for_each_strided(src, ndim, shape, strides, [&](const char *p, idx i) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        dst[i] = static_cast<double>(v);
    });
}

// As gather(), for integer elements; returns false when an element has
// magnitude above `bound` (the buffer content is then unspecified).
template <class T>
bool gather_bounded(const char *src, int ndim, const idx *shape, const idx *strides, double *dst,
                    double bound) {
    bool ok = true;
    for_each_strided(src, ndim, shape, strides, [&](const char *p, idx i) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        const double d = static_cast<double>(v);
        if (!(std::fabs(d) <= bound)) ok = false;
        dst[i] = d;
    });
    return ok;
}

inline void scatter(const double *src, int ndim, const idx *shape, const idx *strides, char *dst) {
    for_each_strided(dst, ndim, shape, strides, [&](const char *p, idx i) {
        std::memcpy(const_cast<char *>(p), &src[i], sizeof(double));
    });
}

// ---------------------------------------------------------------------------
// Fibre averages along one axis.

// Tables with at least this many cells are processed by several threads.
constexpr idx kParallelCells = idx(1) << 15;
// Fibres along an axis with I > 1 are processed in blocks of this many
// adjacent fibres (the running sums of a block stay in L1).
constexpr idx kBlock = 512;

// Optional subtraction fused into an averaging pass: before cell (o, j, i) is
// read it is replaced by x - sub[(o / div) * mul + j * jstep + i].  This is
// how the subtraction of the averages of the previous axis (or of the same
// axis, from the previous sweep) is folded into the next pass over the table.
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

template <bool kWeighted, bool kSub>
void average_rows(double *x, const double *w, const AxisView &v, const Pending &pend,
                  double *avg) {
    // I == 1: every fibre is one contiguous row of L cells.  Four running
    // sums per quantity, combined in a fixed order.
    const idx O = v.O, L = v.L;
    const double dL = static_cast<double>(L);
#if defined(_OPENMP)
#pragma omp parallel for schedule(static) if (O * L >= kParallelCells)
#endif
    for (idx o = 0; o < O; ++o) {
        double *xr = x + o * L;
        const double *wr = kWeighted ? w + o * L : nullptr;
        const double *sr = kSub ? pend.sub + (o / pend.div) * pend.mul : nullptr;
        const idx sj = pend.jstep;
        double n0 = 0, n1 = 0, n2 = 0, n3 = 0, d0 = 0, d1 = 0, d2 = 0, d3 = 0;
        idx j = 0;
        for (; j + 4 <= L; j += 4) {
            double x0 = xr[j], x1 = xr[j + 1], x2 = xr[j + 2], x3 = xr[j + 3];
            if (kSub) {
                x0 -= sr[j * sj];
                x1 -= sr[(j + 1) * sj];
                x2 -= sr[(j + 2) * sj];
                x3 -= sr[(j + 3) * sj];
                xr[j] = x0;
                xr[j + 1] = x1;
                xr[j + 2] = x2;
                xr[j + 3] = x3;
            }
            if (kWeighted) {
                n0 += wr[j] * x0;
                n1 += wr[j + 1] * x1;
                n2 += wr[j + 2] * x2;
                n3 += wr[j + 3] * x3;
                d0 += wr[j];
                d1 += wr[j + 1];
                d2 += wr[j + 2];
                d3 += wr[j + 3];
            } else {
                n0 += x0;
                n1 += x1;
                n2 += x2;
                n3 += x3;
            }
        }
        for (; j < L; ++j) {
            double x0 = xr[j];
            if (kSub) {
                x0 -= sr[j * sj];
                xr[j] = x0;
            }
            if (kWeighted) {
                n0 += wr[j] * x0;
                d0 += wr[j];
            } else {
                n0 += x0;
            }
        }
        const double num = (n0 + n1) + (n2 + n3);
        if (!kWeighted) {
            avg[o] = num / dL;
            continue;
        }
        const double den = (d0 + d1) + (d2 + d3);
        if (den > 0) {
            avg[o] = num / den;
            continue;
        }
        // Weights sum to zero (or NaN/negative): plain mean of the row.
        double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
        j = 0;
        for (; j + 4 <= L; j += 4) {
            p0 += xr[j];
            p1 += xr[j + 1];
            p2 += xr[j + 2];
            p3 += xr[j + 3];
        }
        for (; j < L; ++j) p0 += xr[j];
        avg[o] = ((p0 + p1) + (p2 + p3)) / dL;
    }
}

template <bool kWeighted, bool kSub>
void average_blocks(double *x, const double *w, const AxisView &v, const Pending &pend,
                    double *avg) {
    // I > 1: blocks of up to kBlock adjacent fibres; rows j are added in turn.
    const idx O = v.O, L = v.L, I = v.I;
    const double dL = static_cast<double>(L);
    const idx nb = (I + kBlock - 1) / kBlock;
    const idx tiles = O * nb;
#if defined(_OPENMP)
#pragma omp parallel for schedule(static) if (O * L * I >= kParallelCells)
#endif
    for (idx t = 0; t < tiles; ++t) {
        const idx o = t / nb;
        const idx i0 = (t % nb) * kBlock;
        const idx len = std::min(kBlock, I - i0);
        double num[kBlock];
        double den[kBlock];
        std::fill(num, num + len, 0.0);
        if (kWeighted) std::fill(den, den + len, 0.0);
        for (idx j = 0; j < L; ++j) {
            double *xr = x + (o * L + j) * I + i0;
            const double *wr = kWeighted ? w + (o * L + j) * I + i0 : nullptr;
            const double *sr =
                kSub ? pend.sub + (o / pend.div) * pend.mul + j * pend.jstep + i0 : nullptr;
            for (idx i = 0; i < len; ++i) {
                double xv = xr[i];
                if (kSub) {
                    xv -= sr[i];
                    xr[i] = xv;
                }
                if (kWeighted) {
                    num[i] += wr[i] * xv;
                    den[i] += wr[i];
                } else {
                    num[i] += xv;
                }
            }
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
        for (idx j = 0; j < L; ++j) {
            const double *xr = x + (o * L + j) * I + i0;
            for (idx i = 0; i < len; ++i) num[i] += xr[i];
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
        if (w) {
            if (sub) detail::average_rows<true, true>(x, w, v, pend, avg);
            else detail::average_rows<true, false>(x, w, v, pend, avg);
        } else {
            if (sub) detail::average_rows<false, true>(x, w, v, pend, avg);
            else detail::average_rows<false, false>(x, w, v, pend, avg);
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
    const idx rows = v.O * v.L, I = v.I, L = v.L;
#if defined(_OPENMP)
#pragma omp parallel for schedule(static) if (rows * I >= kParallelCells)
#endif
    for (idx r = 0; r < rows; ++r) {
        double *xr = x + r * I;
        const double *ar = avg + (r / L) * I;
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

    std::size_t ndim() const { return shape_.size(); }
    const std::vector<double> &marginal(std::size_t k) const { return marg_[k]; }
    std::vector<double> &marginal(std::size_t k) { return marg_[k]; }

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

}  // namespace purify_kernels
}  // namespace velmora
