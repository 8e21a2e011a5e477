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
// Fibre averages follow the literal definition, np.average of the fibre: the
// weighted mean sum(x * w) / sum(w) when np.sum(w) > 0, else the plain mean
// sum(x) / L, every sum in numpy's own order (npsum.hpp: +0.0 plus the
// pairwise sum, in chunks of numpy 1.x's buffer size), every operation one
// numpy performs, so averages, measures and tables are numpy's bit for bit
// and raise the floating-point flags numpy's operations raise (fpflags.hpp;
// more at most, where a product numpy would not form is formed).  Along an
// axis with I > 1 a tile of fibres is summed side by side (npsum::Columns:
// each row j is a contiguous run of cells), so memory is streamed in order
// instead of being walked fibre after fibre; along the last axis (I == 1)
// every fibre is one contiguous row.  How the work is split between threads never changes
// an operation, so results are bit-identical for any thread count.  NaN is
// compared quietly (std::isgreater), as numpy's comparisons raise no flag.
// The passes that fuse two axes, or a sweep's last step and the check after
// it, and the Purifier that runs a whole purification on them are in
// sweep_fused.hpp.
#pragma once

#include "fpflags.hpp"
#include "npsum.hpp"
#include "parallel.hpp"
#include "strided.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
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
// When a pass has fewer tiles than threads, the rows of each tile are cut
// into about this many pieces per thread (taken dynamically): a thread that
// starts late (woken from sleep, or descheduled) leaves its share to the
// others, and the team finishes close together.
constexpr idx kPiecesPerThread = 4;
// Fibres along an axis with I > 1 are processed in tiles of up to this many
// adjacent fibres (whole rows where they fit: the rows are then streamed in
// order; the running sums of a tile, 8 per fibre and sum, stay in L2).
constexpr idx kTileWidth = 2048;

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

