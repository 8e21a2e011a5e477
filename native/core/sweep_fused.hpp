// Fused passes of functional-ANOVA purification and the Purifier that runs
// them.
//
// Pure C++ (no Python headers), on the fibre averages of sweep.hpp (its
// terminology and numpy's order of operations).  The passes here form the
// averages of two axes, or the last step of a sweep and the check after it,
// in one pass over the table; every value and floating-point flag is the one
// the separate passes of sweep.hpp give, bit for bit.  Within one
// purification the weight sums of each axis are formed once (the weights do
// not change).
#pragma once

#include "fpflags.hpp"
#include "npsum.hpp"
#include "sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace sweep {

// Copies n doubles from src to dst with stores that bypass the caches where
// the machine has them (a copy that is only read back much later: writing it
// through the caches would first read every line of it and push out the
// table that the next passes read).  Ends with a store fence, so that what
// it wrote is seen by any thread that synchronises with this one afterwards.
inline void stream_copy(double *dst, const double *src, idx n) {
#if defined(__SSE2__)
    idx i = 0;
    if ((reinterpret_cast<std::uintptr_t>(dst) & 15) != 0 && n > 0) {
        dst[0] = src[0];
        i = 1;
    }
    for (; i + 4 <= n; i += 4) {
        _mm_stream_pd(dst + i, _mm_loadu_pd(src + i));
        _mm_stream_pd(dst + i + 2, _mm_loadu_pd(src + i + 2));
    }
    for (; i < n; ++i) dst[i] = src[i];
    _mm_sfence();
#else
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(double));
#endif
}


// Whether the passes over axis view `v` (the axis before the last) and over
// the last axis can be one pass: v's tiles then span whole rows, and each
// row is one fibre of the last axis.
inline bool fusable_with_last(const AxisView &v) { return v.I > 1 && v.I <= kTileWidth; }

// How large the values of a table and its weights are, as the first check
// finds them, from the high 32 bits of every double (sign, exponent and the
// top of the mantissa), compared as integers (no floating-point operation:
// nothing is raised): the largest of |x| (its sign cleared), and the largest
// of the weights' as unsigned numbers (a weight with its sign bit set, -0.0
// included, is above every positive one).  A value whose high word is h is
// below the double whose high word is h + 1; a high word of 0x7FF00000 or
// more is an infinity or NaN.  Bounds from which a loop can tell that its
// passes cannot overflow (OverflowBound).
struct Extent {
    std::uint32_t xhigh = 0, whigh = 0;

    void add(const Extent &e) {
        xhigh = std::max(xhigh, e.xhigh);
        whigh = std::max(whigh, e.whigh);
    }
};

namespace detail {

inline std::uint32_t high_word(const double *p) {
    std::uint64_t b;
    std::memcpy(&b, p, sizeof(b));
    return static_cast<std::uint32_t>(b >> 32);
}

#if defined(__SSE2__)
// The high words of the four doubles at p, as four 32-bit lanes.
inline __m128i high_words(const double *p) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(_mm_loadu_pd(p)),
                                           _mm_castpd_ps(_mm_loadu_pd(p + 2)),
                                           _MM_SHUFFLE(3, 1, 3, 1)));
}
// Lane by lane signed maximum (SSE2 has no instruction for it).
inline __m128i max_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}
inline std::uint32_t max_lane(__m128i v) {
    alignas(16) std::int32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
    return static_cast<std::uint32_t>(std::max(std::max(l[0], l[1]), std::max(l[2], l[3])));
}
#endif

}  // namespace detail

// The extent of one row of n cells (weights wr, or none).
inline Extent row_extent(const double *xr, const double *wr, idx n) {
    constexpr std::uint32_t kNoSign = 0x7FFFFFFFu, kSign = 0x80000000u;
    Extent e;
    idx i = 0;
#if defined(__SSE2__)
    // (the weights' words with the sign bit flipped: their signed maximum is
    // the unsigned maximum of the words)
    const __m128i no_sign = _mm_set1_epi32(static_cast<int>(kNoSign));
    const __m128i flip = _mm_set1_epi32(static_cast<int>(kSign));
    __m128i xm = _mm_setzero_si128(), wm = flip;
    for (; i + 4 <= n; i += 4) {
        xm = detail::max_epi32(xm, _mm_and_si128(detail::high_words(xr + i), no_sign));
        if (wr) wm = detail::max_epi32(wm, _mm_xor_si128(detail::high_words(wr + i), flip));
    }
    e.xhigh = detail::max_lane(xm);
    e.whigh = detail::max_lane(wm) ^ kSign;
#endif
    for (; i < n; ++i) {
        e.xhigh = std::max(e.xhigh, detail::high_word(xr + i) & kNoSign);
        if (wr) e.whigh = std::max(e.whigh, detail::high_word(wr + i));
    }
    return e;
}

