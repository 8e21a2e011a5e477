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
// average_rows forms it (weight sums and products in one pass).
inline double row_average(const double *x, const double *w, idx L, idx chunk) {
    if (w) {
        double num, den;
        npsum::sum_weighted(x, w, L, chunk, num, den);
        if (std::isgreater(den, 0.0)) return num / den;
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
        std::uint64_t acc[kFlagTile] = {};
        for (idx i = 0; i < len; ++i) acc[i] |= bits_of(to[i] + ao[i]);
        for (idx j = 0; j < L; ++j) {
            const double *xr = xo + j * I;
            for (idx i = 0; i < len; ++i) acc[i] |= bits_of(xr[i] - ao[i]);
        }
        std::uint64_t all = 0;
        for (idx i = 0; i < len; ++i) all |= acc[i];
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
        std::uint64_t acc = bits_of(to[i] + ao[i]);
        for (idx j = 0; j < L; ++j) acc |= bits_of(xr[j] - ao[i]);
        keep(acc);
        flo[i] |= watch.take();
    }
}

}  // namespace detail

// Fibre averages of axis view `v` of table x (weights w, or none) into avg,
// and the flags of each fibre into fl.  With `t` (the marginal table of the
// axis), also the flags of the fibre's update: t[f] + avg[f], and avg[f]
// subtracted from each of its cells (into `ufl` when given, else into fl).
// With a pending subtraction `pend`
// (of the previous axis's updates, known to raise nothing numpy acts on) x
// is updated first, cell by cell as the fast passes update it; else x is
// only read.
inline void flagged_averages(double *x, const double *w, const AxisView &v, idx chunk,
                             double *avg, int *fl, const double *t = nullptr,
                             const Pending &pend = {}, int *ufl = nullptr) {
    int *uf = ufl ? ufl : fl;
    const idx O = v.O, L = v.L, I = v.I;
    const double dL = static_cast<double>(L);
    fpflags::Collector unused;
    if (I == 1) {
        fpflags::for_range(pass_threads(O * L, O), O, unused, [&](idx o) {
            double *xo = x + o * L;
            if (pend.sub) {
                fpflags::Watch quiet;  // (the pending update's flags are known)
                const double *sr = pend.sub + (o / pend.div) * pend.mul;
                for (idx j = 0; j < L; ++j) xo[j] -= sr[j * pend.jstep];
            }
            {
                fpflags::Watch watch;
                avg[o] = detail::row_average(xo, w ? w + o * L : nullptr, L, chunk);
                fl[o] = watch.take();
            }
            if (t) detail::update_flags(xo, avg + o, t + o, L, 1, 1, uf + o);
        });
        return;
    }
    const detail::FlagTiles tiles(v);
    fpflags::for_range(pass_threads(O * L * I, tiles.count()), tiles.count(), unused, [&](idx u) {
        idx o, i0, len;
        tiles.at(u, o, i0, len);
        double *xo = x + o * L * I + i0;
        const double *wo = w ? w + o * L * I + i0 : nullptr;
        double *out = avg + o * I + i0;
        int *flo = fl + o * I + i0;
        int raised = 0;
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
        {
            fpflags::Watch watch;
            std::vector<double> &buf = detail::tile_sums(2 * static_cast<std::size_t>(len));
            double *num = buf.data(), *den = num + len;
            const npsum::Block b{const_cast<double *>(xo), wo, I, nullptr, 0, len};
            if (w) {
                detail::columns<true, true, npsum::kSubNone>().sum(b, L, chunk, num, den);
                detail::weighted_means(xo, I, L, len, chunk, num, den, out);
            } else {
                detail::columns<false, false, npsum::kSubNone>().sum(b, L, chunk, num, nullptr);
                for (idx i = 0; i < len; ++i) out[i] = num[i] / dL;
            }
            raised = watch.take();
        }
        std::fill(flo, flo + len, 0);
        if (raised != 0) {  // the tile's fibres one by one
            const double *xs = detail::tile_rows(xo, L, I, len, 0);
            const double *ws = wo ? detail::tile_rows(wo, L, I, len, 1) : nullptr;
            for (idx i = 0; i < len; ++i) {
                fpflags::Watch watch;
                detail::keep(detail::bits_of(
                    detail::row_average(xs + i * L, ws ? ws + i * L : nullptr, L, chunk)));
                flo[i] = watch.take();
            }
        }
        if (t) detail::update_flags(xo, out, t + o * I + i0, L, I, len, uf + o * I + i0);
    });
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