// Weight sums np.sum(w) of the fibres of one axis: `known` when formed by an
// earlier pass over the same weights (they do not change), else formed here
// and stored in `out` when that is set.
struct WeightSums {
    const double *known = nullptr;
    double *out = nullptr;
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

// Applies the fused subtraction to one row of L cells (kSub: 0 none, 1 the
// single value sr[0] for the whole row, 2 sr[j] per cell).
template <int kSub>
inline void subtract_row(double *xr, const double *sr, idx L) {
    if (kSub == 1) {
        const double s1 = sr[0];
        VELMORA_IVDEP
        for (idx j = 0; j < L; ++j) xr[j] -= s1;
    } else if (kSub == 2) {
        VELMORA_IVDEP
        for (idx j = 0; j < L; ++j) xr[j] -= sr[j];
    }
}

template <bool kWeighted, int kSub>
void average_rows(double *x, const double *w, const AxisView &v, const Pending &pend, idx chunk,
                  const WeightSums &ws, double *avg, fpflags::Collector &flags) {
    // I == 1: every fibre is one contiguous row of L cells, reduced as numpy
    // reduces it: np.sum(w), then sum(x * w) / sum(w) or sum(x) / L.  The
    // pending subtraction is applied in the same pass as the sums where the
    // weighted mean is formed.
    const idx O = v.O, L = v.L;
    const double dL = static_cast<double>(L);
    const int nt = pass_threads(O * L, O);
    constexpr int kS = kSub == 0 ? npsum::kSubNone : kSub == 1 ? npsum::kSubRow : npsum::kSubCell;
    fpflags::for_range(nt, O, flags, [&](idx o) {
        double *xr = x + o * L;
        const double *sr = kSub != 0 ? pend.sub + (o / pend.div) * pend.mul : nullptr;
        if (kWeighted) {
            const double *wr = w + o * L;
            double num = 0.0, den;
            if (ws.known) {
                den = ws.known[o];
                if (std::isgreater(den, 0.0)) {
                    avg[o] = npsum::sum_products<kS>(xr, wr, sr, L, chunk) / den;
                    return;
                }
            } else {
                npsum::sum_weighted<kS>(xr, wr, sr, L, chunk, num, den);
                if (ws.out) ws.out[o] = den;
                if (std::isgreater(den, 0.0)) {
                    avg[o] = num / den;
                    return;
                }
                sr = nullptr;  // applied already
            }
            // Weights summing to zero (or NaN or a negative value): plain mean.
        }
        if (sr) subtract_row<kSub>(xr, sr, L);
        avg[o] = npsum::sum(L, chunk, [xr](idx j) { return xr[j]; }) / dL;
    });
}

// Scratch of the column sums of one thread, reused across passes.
template <bool kWeighted, bool kDen, int kSub>
npsum::Columns<kWeighted, kDen, kSub> &columns() {
    thread_local npsum::Columns<kWeighted, kDen, kSub> c;
    return c;
}

inline std::vector<double> &tile_sums(std::size_t n) {
    thread_local std::vector<double> buf;
    if (buf.size() < n) buf.resize(n);
    return buf;
}

// out[i] = num[i] / den[i] for the `len` fibres of a tile (cells at x, row
// stride xs, L rows) whose weights sum to more than zero; plain means for
// the others (weights summing to zero, NaN or a negative value), from a
// second pass over the (already updated) cells.
inline void weighted_means(const double *x, idx xs, idx L, idx len, idx chunk, const double *num,
                           const double *den, double *out) {
    bool any_plain = false;
    for (idx i = 0; i < len; ++i) {
        if (std::isgreater(den[i], 0.0)) out[i] = num[i] / den[i];
        else any_plain = true;
    }
    if (!any_plain) return;
    const double dL = static_cast<double>(L);
    thread_local std::vector<double> buf;  // (tile_sums may hold num and den)
    if (buf.size() < static_cast<std::size_t>(len)) buf.resize(static_cast<std::size_t>(len));
    double *plain = buf.data();
    const npsum::Block again{const_cast<double *>(x), nullptr, xs, nullptr, 0, len};
    columns<false, false, npsum::kSubNone>().sum(again, L, chunk, plain, nullptr);
    for (idx i = 0; i < len; ++i)
        if (!std::isgreater(den[i], 0.0)) out[i] = plain[i] / dL;
}

// A pass of column sums over the tiles of axis view `v` (I > 1): tile t is
// the columns [i0, i0 + len) of the L rows of one o, tiles being up to
// kTileWidth wide.  `block(o, i0, len)` gives a tile's npsum::Block,
// `hook(o)` its row hook, and `finish(o, i0, len, num, den)` takes its
// column sums (den: the weight sums with kDen).  When there are more threads
// than tiles, the rows of each tile are cut along numpy's summation tree
// (npsum::SumTree: its blocks, and the running sums of a block) into about
// kPiecesPerThread pieces per thread, summed by the threads as they come,
// each streaming whole rows of its piece; the tree then adds the pieces up.
// The sums are the same whichever way the work is shared.
template <bool kWeighted, bool kDen, int kS, class BlockOf, class HookOf, class Finish>
void column_pass(const AxisView &v, idx chunk, BlockOf &&block, HookOf &&hook, Finish &&finish,
                 fpflags::Collector &flags) {
    const idx O = v.O, L = v.L, I = v.I;
    const idx bs = std::min(I, kTileWidth);
    const idx nb = (I + bs - 1) / bs;
    const idx tiles = O * nb;
    const int nt = pass_threads(O * L * I, O * I);
    const idx want =
        nt > tiles && L > npsum::kBlock ? (kPiecesPerThread * nt + tiles - 1) / tiles : 1;
    constexpr std::size_t S = kDen ? 2 : 1;
    auto tile_of = [&](idx t, idx &o, idx &i0, idx &len) {
        o = t / nb;
        i0 = (t % nb) * bs;
        len = std::min(bs, I - i0);
    };
    if (want <= 1) {
        fpflags::for_range(static_cast<int>(std::min<idx>(nt, tiles)), tiles, flags, [&](idx t) {
            idx o, i0, len;
            tile_of(t, o, i0, len);
            std::vector<double> &buf = tile_sums(S * static_cast<std::size_t>(len));
            double *num = buf.data(), *den = kDen ? num + len : nullptr;
            columns<kWeighted, kDen, kS>().sum(block(o, i0, len), L, chunk, num, den, hook(o));
            finish(o, i0, len, num, den);
        });
        return;
    }
    const npsum::SumTree tree(L, chunk, want);
    const idx P = tree.pieces();
    const std::size_t span = S * static_cast<std::size_t>(bs);  // one piece's sums
    const std::unique_ptr<double[]> part(new double[static_cast<std::size_t>(tiles * P) * span]);
    // What is summed so far, per tile and per block of the tree: the thread
    // that sums the last cut of a block adds its cuts up, and the thread
    // that completes a tile's last block adds the blocks up and finishes the
    // tile, inside the region (no serial step is left between two passes to
    // outlast the wait of the runtime's idle threads before they sleep).
    const idx B = tree.leaves();
    const std::size_t counters = static_cast<std::size_t>(tiles * (B + 1));
    const std::unique_ptr<std::atomic<idx>[]> done(new std::atomic<idx>[counters]);
    for (std::size_t c = 0; c < counters; ++c) done[c].store(0, std::memory_order_relaxed);
    auto last_of = [&](idx c, idx of) {
        return done[static_cast<std::size_t>(c)].fetch_add(1, std::memory_order_acq_rel) + 1 == of;
    };
    const idx stride = static_cast<idx>(span);
    fpflags::for_range(static_cast<int>(std::min<idx>(nt, tiles * P)), tiles * P, flags,
                       [&](idx q) {
        const idx t = q / P, p = q % P;
        idx o, i0, len;
        tile_of(t, o, i0, len);
        double *num = part.get() + static_cast<std::size_t>(q) * span;
        columns<kWeighted, kDen, kS>().piece(block(o, i0, len), tree.first(p), tree.count(p), num,
                                             kDen ? num + bs : nullptr, hook(o), tree.lane0(p),
                                             tree.lane1(p));
        double *mine = part.get() + static_cast<std::size_t>(t * P) * span;
        if (tree.cuts(p) > 1) {
            if (!last_of(t * (B + 1) + 1 + tree.leaf(p), tree.cuts(p))) return;
            tree.combine_cuts(p, mine, stride, len);
            if (kDen) tree.combine_cuts(p, mine + bs, stride, len);
        }
        if (!last_of(t * (B + 1), B)) return;
        std::vector<double> &buf = tile_sums(S * static_cast<std::size_t>(len));
        double *sum = buf.data(), *den = kDen ? sum + len : nullptr;
        tree.combine(mine, stride, len, sum, true);
        if (kDen) tree.combine(mine + bs, stride, len, den, true);
        finish(o, i0, len, sum, den);
    });
}

template <bool kWeighted, bool kSub>
void average_blocks(double *x, const double *w, const AxisView &v, const Pending &pend, idx chunk,
                    const WeightSums &ws, double *avg, fpflags::Collector &flags) {
    // I > 1: tiles of adjacent fibres (a range of columns of the L x I rows
    // of one o) summed side by side (npsum::Columns), each row of a tile
    // streamed in order.
    const idx L = v.L, I = v.I;
    const double dL = static_cast<double>(L);
    constexpr int kS = kSub ? npsum::kSubCell : npsum::kSubNone;
    auto block = [&](idx o, idx i0, idx len) {
        return npsum::Block{x + o * L * I + i0, kWeighted ? w + o * L * I + i0 : nullptr, I,
                            kSub ? pend.sub + (o / pend.div) * pend.mul + i0 : nullptr,
                            pend.jstep, len};
    };
    auto no_hook = [](idx) { return npsum::NoHook{}; };
    auto finish = [&](idx o, idx i0, idx len, const double *num, const double *den) {
        double *out = avg + o * I + i0;
        if (!kWeighted) {
            for (idx i = 0; i < len; ++i) out[i] = num[i] / dL;
            return;
        }
        if (ws.known) den = ws.known + o * I + i0;
        else if (ws.out && den) std::copy(den, den + len, ws.out + o * I + i0);
        weighted_means(x + o * L * I + i0, I, L, len, chunk, num, den, out);
    };
    if (!kWeighted) column_pass<false, false, kS>(v, chunk, block, no_hook, finish, flags);
    else if (ws.known) column_pass<true, false, kS>(v, chunk, block, no_hook, finish, flags);
    else column_pass<true, true, kS>(v, chunk, block, no_hook, finish, flags);
}

}  // namespace detail