// A bound on the magnitude of every value a purification forms, from the
// Extent of its table and weights, that proves a pass free of overflow (and
// so of every floating-point flag but underflow: with finite values and
// non-negative weights nothing is divided by zero, and no infinity or NaN
// can arise without an overflow first).  A fibre average is a weighted mean
// with non-negative weights, at most the largest |x| of its fibre plus
// rounding (weights of at least 2^-500 keep the error of underflowing
// products far below that), so a sweep over n axes at most doubles the
// bound per axis; the bound grows by 4^n a sweep to cover rounding with a
// wide margin.  Every value a pass forms (a product, a sum of up to `cells`
// of them, a weight sum, an average, a marginal) then stays below
// cells * M * W, which must stay below 2^1000.
class OverflowBound {
public:
    // False when the extent allows no bound: a value or weight that is not
    // finite, a weight with its sign bit set, weights of 2^500 or more, or
    // (`wsum_min`: the smallest positive sum of the weights of a fibre, on
    // any axis) fibres whose weights sum to less than 2^-500.
    bool start(const Extent &e, bool weighted, double wsum_min, idx cells, std::size_t ndim) {
        constexpr std::uint32_t kFinite = 0x7FF00000u;
        if (e.xhigh >= kFinite) return false;
        double wmax = 1.0;
        if (weighted) {
            if (e.whigh >= kFinite || !(wsum_min >= 0x1p-500)) return false;
            wmax = std::max(above(e.whigh), 1.0);
            if (!(wmax <= 0x1p500)) return false;
        }
        const double m = std::max(above(e.xhigh), 0x1p-500);
        log_ = std::log2(m) + std::log2(wmax) + std::log2(static_cast<double>(cells));
        growth_ = 2.0 * static_cast<double>(ndim);
        return log_ <= kMostLog;
    }

    // True when one more sweep and the check after it cannot overflow (the
    // bound then covers the table after them); false from then on.
    bool next_sweep() {
        if (!(log_ + growth_ <= kMostLog)) {
            log_ = kMostLog + 1;
            return false;
        }
        log_ += growth_;
        return true;
    }

private:
    static constexpr double kMostLog = 1000.0;
    // A double above every double whose high word is at most h (h below
    // that of infinity).
    static double above(std::uint32_t h) {
        const std::uint64_t b = static_cast<std::uint64_t>(h + 1) << 32;
        double v;
        std::memcpy(&v, &b, sizeof(v));
        return v;
    }
    double log_ = kMostLog + 1, growth_ = 0;
};

// What a pass takes from each row of the table as it reads it (nothing pending):
// a copy of the table into `copy` (past the caches with `stream`: for a large
// table, whose copy would push the table itself out of them), the row's
// extent into `extent[row]`.
struct RowTap {
    double *copy = nullptr;
    bool stream = false;
    Extent *extent = nullptr;
};

