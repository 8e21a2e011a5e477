// The fibre geometry of a table and the passes the table solver is built
// from: fibre sums and averages, broadcasting marginals back along an axis,
// work split into pieces of fixed bounds (so results do not depend on the
// thread count), and the operator of the plain (unweighted) step computed from
// the marginals alone.
//
// Pure C++ over contiguous float64 tables (no Python headers).
#pragma once

#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {
namespace core {

namespace anova_detail {

// Fibre layout of axis k of a C-ordered table: cell c lies on fibre
// (c / (len * inner)) * inner + c % inner, position (c / inner) % len.
struct AxisGeom {
    std::size_t len = 1, inner = 1, outer = 1;
};

inline std::vector<AxisGeom> geometry(const std::vector<std::size_t> &shape) {
    std::vector<AxisGeom> g(shape.size());
    std::size_t inner = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        g[k].len = shape[k];
        g[k].inner = inner;
        inner *= shape[k];
    }
    for (std::size_t k = 0; k < shape.size(); ++k) g[k].outer = inner / (g[k].len * g[k].inner);
    return g;
}

// d where d > 0, else 1: a divisor that lets a loop divide every element
// and keep the quotients where d > 0 (the same quotients; the loop vectorizes).
inline double positive(double d) noexcept { return d > 0.0 ? d : 1.0; }

// Runs body(o0, o1, i0, i1) over the (outer, inner) index ranges of an axis,
// split among nt threads by outer index when there are enough of them, else
// by inner index.  Each position is handled by one thread in a fixed order,
// so results do not depend on nt.
template <class Body>
inline void split_axis(const AxisGeom &g, int nt, const Body &body) {
    if (nt <= 1) {
        body(std::size_t{0}, g.outer, std::size_t{0}, g.inner);
        return;
    }
    const std::size_t n = static_cast<std::size_t>(nt);
    const bool by_outer = g.outer >= 4 * n;
    parallel_for(nt, static_cast<std::ptrdiff_t>(nt), [&](std::ptrdiff_t t) {
        const std::size_t u = static_cast<std::size_t>(t);
        if (by_outer)
            body(u * g.outer / n, (u + 1) * g.outer / n, std::size_t{0}, g.inner);
        else
            body(std::size_t{0}, g.outer, u * g.inner / n, (u + 1) * g.inner / n);
    });
}

// f(i0, i1) over [begin, end) cut into pieces that nt threads take as they
// become free (fibres hold different numbers of cells); each index is
// handled by one call, so results do not depend on nt.
template <class F>
inline void for_pieces(std::size_t begin, std::size_t end, int nt, const F &f) {
    const std::size_t n = end - begin;
    if (nt <= 1 || n < 2) {
        f(begin, end);
        return;
    }
    const std::size_t pieces = std::min<std::size_t>(n, 8 * static_cast<std::size_t>(nt));
    parallel_for(nt, static_cast<std::ptrdiff_t>(pieces), [&](std::ptrdiff_t t) {
        const std::size_t u = static_cast<std::size_t>(t);
        f(begin + u * n / pieces, begin + (u + 1) * n / pieces);
    });
}

// sums[p] = sum over fibre p of axis k of w[c] * t[c] (w == nullptr: of t[c]).
inline void fibre_sums(const AxisGeom &g, const double *w, const double *t, double *sums,
                       int nt = 1) {
    split_axis(g, nt, [&](std::size_t o0, std::size_t o1, std::size_t i0, std::size_t i1) {
        for (std::size_t o = o0; o < o1; ++o) {
            double *s = sums + o * g.inner;
            for (std::size_t i = i0; i < i1; ++i) s[i] = 0.0;
            for (std::size_t l = 0; l < g.len; ++l) {
                const std::size_t base = (o * g.len + l) * g.inner;
                if (w != nullptr)
                    for (std::size_t i = i0; i < i1; ++i) s[i] += w[base + i] * t[base + i];
                else
                    for (std::size_t i = i0; i < i1; ++i) s[i] += t[base + i];
            }
        }
    });
}

// t[c] (+)= m[fibre of c along axis k].
inline void broadcast(const AxisGeom &g, const double *m, double *t, bool add, int nt = 1) {
    split_axis(g, nt, [&](std::size_t o0, std::size_t o1, std::size_t i0, std::size_t i1) {
        for (std::size_t o = o0; o < o1; ++o) {
            const double *mo = m + o * g.inner;
            for (std::size_t l = 0; l < g.len; ++l) {
                double *to = t + (o * g.len + l) * g.inner;
                if (add)
                    for (std::size_t i = i0; i < i1; ++i) to[i] += mo[i];
                else
                    for (std::size_t i = i0; i < i1; ++i) to[i] = mo[i];
            }
        }
    });
}

// f(c0, c1) over [0, cells) split among nt threads.
template <class F>
inline void for_cells(std::size_t cells, int nt, const F &f) {
    if (nt <= 1) {
        f(std::size_t{0}, cells);
        return;
    }
    const std::size_t n = static_cast<std::size_t>(nt);
    parallel_for(nt, static_cast<std::ptrdiff_t>(nt), [&](std::ptrdiff_t t) {
        const std::size_t u = static_cast<std::size_t>(t);
        f(u * cells / n, (u + 1) * cells / n);
    });
}

// Fibre averages of t along axis k: weighted where the fibre weighs more
// than 0, else plain; `wsum` holds the fibres' weight sums.
inline void fibre_averages(const AxisGeom &g, const double *w, const double *wsum, const double *t,
                           double *avg, double *plain, int nt) {
    fibre_sums(g, w, t, avg, nt);
    bool need_plain = false;
    const std::size_t nf = g.outer * g.inner;
    for (std::size_t p = 0; p < nf; ++p) need_plain = need_plain || !(wsum[p] > 0.0);
    if (need_plain) fibre_sums(g, nullptr, t, plain, nt);
    for (std::size_t p = 0; p < nf; ++p)
        avg[p] = wsum[p] > 0.0 ? avg[p] / wsum[p] : plain[p] / static_cast<double>(g.len);
}

// The normal operator of the plain fit (every cell weighing 1) on the
// marginals, computed from the marginals alone: for axis j,
//   out_j = len_j * x_j + sum over k != j of (x_k summed along axis j, repeated along axis k),
// which is what broadcasting every x_k over the cells and summing the fibres
// of axis j gives, in O(K^2 M) instead of O(K cells).  Every position is
// summed in a fixed order, by one of `nt` threads: the same bits whatever nt.
struct PlainOperator {
    std::size_t K = 0;
    std::vector<std::size_t> off;                 // marginal k at [off[k], off[k + 1])
    std::vector<std::size_t> len;                 // the table's shape
    std::vector<std::vector<AxisGeom>> mgeo;      // mgeo[k]: geometry of marginal k's axes
    std::vector<double> red;                      // one reduced marginal
    int nt = 1;                                   // threads for each pass
    void prepare(const std::vector<std::size_t> &shape, const std::vector<std::size_t> &offsets) {
        K = shape.size();
        off = offsets;
        len = shape;
        mgeo.assign(K, {});
        std::size_t cells = 1;
        for (std::size_t v : shape) cells *= v;
        std::size_t most = 0;
        for (std::size_t k = 0; k < K; ++k) {
            std::vector<std::size_t> ms;
            for (std::size_t j = 0; j < K; ++j)
                if (j != k) ms.push_back(shape[j]);
            mgeo[k] = geometry(ms);
            for (std::size_t j = 0; j < K; ++j)
                if (j != k) most = std::max(most, cells / (shape[j] * shape[k]));
        }
        red.assign(most, 0.0);
    }
    // out_j += x_k summed along axis j, repeated along axis k (j != k).
    void add_pair(std::size_t j, std::size_t k, const double *x, double *out) {
        double *oj = out + off[j];
        const AxisGeom &a = mgeo[k][j < k ? j : j - 1];   // marginal k's axis j
        const double *xk = x + off[k];
        double *r = red.data();
        split_axis(a, nt, [&](std::size_t o0, std::size_t o1, std::size_t i0, std::size_t i1) {
            if (a.inner == 1 && i0 == 0 && i1 == 1) {
                // along the marginal's last axis: each sum runs over a contiguous run
                for (std::size_t o = o0; o < o1; ++o) {
                    const double *xo = xk + o * a.len;
                    double v = 0.0;
                    for (std::size_t l = 0; l < a.len; ++l) v += xo[l];
                    r[o] = v;
                }
                return;
            }
            for (std::size_t o = o0; o < o1; ++o) {
                double *ro = r + o * a.inner;
                for (std::size_t i = i0; i < i1; ++i) ro[i] = 0.0;
                for (std::size_t l = 0; l < a.len; ++l) {
                    const double *xl = xk + (o * a.len + l) * a.inner;
                    for (std::size_t i = i0; i < i1; ++i) ro[i] += xl[i];
                }
            }
        });
        const AxisGeom &b = mgeo[j][k < j ? k : k - 1];   // marginal j's axis k
        split_axis(b, nt, [&](std::size_t o0, std::size_t o1, std::size_t i0, std::size_t i1) {
            if (b.inner == 1 && i0 == 0 && i1 == 1) {
                for (std::size_t o = o0; o < o1; ++o) {
                    double *oo = oj + o * b.len;
                    const double v = r[o];
                    for (std::size_t l = 0; l < b.len; ++l) oo[l] += v;
                }
                return;
            }
            for (std::size_t o = o0; o < o1; ++o) {
                const double *ro = r + o * b.inner;
                for (std::size_t l = 0; l < b.len; ++l) {
                    double *ol = oj + (o * b.len + l) * b.inner;
                    for (std::size_t i = i0; i < i1; ++i) ol[i] += ro[i];
                }
            }
        });
    }
    void apply(const double *x, double *out) {
        for (std::size_t j = 0; j < K; ++j) {
            double *oj = out + off[j];
            const double *xj = x + off[j];
            const double lj = static_cast<double>(len[j]);
            for (std::size_t p = 0; p < off[j + 1] - off[j]; ++p) oj[p] = lj * xj[p];
            for (std::size_t k = 0; k < K; ++k)
                if (k != j) add_pair(j, k, x, out);
        }
    }
    // Symmetric block Gauss-Seidel for the plain operator restricted to the
    // unknowns with diag > 0 (the others held at 0): as WeightedSgs below.
    void sgs(const std::vector<double> &diag, const std::vector<double> &g, std::vector<double> &z,
             std::vector<double> &y, std::vector<double> &acc) {
        for (std::size_t p = 0; p < y.size(); ++p) y[p] = 0.0;
        for (std::size_t j = 0; j < K; ++j) {
            for (std::size_t p = off[j]; p < off[j + 1]; ++p) acc[p] = 0.0;
            for (std::size_t k = 0; k < j; ++k) add_pair(j, k, y.data(), acc.data());
            for (std::size_t p = off[j]; p < off[j + 1]; ++p)
                y[p] = diag[p] > 0.0 ? (g[p] - acc[p]) / positive(diag[p]) : 0.0;
        }
        for (std::size_t p = 0; p < z.size(); ++p) z[p] = 0.0;
        for (std::size_t j = K; j-- > 0;) {
            for (std::size_t p = off[j]; p < off[j + 1]; ++p) acc[p] = 0.0;
            for (std::size_t k = j + 1; k < K; ++k) add_pair(j, k, z.data(), acc.data());
            for (std::size_t p = off[j]; p < off[j + 1]; ++p)
                z[p] = diag[p] > 0.0 ? y[p] - acc[p] / positive(diag[p]) : 0.0;
        }
    }
};

}  // namespace anova_detail

}  // namespace core
}  // namespace velmora