// Fibre averages of axis view `v` of table x (weights w, or none when
// w == nullptr) into avg[O * I], applying the pending subtraction `pend` to
// the table on the way (when pend.sub != nullptr); `ws`: the weight sums
// when known, or where to store them.
inline void fibre_averages(double *x, const double *w, const AxisView &v, const Pending &pend,
                           idx chunk, double *avg, fpflags::Collector &flags,
                           const WeightSums &ws = {}) {
    const bool sub = pend.sub != nullptr;
    if (v.I == 1) {
        // The pending value is one per row (same axis) or one per cell.
        const bool per_cell = sub && pend.jstep != 0;
        if (w) {
            if (!sub) detail::average_rows<true, 0>(x, w, v, pend, chunk, ws, avg, flags);
            else if (per_cell) detail::average_rows<true, 2>(x, w, v, pend, chunk, ws, avg, flags);
            else detail::average_rows<true, 1>(x, w, v, pend, chunk, ws, avg, flags);
        } else {
            if (!sub) detail::average_rows<false, 0>(x, w, v, pend, chunk, ws, avg, flags);
            else if (per_cell) detail::average_rows<false, 2>(x, w, v, pend, chunk, ws, avg, flags);
            else detail::average_rows<false, 1>(x, w, v, pend, chunk, ws, avg, flags);
        }
    } else {
        if (w) {
            if (sub) detail::average_blocks<true, true>(x, w, v, pend, chunk, ws, avg, flags);
            else detail::average_blocks<true, false>(x, w, v, pend, chunk, ws, avg, flags);
        } else {
            if (sub) detail::average_blocks<false, true>(x, w, v, pend, chunk, ws, avg, flags);
            else detail::average_blocks<false, false>(x, w, v, pend, chunk, ws, avg, flags);
        }
    }
}

