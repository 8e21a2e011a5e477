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
// every fibre is one contiguous row.  Within one purification the weight
// sums of each axis are formed once (the weights do not change).  How the work is split between threads never changes
// an operation, so results are bit-identical for any thread count.  NaN is
// compared quietly (std::isgreater), as numpy's comparisons raise no flag.
#pragma once

#include "fpflags.hpp"
#include "npsum.hpp"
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
// (npsum::SumTree) and the pieces summed by several threads, each streaming
// whole rows of its piece; the tree then adds the pieces up.  The sums are
// the same whichever way the work is shared.
template <bool kWeighted, bool kDen, int kS, class BlockOf, class HookOf, class Finish>
void column_pass(const AxisView &v, idx chunk, BlockOf &&block, HookOf &&hook, Finish &&finish,
                 fpflags::Collector &flags) {
    const idx O = v.O, L = v.L, I = v.I;
    const idx bs = std::min(I, kTileWidth);
    const idx nb = (I + bs - 1) / bs;
    const idx tiles = O * nb;
    const int nt = pass_threads(O * L * I, O * I);
    const idx want = nt > tiles && L > npsum::kBlock ? (nt + tiles - 1) / tiles : 1;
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
    std::vector<double> part(static_cast<std::size_t>(tiles * P) * span);
    fpflags::for_range(static_cast<int>(std::min<idx>(nt, tiles * P)), tiles * P, flags,
                       [&](idx q) {
        idx o, i0, len;
        tile_of(q / P, o, i0, len);
        double *num = part.data() + static_cast<std::size_t>(q) * span;
        columns<kWeighted, kDen, kS>().piece(block(o, i0, len), tree.first(q % P),
                                             tree.count(q % P), num, kDen ? num + bs : nullptr,
                                             hook(o));
    });
    fpflags::for_range(static_cast<int>(std::min<idx>(nt, tiles)), tiles, flags, [&](idx t) {
        idx o, i0, len;
        tile_of(t, o, i0, len);
        std::vector<double> &buf = tile_sums(S * static_cast<std::size_t>(len));
        double *num = buf.data(), *den = kDen ? num + len : nullptr;
        const double *mine = part.data() + static_cast<std::size_t>(t * P) * span;
        const idx stride = static_cast<idx>(span);
        tree.combine(mine, stride, len, num);
        if (kDen) tree.combine(mine + bs, stride, len, den);
        finish(o, i0, len, num, den);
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
        else if (ws.out) std::copy(den, den + len, ws.out + o * I + i0);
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

// Whether the passes over axis view `v` (the axis before the last) and over
// the last axis can be one pass: v's tiles then span whole rows, and each
// row is one fibre of the last axis.
inline bool fusable_with_last(const AxisView &v) { return v.I > 1 && v.I <= kTileWidth; }

// The averages of axis view `v` (fusable_with_last) and of the last axis
// in one pass: every row is summed down the columns and along itself while
// it is in cache.  `pend_last`: a pending subtraction of the last axis's
// averages (one per row), applied first, or nullptr.  The weight sums of
// both axes (`den`, `lden`) are known, or formed here with kDen.  `copy`,
// when set (and nothing is pending), receives a copy of the table as it is
// read.  Every average is the one fibre_averages gives, bit for bit.
template <bool kWeighted, bool kDen>
void averages_with_last(double *x, const double *w, const AxisView &v, const double *pend_last,
                        idx chunk, double *den, double *lden, double *avg, double *lavg,
                        double *copy, fpflags::Collector &flags) {
    const idx L = v.L, I = v.I;
    const double dL = static_cast<double>(L), dI = static_cast<double>(I);
    const std::size_t ul = static_cast<std::size_t>(I);
    auto block = [&](idx o, idx, idx) {
        return npsum::Block{x + o * L * I, kWeighted ? w + o * L * I : nullptr, I,
                            pend_last ? pend_last + o * L : nullptr, 1, I};
    };
    auto hook = [&](idx o) {
        return [&, o](idx j, const double *xr, const double *wr) {
            if (copy) std::memcpy(copy + (o * L + j) * I, xr, ul * sizeof(double));
            double *lout = lavg + o * L;
            if (kWeighted) {
                double d, sm = 0.0;
                if (kDen) {
                    npsum::sum_weighted(xr, wr, I, chunk, sm, d);
                    lden[o * L + j] = d;
                } else {
                    d = lden[o * L + j];
                    if (std::isgreater(d, 0.0)) sm = npsum::sum_products(xr, wr, I, chunk);
                }
                if (std::isgreater(d, 0.0)) {
                    lout[j] = sm / d;
                    return;
                }
            }
            lout[j] = npsum::sum(I, chunk, [xr](idx i) { return xr[i]; }) / dI;
        };
    };
    auto finish = [&](idx o, idx, idx, const double *num, const double *dcol) {
        double *out = avg + o * I;
        if (!kWeighted) {
            for (idx i = 0; i < I; ++i) out[i] = num[i] / dL;
            return;
        }
        if (kDen) std::copy(dcol, dcol + I, den + o * I);
        detail::weighted_means(x + o * L * I, I, L, I, chunk, num, den + o * I, out);
    };
    if (pend_last)
        detail::column_pass<kWeighted, kDen, npsum::kSubRow>(v, chunk, block, hook, finish, flags);
    else
        detail::column_pass<kWeighted, kDen, npsum::kSubNone>(v, chunk, block, hook, finish, flags);
}

namespace detail {

// Row hook of sweep_last_with_check for the rows of block o: before a row is
// read, the sweep's pass over the last axis (the averages of the axis before
// it subtracted cell by cell, the row's average formed as average_rows forms
// it); after the column sums took the row (less that average), the check's
// average of the row.
template <bool kWeighted>
struct SweepCheckRows {
    static constexpr bool kBefore = true;
    idx o, L, I, chunk;
    const double *sub;   // the sweep's averages of the axis before the last, I per block
    const double *lden;  // weight sums of the last axis (known)
    double *sweep_last;  // out: the sweep's averages of the last axis, one per row
    double *lavg;        // out: the check's averages of the last axis

    void before(idx j, double *xr, const double *wr) const {
        const idx row = o * L + j;
        const double *sr = sub + o * I;
        if (kWeighted) {
            const double d = lden[row];
            if (std::isgreater(d, 0.0)) {
                sweep_last[row] = npsum::sum_products<npsum::kSubCell>(xr, wr, sr, I, chunk) / d;
                return;
            }
        }
        subtract_row<2>(xr, sr, I);
        sweep_last[row] = npsum::sum(I, chunk, [xr](idx i) { return xr[i]; }) / static_cast<double>(I);
    }

    void operator()(idx j, const double *xr, const double *wr) const {
        const idx row = o * L + j;
        if (kWeighted) {
            const double d = lden[row];
            if (std::isgreater(d, 0.0)) {
                lavg[row] = npsum::sum_products(xr, wr, I, chunk) / d;
                return;
            }
        }
        lavg[row] = npsum::sum(I, chunk, [xr](idx i) { return xr[i]; }) / static_cast<double>(I);
    }
};

}  // namespace detail

// The last step of a sweep and the check that follows it in one pass over
// the table (axis view `v` of the axis before the last, fusable_with_last;
// the weight sums of both axes known): each row first has the sweep's
// averages `sub` of the axis before the last subtracted and its last-axis
// average formed (into `sweep_last`), then that average subtracted while the
// column sums and the row's check average (into `avg`, `lavg`) are formed.
// Every value is the one the sweep's pass followed by check's pass gives,
// bit for bit, with the same operations (in another interleaving).
template <bool kWeighted>
void sweep_last_with_check(double *x, const double *w, const AxisView &v, const double *sub, idx chunk,
                           const double *den, const double *lden, double *sweep_last, double *avg,
                           double *lavg, fpflags::Collector &flags) {
    const idx L = v.L, I = v.I;
    const double dL = static_cast<double>(L);
    auto block = [&](idx o, idx, idx) {
        return npsum::Block{x + o * L * I, kWeighted ? w + o * L * I : nullptr, I, sweep_last + o * L, 1, I};
    };
    auto hook = [&](idx o) {
        return detail::SweepCheckRows<kWeighted>{o, L, I, chunk, sub, lden, sweep_last, lavg};
    };
    auto finish = [&](idx o, idx, idx, const double *num, const double *) {
        double *out = avg + o * I;
        if (!kWeighted) {
            for (idx i = 0; i < I; ++i) out[i] = num[i] / dL;
            return;
        }
        detail::weighted_means(x + o * L * I, I, L, I, chunk, num, den + o * I, out);
    };
    detail::column_pass<kWeighted, false, npsum::kSubRow>(v, chunk, block, hook, finish, flags);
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
// Whole-table operations on a contiguous C-order table `x` of shape `shape`
// (ndim >= 1, every extent >= 1), weights `w` (same layout) or none.

class Purifier {
public:
    // `chunk`: numpy's reduction chunk (npsum::sum).
    Purifier(double *x, const double *w, std::vector<idx> shape, idx chunk)
        : x_(x), w_(w), shape_(std::move(shape)), chunk_(chunk) {
        const std::size_t n = shape_.size();
        views_.reserve(n);
        sweep_avg_.reserve(n);
        check_avg_.reserve(n);
        marg_.reserve(n);
        den_.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            views_.push_back(axis_view(shape_, k));
            const auto len = static_cast<std::size_t>(views_[k].O * views_[k].I);
            sweep_avg_.emplace_back(len, 0.0);
            check_avg_.emplace_back(len, 0.0);
            marg_.emplace_back(len, 0.0);
            if (w_) den_.emplace_back(len, 0.0);
        }
        den_ok_.assign(n, false);
        den_flags_.assign(n, 0);
    }

    const std::vector<double> &marginal(std::size_t k) const { return marg_[k]; }

    // Asks the next check for a copy of the table (its size, C order) as the
    // check reads it; copied() tells whether it made one (it can only when
    // its passes cover the whole table at once).
    void copy_next_check(double *dst) { copy_ = dst; }
    bool copied() const { return copied_; }

    // Purity measure of the current table (see measure_of).  Finishes a
    // pending subtraction of the last sweep on the way.  `flags`: the
    // floating-point flags raised (those of the pending subtraction included).
    double check(bool &raised, int &flags) {
        const std::size_t n = shape_.size();
        const std::size_t last = n - 1;
        fpflags::Collector fl;
        const std::size_t before = last > 0 ? last - 1 : 0;
        if (last > 0 && fusable_with_last(views_[before]) &&
            (!w_ || den_ok_[before] == den_ok_[last]) && (!copy_ || !pending_)) {
            // The last two axes in one pass.
            const double *pend = pending_ ? sweep_avg_[last].data() : nullptr;
            double *avg = check_avg_[before].data(), *lavg = check_avg_[last].data();
            if (!w_) {
                averages_with_last<false, false>(x_, w_, views_[before], pend, chunk_, nullptr,
                                                 nullptr, avg, lavg, copy_, fl);
            } else if (den_ok_[last]) {
                fl.add(den_flags_[before] | den_flags_[last]);
                averages_with_last<true, false>(x_, w_, views_[before], pend, chunk_,
                                                den_[before].data(), den_[last].data(), avg,
                                                lavg, copy_, fl);
            } else {
                fpflags::Collector mine;
                averages_with_last<true, true>(x_, w_, views_[before], pend, chunk_,
                                               den_[before].data(), den_[last].data(), avg, lavg,
                                               copy_, mine);
                for (const std::size_t k : {before, last}) {
                    den_ok_[k] = true;
                    den_flags_[k] = mine.bits() == 0 ? 0 : weight_sum_flags(w_, views_[k], chunk_);
                }
                fl.add(mine.bits());
            }
            if (copy_) copied_ = true;
            copy_ = nullptr;
            pending_ = false;
            for (std::size_t k = 0; k < before; ++k)
                averages(k, Pending{}, check_avg_[k].data(), fl);
        } else {
            Pending pend;
            if (pending_) pend = pending_same_axis(sweep_avg_[last].data(), views_[last]);
            averages(last, pend, check_avg_[last].data(), fl);
            pending_ = false;
            copy_ = nullptr;
            for (std::size_t k = 0; k < last; ++k) averages(k, Pending{}, check_avg_[k].data(), fl);
        }
        check_valid_ = true;
        flags = fl.bits();
        return measure_of(check_avg_, raised);
    }

    // One sweep: axes in order, each on the table as changed by the previous
    // ones, averages added to the marginals.  The subtraction of each axis is
    // fused into the pass of the next one; that of the last axis stays
    // pending until the next check() or settle().  Returns the
    // floating-point flags raised.
    int sweep() {
        const std::size_t n = shape_.size();
        fpflags::Collector fl;
        if (check_valid_) {
            // The axis-0 averages of the check are those of this table.
            sweep_avg_[0] = check_avg_[0];
        } else {
            fl.add(settle());
            averages(0, Pending{}, sweep_avg_[0].data(), fl);
        }
        add_to(marg_[0], sweep_avg_[0], fl);
        sweep_axes(n, fl);
        pending_ = true;
        check_valid_ = false;
        return fl.bits();
    }

    // Whether sweep_and_check() can run: right after a check, the axis before
    // the last fusable with the last, their weight sums known.
    bool can_fuse() const {
        const std::size_t n = shape_.size();
        if (n < 2 || !check_valid_ || copy_ != nullptr || !fusable_with_last(views_[n - 2])) return false;
        return !w_ || (den_ok_[n - 2] && den_ok_[n - 1]);
    }

    // sweep() and then check() (can_fuse()), the sweep's pass over the last
    // axis and the check's pass over the last two in one pass over the
    // table.  The same values, marginals and flags as the two calls.
    double sweep_and_check(bool &raised, int &flags) {
        const std::size_t n = shape_.size();
        const std::size_t last = n - 1, before = n - 2;
        fpflags::Collector fl;
        sweep_avg_[0] = check_avg_[0];
        add_to(marg_[0], sweep_avg_[0], fl);
        sweep_axes(last, fl);
        // The passes reuse the known weight sums and report their flags (the
        // sweep's last axis, then the check's last two axes).
        if (w_) {
            fl.add(den_flags_[last] | den_flags_[before]);
            sweep_last_with_check<true>(x_, w_, views_[before], sweep_avg_[before].data(), chunk_,
                                        den_[before].data(), den_[last].data(), sweep_avg_[last].data(),
                                        check_avg_[before].data(), check_avg_[last].data(), fl);
        } else {
            sweep_last_with_check<false>(x_, w_, views_[before], sweep_avg_[before].data(), chunk_, nullptr,
                                         nullptr, sweep_avg_[last].data(), check_avg_[before].data(),
                                         check_avg_[last].data(), fl);
        }
        add_to(marg_[last], sweep_avg_[last], fl);
        pending_ = false;
        for (std::size_t k = 0; k < before; ++k) averages(k, Pending{}, check_avg_[k].data(), fl);
        check_valid_ = true;
        flags = fl.bits();
        return measure_of(check_avg_, raised);
    }

    // Applies a pending subtraction, leaving the table fully updated.
    // Returns the floating-point flags raised.
    int settle() {
        if (!pending_) return 0;
        const std::size_t last = shape_.size() - 1;
        fpflags::Collector fl;
        subtract_averages(x_, views_[last], sweep_avg_[last].data(), fl);
        pending_ = false;
        return fl.bits();
    }

private:
    // The sweep's passes over axes 1 .. end - 1 (axis 0's averages taken),
    // each subtracting the previous axis's averages on the way.
    void sweep_axes(std::size_t end, fpflags::Collector &fl) {
        for (std::size_t k = 1; k < end; ++k) {
            const Pending pend =
                pending_previous_axis(sweep_avg_[k - 1].data(), views_[k - 1], views_[k]);
            averages(k, pend, sweep_avg_[k].data(), fl);
            add_to(marg_[k], sweep_avg_[k], fl);
        }
    }

    // Fibre averages of axis k.  The weights do not change, so their sums
    // are formed by the first pass over each axis and reused; the flags
    // that forming them raises are reported again with every reuse, as
    // numpy forms them anew every time.
    void averages(std::size_t k, const Pending &pend, double *out, fpflags::Collector &fl) {
        WeightSums ws;
        if (w_ && den_ok_[k]) {
            ws.known = den_[k].data();
            fl.add(den_flags_[k]);
        } else if (w_) {
            ws.out = den_[k].data();
        }
        fpflags::Collector mine;
        fibre_averages(x_, w_, views_[k], pend, chunk_, out, mine, ws);
        if (w_ && !den_ok_[k]) {
            den_ok_[k] = true;
            // A clean pass means clean weight sums; else find their share.
            den_flags_[k] = mine.bits() == 0 ? 0 : weight_sum_flags(w_, views_[k], chunk_);
        }
        fl.add(mine.bits());
    }

    static void add_to(std::vector<double> &acc, const std::vector<double> &a,
                       fpflags::Collector &fl) {
        fpflags::Watch watch;
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += a[i];
        fl.add(watch.take());
    }

    double *x_;
    const double *w_;
    std::vector<idx> shape_;
    idx chunk_;
    std::vector<AxisView> views_;
    std::vector<std::vector<double>> sweep_avg_, check_avg_, marg_, den_;
    std::vector<bool> den_ok_;
    std::vector<int> den_flags_;
    bool pending_ = false;
    bool check_valid_ = false;
    double *copy_ = nullptr;
    bool copied_ = false;
};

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