// The averages of axis view `v` (fusable_with_last) and of the last axis
// in one pass: every row is summed down the columns and along itself while
// it is in cache.  `pend_last`: a pending subtraction of the last axis's
// averages (one per row), applied first, or nullptr.  The weight sums of
// both axes (`den`, `lden`) are known, or formed here with kDen.  `tap`
// (only when nothing is pending) takes what it asks for of each row as it is
// read.  Every average is the one fibre_averages gives, bit for bit.
template <bool kWeighted, bool kDen>
void averages_with_last(double *x, const double *w, const AxisView &v, const double *pend_last,
                        idx chunk, double *den, double *lden, double *avg, double *lavg,
                        const RowTap &tap, fpflags::Collector &flags) {
    const idx L = v.L, I = v.I;
    const double dL = static_cast<double>(L), dI = static_cast<double>(I);
    auto block = [&](idx o, idx, idx) {
        return npsum::Block{x + o * L * I, kWeighted ? w + o * L * I : nullptr, I,
                            pend_last ? pend_last + o * L : nullptr, 1, I};
    };
    auto hook = [&](idx o) {
        return [&, o](idx j, const double *xr, const double *wr) {
            if (tap.copy) {
                double *to = tap.copy + (o * L + j) * I;
                if (tap.stream) stream_copy(to, xr, I);
                else std::memcpy(to, xr, static_cast<std::size_t>(I) * sizeof(double));
            }
            if (tap.extent) tap.extent[o * L + j] = row_extent(xr, kWeighted ? wr : nullptr, I);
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

    // The sums of the weights of every fibre of axis k when a pass formed
    // them (else nullptr), and in `flags` the flags forming them raises.
    const std::vector<double> *weight_sums(std::size_t k, int &flags) const {
        if (!w_ || !den_ok_[k]) return nullptr;
        flags = den_flags_[k];
        return &den_[k];
    }

    // Asks the next check for a copy of the table (its size, C order) as the
    // check reads it; copied() tells whether it made one (it can only when
    // its passes cover the whole table at once).
    void copy_next_check(double *dst) {
        tap_.copy = dst;
        idx cells = 1;
        for (const idx e : shape_) cells *= e;
        tap_.stream = cells >= kParallelCells;
    }
    bool copied() const { return copied_; }

    // Asks the next check for the Extent of the table and the weights as it
    // reads them; extent() gives it when the check could take it (when its
    // passes cover the whole table at once).
    void measure_next_check() { measure_ = true; }
    bool extent(Extent &out) const {
        if (!measured_) return false;
        out = extent_;
        return true;
    }

    // Whether every sweep after the first check is fused with the check
    // after it (sweep_and_check): the last two axes can be one pass.
    bool fuses_every_pass() const {
        const std::size_t n = shape_.size();
        return n >= 2 && fusable_with_last(views_[n - 2]);
    }

    // Starts the marginals from `m` (one buffer per axis, as marginal() gives
    // them), for a purification taken up again from a table part-way through.
    void start_marginals(const std::vector<std::vector<double>> &m) { marg_ = m; }

    // Purity measure of the current table (see measure_of).  Finishes a
    // pending subtraction of the last sweep on the way.  `flags`: the
    // floating-point flags raised (those of the pending subtraction included).
    double check(bool &raised, int &flags) {
        const std::size_t n = shape_.size();
        const std::size_t last = n - 1;
        fpflags::Collector fl;
        const std::size_t before = last > 0 ? last - 1 : 0;
        if (last > 0 && fusable_with_last(views_[before]) &&
            (!w_ || den_ok_[before] == den_ok_[last]) && (!tapping() || !pending_)) {
            // The last two axes in one pass.
            const double *pend = pending_ ? sweep_avg_[last].data() : nullptr;
            if (measure_) {
                rows_.assign(static_cast<std::size_t>(views_[before].O * views_[before].L), Extent{});
                tap_.extent = rows_.data();
            }
            double *avg = check_avg_[before].data(), *lavg = check_avg_[last].data();
            if (!w_) {
                averages_with_last<false, false>(x_, w_, views_[before], pend, chunk_, nullptr,
                                                 nullptr, avg, lavg, tap_, fl);
            } else if (den_ok_[last]) {
                fl.add(den_flags_[before] | den_flags_[last]);
                averages_with_last<true, false>(x_, w_, views_[before], pend, chunk_,
                                                den_[before].data(), den_[last].data(), avg,
                                                lavg, tap_, fl);
            } else {
                fpflags::Collector mine;
                averages_with_last<true, true>(x_, w_, views_[before], pend, chunk_,
                                               den_[before].data(), den_[last].data(), avg, lavg,
                                               tap_, mine);
                for (const std::size_t k : {before, last}) {
                    den_ok_[k] = true;
                    den_flags_[k] = mine.bits() == 0 ? 0 : weight_sum_flags(w_, views_[k], chunk_);
                }
                fl.add(mine.bits());
            }
            if (tap_.copy) copied_ = true;
            if (measure_) {
                for (const Extent &e : rows_) extent_.add(e);
                measured_ = true;
                rows_ = std::vector<Extent>();
            }
            tap_ = RowTap{};
            measure_ = false;
            pending_ = false;
            for (std::size_t k = 0; k < before; ++k)
                averages(k, Pending{}, check_avg_[k].data(), fl);
        } else {
            Pending pend;
            if (pending_) pend = pending_same_axis(sweep_avg_[last].data(), views_[last]);
            averages(last, pend, check_avg_[last].data(), fl);
            pending_ = false;
            tap_ = RowTap{};
            measure_ = false;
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
        if (n < 2 || !check_valid_ || tapping() || !fusable_with_last(views_[n - 2])) return false;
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
    bool tapping() const { return tap_.copy != nullptr || measure_; }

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
    RowTap tap_;
    bool copied_ = false;
    bool measure_ = false, measured_ = false;
    std::vector<Extent> rows_;  // the extent of every row, while the check takes them
    Extent extent_;
};


}  // namespace sweep
}  // namespace velmora
