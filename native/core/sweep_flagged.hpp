// Fibre by fibre floating-point flags of purification's passes.
//
// Pure C++ (no Python headers), on the passes of sweep.hpp.  The fast passes
// tell which flags a whole pass raised; the passes here also tell, for every
// fibre of an axis, the flags of the operations numpy performs on that fibre
// alone (more at most: a product numpy would not form is formed), so that a
// caller can leave every other fibre to the fast arithmetic and have numpy
// itself redo just the fibres it would report on, in its order.
//
// Averages: rows (I == 1) are watched one by one; along an axis with I > 1
// tiles of kFlagTile adjacent fibres are summed side by side as the fast pass
// sums them, and a tile that raised a flag is summed again fibre by fibre
// (the same operations on each fibre, on a copy of the tile's fibres as
// rows), so that only its fibres pay.
// A check of a table of two axes can take both axes in one pass
// (check_two_axes): each row averaged under its own watch as the column
// sums take it, and the columns' flags told from the rows that raised.
// Flags are kept per fibre in `fl` (O * I ints, numpy's bits, see fpflags).
// Every average is the fast pass's, bit for bit.
#pragma once

#include "fpflags.hpp"
#include "npsum.hpp"
#include "sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {
namespace sweep {

// Adjacent fibres summed together (and watched together) along an axis with
// I > 1.
constexpr idx kFlagTile = 16;

// Widest run of fibres a flagged pass watches as one (FlagRun), a multiple
// of kFlagTile: rows of runs this wide stream well, and a table has runs
// enough to share among threads.
constexpr idx kWideRun = 512;

namespace detail {

// The bits of a double, to keep a computed value alive without a
// floating-point operation (which could raise a flag of its own).
inline std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Keeps the compiler from dropping the operations that made `b`.
inline void keep(std::uint64_t b) {
    volatile std::uint64_t sink = b;
    (void)sink;
}

// The flags raised since they were last clear, cleared again (the status
// register is written only when something was raised): for a pass that
// keeps them clear between the operations it watches, inside a Watch that
// puts the caller's flags back.
inline int drain() noexcept {
    const int bits = fpflags::raised();
    if (bits != 0) fpflags::clear();
    return bits;
}

// The bits of every difference x[j] - a[j * astep] (astep 0: the one value
// a[0]), j < n, OR-ed together: the differences are formed for the flags
// they raise (keep the result).  Several running ORs, so that the
// subtractions do not wait on one another.
inline std::uint64_t difference_bits(const double *x, const double *a, idx astep, idx n) {
    idx j = 0;
    std::uint64_t acc = 0;
#if defined(__GNUC__)
    typedef double v2d __attribute__((vector_size(16)));
    typedef long long v2i __attribute__((vector_size(16)));
    auto load = [](const double *p) {
        v2d v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (astep == 0 || astep == 1) {
        const v2d a1 = {a[0], a[0]};
        v2i r0 = {0, 0}, r1 = {0, 0}, r2 = {0, 0}, r3 = {0, 0};
        for (; j + 8 <= n; j += 8) {
            const v2d d0 = load(x + j) - (astep ? load(a + j) : a1);
            const v2d d1 = load(x + j + 2) - (astep ? load(a + j + 2) : a1);
            const v2d d2 = load(x + j + 4) - (astep ? load(a + j + 4) : a1);
            const v2d d3 = load(x + j + 6) - (astep ? load(a + j + 6) : a1);
            r0 |= (v2i)d0;
            r1 |= (v2i)d1;
            r2 |= (v2i)d2;
            r3 |= (v2i)d3;
        }
        const v2i r = (r0 | r1) | (r2 | r3);
        acc = static_cast<std::uint64_t>(r[0] | r[1]);
    }
#endif
    for (; j < n; ++j) acc |= bits_of(x[j] - a[j * astep]);
    return acc;
}

// The len fibres of a tile (L cells each, at xo + j * I + i) copied into
// contiguous rows of the thread's scratch: fibre i at row i * L.  Rows of the
// table are read in order (a fibre read cell by cell would touch a page per
// cell).
inline const double *tile_rows(const double *xo, idx L, idx I, idx len, int which) {
    thread_local std::vector<double> buf[2];
    std::vector<double> &b = buf[which];
    const auto need = static_cast<std::size_t>(L * len);
    if (b.size() < need) b.resize(need);
    double *out = b.data();
    constexpr idx kRows = 8;  // rows taken together: runs of 8 cells written per fibre
    idx j0 = 0;
    for (; j0 + kRows <= L; j0 += kRows) {
        const double *xr = xo + j0 * I;
        for (idx i = 0; i < len; ++i) {
            double *o = out + i * L + j0;
            for (idx r = 0; r < kRows; ++r) o[r] = xr[r * I + i];
        }
    }
    for (; j0 < L; ++j0)
        for (idx i = 0; i < len; ++i) out[i * L + j0] = xo[j0 * I + i];
    return out;
}

// Average of the contiguous row of L cells at x (weights at w, or none), as
// average_rows forms it: the weights' sum `*den` when known, else formed in
// the pass of the products.
inline double row_average(const double *x, const double *w, const double *den, idx L,
                          idx chunk) {
    if (w) {
        if (den) {
            if (std::isgreater(*den, 0.0)) return npsum::sum_products(x, w, L, chunk) / *den;
        } else {
            double num, d;
            npsum::sum_weighted(x, w, L, chunk, num, d);
            if (std::isgreater(d, 0.0)) return num / d;
        }
    }
    return npsum::sum(L, chunk, [x](idx j) { return x[j]; }) / static_cast<double>(L);
}

// The tiles of view `v` for per-fibre work: tile t is the fibres
// (o, i0 .. i0 + len - 1).
struct FlagTiles {
    idx O, I, bs, nb;
    explicit FlagTiles(const AxisView &v)
        : O(v.O), I(v.I), bs(std::min(v.I, kFlagTile)), nb((v.I + bs - 1) / bs) {}
    idx count() const { return O * nb; }
    void at(idx t, idx &o, idx &i0, idx &len) const {
        o = t / nb;
        i0 = (t % nb) * bs;
        len = std::min(bs, I - i0);
    }
};

}  // namespace detail

namespace detail {

// Adds to flo[i] the flags of to[i] + ao[i] (the marginal update of fibre i
// of a tile) and of ao[i] subtracted from the L cells xo[j * I + i] (its
// cells' update), i < len.  Nothing is written but flo.
inline void update_flags(const double *xo, const double *ao, const double *to, idx L, idx I,
                         idx len, int *flo) {
    int raised = 0;
    {
        fpflags::Watch watch;
        std::uint64_t all = 0;
        for (idx i = 0; i < len; ++i) all |= bits_of(to[i] + ao[i]);
        if (I == 1) {  // (len == 1: one contiguous fibre)
            all |= difference_bits(xo, ao, 0, L);
        } else {
            for (idx j = 0; j < L; ++j) all |= difference_bits(xo + j * I, ao, 1, len);
        }
        keep(all);
        raised = watch.take();
    }
    if (raised == 0) return;
    if (len == 1) {
        flo[0] |= raised;
        return;
    }
    const double *rows = tile_rows(xo, L, I, len, 0);
    for (idx i = 0; i < len; ++i) {
        fpflags::Watch watch;
        const double *xr = rows + i * L;
        keep(bits_of(to[i] + ao[i]) | difference_bits(xr, ao + i, 0, L));
        flo[i] |= watch.take();
    }
}

// Whether the updates of a run of len fibres (as update_flags, any len)
// raise a flag.  Nothing is written.
inline bool updates_raise(const double *xo, const double *ao, const double *to, idx L, idx I,
                          idx len) {
    fpflags::Watch watch;
    std::uint64_t acc = 0;
    for (idx i = 0; i < len; ++i) acc |= bits_of(to[i] + ao[i]);
    if (I == 1) acc |= difference_bits(xo, ao, 0, L);
    else
        for (idx j = 0; j < L; ++j) acc |= difference_bits(xo + j * I, ao, 1, len);
    keep(acc);
    return watch.take() != 0;
}

// Adjacent fibres (o, i0 .. i0 + len - 1) of an axis with I > 1 taken
// together by a flagged pass.  A `fine` run is one tile of up to kFlagTile
// fibres, watched on its own; a wide one (up to kWideRun fibres, no fibre
// of it hinted) is watched as a whole and taken again tile by tile only
// when it raised a flag.
struct FlagRun {
    idx o, i0, len;
    bool fine;
};

// The runs of view `v`: tiles holding a hinted fibre (hint[f] != 0, one
// char per fibre: a fibre that raised a flag in an earlier pass) are fine
// runs, the tiles between them wide runs.  Without hints every tile is a
// fine run.  The hints choose only how the fibres are grouped: the flags of
// every fibre are the same whatever they say.
inline std::vector<FlagRun> flag_runs(const AxisView &v, const char *hint, int threads) {
    const idx I = v.I, bs = std::min(I, kFlagTile);
    // (runs enough for the threads: at least two for each)
    const idx share = (v.O * I / (2 * std::max(threads, 1))) / bs * bs;
    const idx widest = std::max(bs, std::min(kWideRun, share));
    std::vector<FlagRun> runs;
    for (idx o = 0; o < v.O; ++o) {
        const char *h = hint ? hint + o * I : nullptr;
        auto hinted = [&](idx i0) {
            if (!h) return true;
            const idx end = std::min(i0 + bs, I);
            for (idx i = i0; i < end; ++i)
                if (h[i]) return true;
            return false;
        };
        for (idx i0 = 0; i0 < I;) {
            if (hinted(i0)) {
                runs.push_back({o, i0, std::min(bs, I - i0), true});
                i0 += bs;
                continue;
            }
            idx end = i0;
            while (end < I && end - i0 < widest && !hinted(end)) end += bs;
            end = std::min(end, I);
            runs.push_back({o, i0, end - i0, false});
            i0 = end;
        }
    }
    return runs;
}

// The averages of a run of len fibres (cells at xo, weights at wo or none,
// their sums at dk when known; row stride I, L rows) into out, watched: the
// flags raised.  With kS == npsum::kSubRow, row j of the run's cells first
// has rs[j] subtracted (in the same pass, each cell read and written once).
template <int kS>
int run_averages(double *xo, const double *wo, const double *dk, idx L, idx I, idx len, idx chunk,
                 double *out, const double *rs) {
    fpflags::Watch watch;
    std::vector<double> &buf = tile_sums(2 * static_cast<std::size_t>(len));
    double *num = buf.data(), *den = num + len;
    const npsum::Block b{xo, wo, I, rs, 1, len};
    if (dk) {
        columns<true, false, kS>().sum(b, L, chunk, num, nullptr);
        weighted_means(xo, I, L, len, chunk, num, dk, out);
    } else if (wo) {
        columns<true, true, kS>().sum(b, L, chunk, num, den);
        weighted_means(xo, I, L, len, chunk, num, den, out);
    } else {
        columns<false, false, kS>().sum(b, L, chunk, num, nullptr);
        const double dL = static_cast<double>(L);
        for (idx i = 0; i < len; ++i) out[i] = num[i] / dL;
    }
    return watch.take();
}

inline int run_averages(const double *xo, const double *wo, const double *dk, idx L, idx I,
                        idx len, idx chunk, double *out) {
    return run_averages<npsum::kSubNone>(const_cast<double *>(xo), wo, dk, L, I, len, chunk, out,
                                         nullptr);
}

// The flags of each fibre of a run of len fibres into flo, their averages
// having raised `raised`: those of its weights' sums (dfl, with dk), and
// when the run raised anything (a tile: len <= kFlagTile), of each fibre's
// own average formed again on its own.
inline void tile_flags(const double *xo, const double *wo, const double *dk, const int *dfl,
                       idx L, idx I, idx len, idx chunk, int raised, int *flo) {
    if (dk) std::copy(dfl, dfl + len, flo);
    else std::fill(flo, flo + len, 0);
    if (raised == 0) return;
    const double *xs = tile_rows(xo, L, I, len, 0);
    const double *ws = wo ? tile_rows(wo, L, I, len, 1) : nullptr;
    for (idx i = 0; i < len; ++i) {
        fpflags::Watch watch;
        keep(bits_of(row_average(xs + i * L, ws ? ws + i * L : nullptr, dk ? dk + i : nullptr, L,
                                 chunk)));
        flo[i] |= watch.take();
    }
}

}  // namespace detail

// The weights of a flagged pass over one axis: the weight table `w` (or
// none) and, when known, the sum of every fibre's weights (np.sum of the
// fibre) in `den`, with the flags of each sum in `fl`.  Without them the
// pass forms the sums with the products.
struct FibreWeights {
    const double *w = nullptr;
    const double *den = nullptr;
    const int *fl = nullptr;
};

// The sum of the weights of every fibre of axis view `v` into den, and the
// flags of each sum (np.sum of the fibre's weights) into fl; each sum is the
// one the passes below form, bit for bit.
inline void flagged_weight_sums(const double *w, const AxisView &v, idx chunk, double *den,
                                int *fl) {
    const idx O = v.O, L = v.L, I = v.I;
    fpflags::Collector unused;
    if (I == 1) {
        fpflags::for_range(pass_threads(O * L, O), O, unused, [&](idx o) {
            fpflags::Watch watch;
            den[o] = npsum::sum_strided(w + o * L, L, 1, chunk);
            fl[o] = watch.take();
        });
        return;
    }
    const detail::FlagTiles tiles(v);
    fpflags::for_range(pass_threads(O * L * I, tiles.count()), tiles.count(), unused, [&](idx u) {
        idx o, i0, len;
        tiles.at(u, o, i0, len);
        const double *wo = w + o * L * I + i0;
        double *out = den + o * I + i0;
        int *flo = fl + o * I + i0;
        int raised = 0;
        {
            fpflags::Watch watch;
            const npsum::Block b{const_cast<double *>(wo), nullptr, I, nullptr, 0, len};
            detail::columns<false, false, npsum::kSubNone>().sum(b, L, chunk, out, nullptr);
            raised = watch.take();
        }
        std::fill(flo, flo + len, 0);
        if (raised != 0) {  // the tile's fibres one by one
            const double *ws = detail::tile_rows(wo, L, I, len, 1);
            for (idx i = 0; i < len; ++i) {
                fpflags::Watch watch;
                detail::keep(detail::bits_of(npsum::sum_strided(ws + i * L, L, 1, chunk)));
                flo[i] = watch.take();
            }
        }
    });
}

// The cell updates of axis 0 of a table of two or more axes (its averages
// `avg`, one per fibre, I of them), watched by a pass over the last axis as
// it reads each fibre of that axis; whether any of them raised a flag is
// added to `raised`.  (A fibre of the last axis holds L adjacent cells: their
// axis-0 fibres are adjacent too.)  Nothing is written.
struct FirstUpdates {
    const double *avg = nullptr;
    idx I = 0;
    fpflags::Collector *raised = nullptr;
};

// Fibre averages of axis view `v` of table x (weights `wt`) into avg, and
// the flags of each fibre into fl.  With `t` (the marginal table of the
// axis), also the flags of the fibre's update: t[f] + avg[f], and avg[f]
// subtracted from each of its cells (into `ufl` when given, else into fl).
// With a pending subtraction `pend`
// (of the previous axis's updates, known to raise nothing numpy acts on) x
// is updated first, cell by cell as the fast passes update it; else x is
// only read.  `hint` (one char per fibre, or none): fibres that raised a
// flag in an earlier pass over this axis (see detail::flag_runs).  `first`,
// for a pass over the last axis (I == 1) of a table of two or more axes
// without a pending subtraction: the updates of axis 0 watched on the way.
// `row_sub` (instead of `pend`): cell (o, j, i) is first less
// row_sub[o * L + j], updates whose flags are known to be none (the cell
// updates of the last axis of a table of two axes, for a pass over axis 0).
// `pend_quiet`: the pending subtraction is known to raise no flag at all, so
// that a pass over rows may make it in the same pass as a row's sums.
inline void flagged_averages(double *x, const FibreWeights &wt, const AxisView &v, idx chunk,
                             double *avg, int *fl, const double *t = nullptr,
                             const Pending &pend = {}, int *ufl = nullptr,
                             const char *hint = nullptr, const FirstUpdates *first = nullptr,
                             const double *row_sub = nullptr, bool pend_quiet = false) {
    int *uf = ufl ? ufl : fl;
    const double *w = wt.w;
    const double *known = w ? wt.den : nullptr;  // the weights' sums, when known
    const idx O = v.O, L = v.L, I = v.I;
    fpflags::Collector unused;
    if (I == 1) {
        // (Every fibre's operations start from clear flags, which are
        // cleared again wherever they were raised; the workers' watches put
        // the caller's flags back.)
        fpflags::for_range(pass_threads(O * L, O), O, unused, [&](idx o) {
            double *xo = x + o * L;
            const double *wr = w ? w + o * L : nullptr;
            if (pend.sub && pend_quiet && pend.jstep == 1 && known &&
                std::isgreater(known[o], 0.0)) {
                // (the cells updated as the products are summed)
                const double *sr = pend.sub + (o / pend.div) * pend.mul;
                avg[o] = npsum::sum_products<npsum::kSubCell>(xo, wr, sr, L, chunk) / known[o];
            } else {
                if (pend.sub) {
                    const double *sr = pend.sub + (o / pend.div) * pend.mul;
                    for (idx j = 0; j < L; ++j) xo[j] -= sr[j * pend.jstep];
                } else if (row_sub) {
                    const double *sr = row_sub + o * L;
                    for (idx j = 0; j < L; ++j) xo[j] -= sr[j];
                }
                if (pend.sub || row_sub) detail::drain();  // (the pending update's flags are known)
                avg[o] = detail::row_average(xo, wr, known ? known + o : nullptr, L, chunk);
            }
            fl[o] = detail::drain() | (known ? wt.fl[o] : 0);
            if (t) {  // (update_flags of the one fibre)
                detail::keep(detail::bits_of(t[o] + avg[o]) |
                             detail::difference_bits(xo, avg + o, 0, L));
                uf[o] |= detail::drain();
            }
            if (first) {
                const double *ao = first->avg + (o * L) % first->I;
                detail::keep(detail::difference_bits(xo, ao, 1, L));
                if (const int b = detail::drain()) first->raised->add(b);
            }
        });
        return;
    }
    const int nt = pass_threads(O * L * I, O * I);
    const std::vector<detail::FlagRun> runs = detail::flag_runs(v, hint, nt);
    const auto count = static_cast<idx>(runs.size());
    fpflags::for_range(static_cast<int>(std::min<idx>(nt, count)), count, unused, [&](idx u) {
        const detail::FlagRun &r = runs[static_cast<std::size_t>(u)];
        const idx o = r.o, i0 = r.i0, len = r.len, f0 = o * I + i0;
        double *xo = x + o * L * I + i0;
        const double *wo = w ? w + o * L * I + i0 : nullptr;
        const double *dk = known ? known + f0 : nullptr;
        const int *dfl = known ? wt.fl + f0 : nullptr;
        double *out = avg + f0;
        int *flo = fl + f0;
        if (pend.sub) {
            fpflags::Watch quiet;  // (the pending update's flags are known)
            const double *so = pend.sub + (o / pend.div) * pend.mul + i0;
            for (idx j = 0; j < L; ++j) {
                double *xr = xo + j * I;
                const double *sr = so + j * pend.jstep;
                VELMORA_IVDEP
                for (idx i = 0; i < len; ++i) xr[i] -= sr[i];
            }
        }
        const int raised =
            row_sub ? detail::run_averages<npsum::kSubRow>(xo, wo, dk, L, I, len, chunk, out,
                                                           row_sub + o * L)
                    : detail::run_averages(xo, wo, dk, L, I, len, chunk, out);
        const idx bs = std::min(I, kFlagTile);
        if (r.fine || raised == 0) {
            detail::tile_flags(xo, wo, dk, dfl, L, I, len, chunk, raised, flo);
        } else {  // tile by tile (their averages the same again)
            for (idx s = 0; s < len; s += bs) {
                const idx n = std::min(bs, len - s);
                const int tr = detail::run_averages(xo + s, wo ? wo + s : nullptr,
                                                    dk ? dk + s : nullptr, L, I, n, chunk, out + s);
                detail::tile_flags(xo + s, wo ? wo + s : nullptr, dk ? dk + s : nullptr,
                                   dfl ? dfl + s : nullptr, L, I, n, chunk, tr, flo + s);
            }
        }
        if (!t) return;
        const double *to = t + f0;
        int *uo = uf + f0;
        if (r.fine) {
            detail::update_flags(xo, out, to, L, I, len, uo);
        } else if (detail::updates_raise(xo, out, to, L, I, len)) {
            for (idx s = 0; s < len; s += bs)
                detail::update_flags(xo + s, out + s, to + s, L, I, std::min(bs, len - s), uo + s);
        }
    });
}

namespace detail {

// flo[i] |= the flags of op(i), i < n, each op watched on its own where a
// group of kFlagTile of them raised a flag (op's results are kept by op).
template <class Op>
void each_watched(idx n, int *flo, Op &&op) {
    for (idx i0 = 0; i0 < n; i0 += kFlagTile) {
        const idx end = std::min(n, i0 + kFlagTile);
        int raised = 0;
        {
            fpflags::Watch watch;
            for (idx i = i0; i < end; ++i) op(i);
            raised = watch.take();
        }
        if (raised == 0) continue;
        for (idx i = i0; i < end; ++i) {
            fpflags::Watch watch;
            op(i);
            flo[i] |= watch.take();
        }
    }
}

// Row hook of check_two_axes: takes the flags that the column sums raised
// since the row before (those of this row's cells, with the row eight
// before or after it when the sums took the two together), then forms the
// row's own average under a watch of its own, and clears the flags.
struct CheckRows {
    idx L, I, chunk;
    const double *lden;  // the rows' weight sums (known), or nullptr
    const int *ldfl;     // their flags
    double *lavg;
    int *lfl;
    char *suspect;  // rows whose cells may have raised underflow
    int *other;     // other flags the column sums raised