// The floating-point flags np.sum(w) raises on the fibres of axis view `v`.
inline int weight_sum_flags(const double *w, const AxisView &v, idx chunk) {
    fpflags::Watch watch;
    const idx O = v.O, L = v.L, I = v.I;
    if (I == 1) {
        volatile double sink = 0.0;
        for (idx o = 0; o < O; ++o) sink = npsum::sum_strided(w + o * L, L, 1, chunk);
        (void)sink;
    } else {
        const idx bs = std::min(I, kTileWidth);
        std::vector<double> sums(static_cast<std::size_t>(bs));
        npsum::Columns<false, false, npsum::kSubNone> cols;
        for (idx o = 0; o < O; ++o)
            for (idx i0 = 0; i0 < I; i0 += bs) {
                const npsum::Block b{const_cast<double *>(w) + o * L * I + i0, nullptr, I,
                                     nullptr, 0, std::min(bs, I - i0)};
                cols.sum(b, L, chunk, sums.data(), nullptr);
            }
    }
    return watch.take();
}

// x[o, j, i] -= avg[o * I + i] for every cell.
inline void subtract_averages(double *x, const AxisView &v, const double *avg,
                              fpflags::Collector &flags) {
    const idx O = v.O, L = v.L, I = v.I;
    if (I == 1) {
        const int nt = pass_threads(O * L, O);
        fpflags::for_range(nt, O, flags, [&](idx o) {
            double *xo = x + o * L;
            const double a = avg[o];
            for (idx j = 0; j < L; ++j) xo[j] -= a;
        });
        return;
    }
    const idx rows = O * L;
    const int nt = pass_threads(rows * I, rows);
    fpflags::for_range(nt, rows, flags, [&](idx r) {
        double *xr = x + r * I;
        const double *ar = avg + (r / L) * I;
        VELMORA_IVDEP
        for (idx i = 0; i < I; ++i) xr[i] -= ar[i];
    });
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
// Whole-table operations without the Purifier (one sweep, one check).

// One sweep of table x, adding each axis's averages to the contiguous
// marginal buffers margs[k] (O_k * I_k doubles each).  Returns the
// floating-point flags raised.
inline int sweep_table(double *x, const double *w, const std::vector<idx> &shape, idx chunk,
                       double *const *margs) {
    fpflags::Collector fl;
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
        fibre_averages(x, w, views[k], pend, chunk, avg[k].data(), fl);
        fpflags::Watch watch;
        double *m = margs[k];
        for (std::size_t i = 0; i < avg[k].size(); ++i) m[i] += avg[k][i];
        fl.add(watch.take());
    }
    subtract_averages(x, views[n - 1], avg[n - 1].data(), fl);
    return fl.bits();
}

// Purity measure of table x (see measure_of); x is only read.  `flags`: the
// floating-point flags raised.
inline double check_table(const double *x, const double *w, const std::vector<idx> &shape,
                          idx chunk, bool &raised, int &flags) {
    const std::size_t n = shape.size();
    fpflags::Collector fl;
    std::vector<std::vector<double>> avg;
    for (std::size_t k = 0; k < n; ++k) {
        const AxisView v = axis_view(shape, k);
        avg.emplace_back(static_cast<std::size_t>(v.O * v.I), 0.0);
        // Without a pending subtraction the pass does not write to x.
        fibre_averages(const_cast<double *>(x), w, v, Pending{}, chunk, avg[k].data(), fl);
    }
    flags = fl.bits();
    return measure_of(avg, raised);
}

}  // namespace sweep
}  // namespace velmora
