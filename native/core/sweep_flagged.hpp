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
// (the same operations on each fibre, strided), so that only its fibres pay.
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
constexpr idx kFlagTile = 64;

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

// Average of the strided fibre of L cells at x (weights at w, or none),
// stride I, as average_rows forms that of a row.
inline double strided_average(const double *x, const double *w, idx L, idx I, idx chunk) {
    const double dL = static_cast<double>(L);
    if (w) {
        const double den = npsum::sum(L, chunk, [w, I](idx j) { return w[j * I]; });
        const double num = npsum::sum(L, chunk, [x, w, I](idx j) { return x[j * I] * w[j * I]; });
        if (std::isgreater(den, 0.0)) return num / den;
    }
    return npsum::sum(L, chunk, [x, I](idx j) { return x[j * I]; }) / dL;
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

// Fibre averages of axis view `v` of table x (weights w, or none) into avg,
// and the flags of each fibre into fl.  x is only read.
inline void flagged_averages(const double *x, const double *w, const AxisView &v, idx chunk,
                             double *avg, int *fl) {
    const idx O = v.O, L = v.L, I = v.I;
    const double dL = static_cast<double>(L);
    fpflags::Collector unused;
    if (I == 1) {
        fpflags::for_range(pass_threads(O * L, O), O, unused, [&](idx o) {
            fpflags::Watch watch;
            avg[o] = detail::strided_average(x + o * L, w ? w + o * L : nullptr, L, 1, chunk);
            fl[o] = watch.take();
        });
        return;
    }
    const detail::FlagTiles tiles(v);
    fpflags::for_range(pass_threads(O * L * I, tiles.count()), tiles.count(), unused, [&](idx t) {
        idx o, i0, len;
        tiles.at(t, o, i0, len);
        const double *xo = x + o * L * I + i0;
        const double *wo = w ? w + o * L * I + i0 : nullptr;
        double *out = avg + o * I + i0;
        int *flo = fl + o * I + i0;
        int raised = 0;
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
        if (raised == 0) {
            std::fill(flo, flo + len, 0);
            return;
        }
        for (idx i = 0; i < len; ++i) {
            fpflags::Watch watch;
            detail::keep(detail::bits_of(
                detail::strided_average(xo + i, wo ? wo + i : nullptr, L, I, chunk)));
            flo[i] = watch.take();
        }
    });
}

// Adds to fl the flags of t[f] + avg[f] (the marginal update of fibre f)
// and of the subtraction of avg[f] from every cell of fibre f of table x.
// Nothing is written but fl.
inline void flag_updates(const double *x, const AxisView &v, const double *avg, const double *t,
                         int *fl) {
    const idx O = v.O, L = v.L, I = v.I;
    fpflags::Collector unused;
    const detail::FlagTiles tiles(v);
    fpflags::for_range(pass_threads(O * L * I, tiles.count()), tiles.count(), unused, [&](idx t0) {
        idx o, i0, len;
        tiles.at(t0, o, i0, len);
        const double *ao = avg + o * I + i0;
        const double *to = t + o * I + i0;
        const double *xo = x + o * L * I + i0;
        int *flo = fl + o * I + i0;
        int raised = 0;
        {
            fpflags::Watch watch;
            std::uint64_t acc[kFlagTile] = {};
            for (idx i = 0; i < len; ++i) acc[i] |= detail::bits_of(to[i] + ao[i]);
            for (idx j = 0; j < L; ++j) {
                const double *xr = xo + j * I;
                for (idx i = 0; i < len; ++i) acc[i] |= detail::bits_of(xr[i] - ao[i]);
            }
            std::uint64_t all = 0;
            for (idx i = 0; i < len; ++i) all |= acc[i];
            detail::keep(all);
            raised = watch.take();
        }
        if (raised == 0) return;
        for (idx i = 0; i < len; ++i) {
            fpflags::Watch watch;
            std::uint64_t acc = detail::bits_of(to[i] + ao[i]);
            for (idx j = 0; j < L; ++j) acc |= detail::bits_of(xo[j * I + i] - ao[i]);
            detail::keep(acc);
            flo[i] |= watch.take();
        }
    });
}

// The update of fibres [f0, f1) of axis view `v` (fibre o * I + i): t[f] +=
// avg[f], and avg[f] subtracted from every cell of fibre f of table x.
inline void update_fibres(double *x, const AxisView &v, const double *avg, double *t, idx f0,
                          idx f1) {
    if (f0 >= f1) return;
    const idx L = v.L, I = v.I;
    fpflags::Watch watch;  // (the flags are known fibre by fibre)
    for (idx f = f0; f < f1; ++f) t[f] += avg[f];
    const idx o0 = f0 / I, o1 = (f1 - 1) / I;
    const idx rows = (o1 - o0 + 1) * L;
    fpflags::Collector unused;
    fpflags::for_range(pass_threads(rows * std::min(I, f1 - f0), rows), rows, unused, [&](idx r) {
        const idx o = o0 + r / L, j = r % L;
        const idx lo = std::max(f0, o * I) - o * I, hi = std::min(f1, (o + 1) * I) - o * I;
        double *xr = x + (o * L + j) * I;
        const double *ar = avg + o * I;
        VELMORA_IVDEP
        for (idx i = lo; i < hi; ++i) xr[i] -= ar[i];
    });
}

}  // namespace sweep
}  // namespace velmora