    // (The flags are clear between the calls: cleared where they were
    // raised, the caller's put back by the pass's own watch.)
    void operator()(idx j, const double *xr, const double *wr) const {
        const int cols = drain();
        if (cols != 0) {
            if (cols & fpflags::kUnder) {
                suspect[j] = 1;
                if (j >= npsum::kUnroll) suspect[j - npsum::kUnroll] = 1;
                if (j + npsum::kUnroll < L) suspect[j + npsum::kUnroll] = 1;
            }
            *other |= cols & ~fpflags::kUnder;
        }
        lavg[j] = row_average(xr, wr, lden ? lden + j : nullptr, I, chunk);
        lfl[j] = drain() | (ldfl ? ldfl[j] : 0);
    }
};

}  // namespace detail

// The check's averages of both axes of a table of two axes (L rows of I
// cells; weights w with the fibres' weight sums and their flags known, or
// none) in one pass on the calling thread, and the flags of every fibre:
// each row is summed into the column sums and then averaged on its own,
// under a watch of its own.  The columns' flags: their weight sums', the
// products that underflowed (a row whose cells raised underflow is gone
// over cell by cell) and their division's.  That is all a column's sums can
// raise when every sum is finite: a product that overflows or is invalid
// and any addition that overflows or is invalid leave the sum infinite or
// NaN.  Returns false when it cannot tell (a sum that is not finite, a
// column of weights summing to zero or less, or flags other than
// underflow): the averages and flags are then to be formed again.  With
// `row_sub`, row j is first less row_sub[j] (an update whose flags are
// known to be none) in the same pass, whatever is returned.
inline bool check_two_axes(double *x, const double *w, idx L, idx I, idx chunk,
                           const double *den0, const int *dfl0, const double *den1,
                           const int *dfl1, const double *row_sub, double *avg0, int *fl0,
                           double *avg1, int *fl1) {
    std::vector<char> suspect(static_cast<std::size_t>(L), 0);
    std::vector<double> num(static_cast<std::size_t>(I));
    int other = 0;
    {
        fpflags::Watch outer;  // (the caller's flags put back)
        const detail::CheckRows hook{L, I, chunk, w ? den1 : nullptr, w ? dfl1 : nullptr, avg1,
                                     fl1, suspect.data(), &other};
        const npsum::Block b{x, w, I, row_sub, 1, I};
        fpflags::clear();
        if (w && row_sub)
            detail::columns<true, false, npsum::kSubRow>().sum(b, L, chunk, num.data(), nullptr, hook);
        else if (w)
            detail::columns<true, false, npsum::kSubNone>().sum(b, L, chunk, num.data(), nullptr, hook);
        else if (row_sub)
            detail::columns<false, false, npsum::kSubRow>().sum(b, L, chunk, num.data(), nullptr, hook);
        else
            detail::columns<false, false, npsum::kSubNone>().sum(b, L, chunk, num.data(), nullptr, hook);
        other |= outer.take();  // (the sums after the last row: additions only)
    }
    if (other != 0) return false;
    for (idx i = 0; i < I; ++i)
        if (!std::isfinite(num[static_cast<std::size_t>(i)]) || (w && !std::isgreater(den0[i], 0.0)))
            return false;
    if (w) std::copy(dfl0, dfl0 + I, fl0);
    else std::fill(fl0, fl0 + I, 0);
    if (w)
        for (idx j = 0; j < L; ++j) {
            if (!suspect[static_cast<std::size_t>(j)]) continue;
            const double *xr = x + j * I, *wr = w + j * I;
            detail::each_watched(I, fl0, [xr, wr](idx i) { detail::keep(detail::bits_of(xr[i] * wr[i])); });
        }
    const double dL = static_cast<double>(L);
    const double *nm = num.data();
    if (w) detail::each_watched(I, fl0, [&](idx i) { avg0[i] = nm[i] / den0[i]; });
    else detail::each_watched(I, fl0, [&](idx i) { avg0[i] = nm[i] / dL; });
    return true;
}

// Adds to fl the flags of the update of every fibre of axis view `v`
// (averages avg known, see flagged_averages).  x is only read.
inline void flagged_updates(const double *x, const AxisView &v, const double *avg,
                            const double *t, int *fl) {
    const idx L = v.L, I = v.I;
    fpflags::Collector unused;
    if (I == 1) {
        fpflags::for_range(pass_threads(v.O * L, v.O), v.O, unused, [&](idx o) {
            detail::update_flags(x + o * L, avg + o, t + o, L, 1, 1, fl + o);
        });
        return;
    }
    const detail::FlagTiles tiles(v);
    fpflags::for_range(pass_threads(v.O * L * I, tiles.count()), tiles.count(), unused, [&](idx u) {
        idx o, i0, len;
        tiles.at(u, o, i0, len);
        const idx f = o * I + i0;
        detail::update_flags(x + o * L * I + i0, avg + f, t + f, L, I, len, fl + f);
    });
}

}  // namespace sweep
}  // namespace velmora
