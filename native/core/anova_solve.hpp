// Purification of many small tables at once, by a method that converges fast
// where alternating sweeps crawl (sparse densities: cells of tree leaves that
// few rows reach).
//
// Pure C++ over contiguous float64 tables (no Python headers).
//
// For a table v of n axes with cell weights w, purification looks for
// marginal tables m_k (the table's shape without axis k) such that the residual
// r = v - sum_k m_k (each broadcast along axis k) has weighted average 0 on
// every fibre of every axis.  On the fibres of positive weight these are the
// normal equations of the weighted least-squares fit of v by the sum of the
// m_k: A m = b with A = B' W B.  They are solved by conjugate gradients
// preconditioned with the fibre weights (the diagonal of A), which needs about
// the square root of the sweeps' iteration count.  Then the ordinary sweeps
// (weighted fibre averages, the plain mean where a fibre weighs nothing) run
// on the residual from there until the largest absolute fibre average is below
// the tolerance: they make the result pure by the same measure as the sweeps
// alone, and settle the fibres of no weight.
//
// Every table is solved by one thread from start to end, so results do not
// depend on the thread count.
#pragma once

#include "parallel.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {
namespace core {

struct AnovaTable {
    std::vector<std::size_t> shape;
    const double *values = nullptr;   // read
    const double *weights = nullptr;  // read
    double *residual = nullptr;       // cells, written: the purified table
    std::vector<double *> marginals;  // one per axis, cells / shape[k] each, written
    int status = 0;                   // 0 pure, 1 not pure after the sweep budget
};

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

// sums[p] = sum over fibre p of axis k of w[c] * t[c] (w == nullptr: of t[c]).
inline void fibre_sums(const AxisGeom &g, const double *w, const double *t, double *sums) {
    for (std::size_t o = 0; o < g.outer; ++o) {
        double *s = sums + o * g.inner;
        for (std::size_t i = 0; i < g.inner; ++i) s[i] = 0.0;
        for (std::size_t l = 0; l < g.len; ++l) {
            const std::size_t base = (o * g.len + l) * g.inner;
            if (w != nullptr)
                for (std::size_t i = 0; i < g.inner; ++i) s[i] += w[base + i] * t[base + i];
            else
                for (std::size_t i = 0; i < g.inner; ++i) s[i] += t[base + i];
        }
    }
}

// t[c] (+)= m[fibre of c along axis k].
inline void broadcast(const AxisGeom &g, const double *m, double *t, bool add) {
    for (std::size_t o = 0; o < g.outer; ++o) {
        const double *mo = m + o * g.inner;
        for (std::size_t l = 0; l < g.len; ++l) {
            double *to = t + (o * g.len + l) * g.inner;
            if (add)
                for (std::size_t i = 0; i < g.inner; ++i) to[i] += mo[i];
            else
                for (std::size_t i = 0; i < g.inner; ++i) to[i] = mo[i];
        }
    }
}

// Fibre averages of t along axis k: weighted where the fibre weighs more
// than 0, else plain; `wsum` holds the fibres' weight sums.
inline void fibre_averages(const AxisGeom &g, const double *w, const double *wsum, const double *t,
                           double *avg, double *plain) {
    fibre_sums(g, w, t, avg);
    bool need_plain = false;
    const std::size_t nf = g.outer * g.inner;
    for (std::size_t p = 0; p < nf; ++p) need_plain = need_plain || !(wsum[p] > 0.0);
    if (need_plain) fibre_sums(g, nullptr, t, plain);
    for (std::size_t p = 0; p < nf; ++p)
        avg[p] = wsum[p] > 0.0 ? avg[p] / wsum[p] : plain[p] / static_cast<double>(g.len);
}

}  // namespace anova_detail

// What solving one table needs besides its own arrays; allocated before
// any parallel region (allocation may throw).
struct AnovaScratch {
    std::vector<anova_detail::AxisGeom> geo;
    std::vector<std::size_t> off;  // marginal k at [off[k], off[k + 1])
    std::vector<double> wsum, m, g, z, d, q, plain, avg, tab;
    void prepare(const AnovaTable &t) {
        const std::size_t K = t.shape.size();
        std::size_t cells = 1;
        for (std::size_t s : t.shape) cells *= s;
        geo = anova_detail::geometry(t.shape);
        off.assign(K + 1, 0);
        for (std::size_t k = 0; k < K; ++k) off[k + 1] = off[k] + cells / t.shape[k];
        const std::size_t M = off[K];
        for (auto *v : {&wsum, &m, &g, &z, &d, &q, &plain, &avg}) v->assign(M, 0.0);
        tab.assign(cells, 0.0);
    }
};

// Solves one table with the scratch prepared for it.  Does not throw.
inline void solve_table(AnovaTable &t, AnovaScratch &s, double tol, long max_sweeps) noexcept {
    using namespace anova_detail;
    const std::size_t K = t.shape.size();
    const std::size_t cells = s.tab.size();
    const std::vector<AxisGeom> &geo = s.geo;
    const std::vector<std::size_t> &off = s.off;
    const std::size_t M = off[K];
    std::vector<double> &wsum = s.wsum, &m = s.m, &g = s.g, &z = s.z, &d = s.d, &q = s.q,
                        &plain = s.plain, &avg = s.avg, &tab = s.tab;
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t c = 0; c < cells; ++c) tab[c] = 1.0;
        fibre_sums(geo[k], t.weights, tab.data(), wsum.data() + off[k]);
    }
    double *r = t.residual;
    for (std::size_t c = 0; c < cells; ++c) r[c] = t.values[c];

    // Conjugate gradients on the fibres of positive weight.  g: the weighted
    // fibre sums of the residual (the negative gradient); it stops when every
    // weighted fibre average is far enough below the tolerance for the
    // sweeps to finish in a few rounds.
    auto apply = [&](const std::vector<double> &x, std::vector<double> &out) {
        for (std::size_t k = 0; k < K; ++k) broadcast(geo[k], x.data() + off[k], tab.data(), k > 0);
        for (std::size_t k = 0; k < K; ++k) fibre_sums(geo[k], t.weights, tab.data(), out.data() + off[k]);
        for (std::size_t p = 0; p < M; ++p)
            if (!(wsum[p] > 0.0)) out[p] = 0.0;
    };
    for (std::size_t k = 0; k < K; ++k) fibre_sums(geo[k], t.weights, r, g.data() + off[k]);
    bool finite = true;
    for (std::size_t p = 0; p < M; ++p) {
        if (!(wsum[p] > 0.0)) g[p] = 0.0;
        finite = finite && std::isfinite(g[p]);
    }
    if (finite && K > 1) {
        auto precondition = [&](double &gz, double &worst) {
            gz = 0.0;
            worst = 0.0;
            for (std::size_t p = 0; p < M; ++p) {
                z[p] = wsum[p] > 0.0 ? g[p] / wsum[p] : 0.0;
                gz += g[p] * z[p];
                worst = std::fmax(worst, std::fabs(z[p]));
            }
        };
        double gz, worst;
        precondition(gz, worst);
        for (std::size_t p = 0; p < M; ++p) d[p] = z[p];
        const double goal = tol * 0.05;
        const long max_cg = 4 * static_cast<long>(M) + 50;
        for (long it = 0; it < max_cg && worst >= goal && gz > 0.0; ++it) {
            apply(d, q);
            double dq = 0.0;
            for (std::size_t p = 0; p < M; ++p) dq += d[p] * q[p];
            if (!(dq > 0.0)) break;
            const double alpha = gz / dq;
            for (std::size_t p = 0; p < M; ++p) {
                m[p] += alpha * d[p];
                g[p] -= alpha * q[p];
            }
            const double old = gz;
            precondition(gz, worst);
            const double beta = gz / old;
            for (std::size_t p = 0; p < M; ++p) d[p] = z[p] + beta * d[p];
        }
        // The residual from the marginals found, computed afresh.
        for (std::size_t k = 0; k < K; ++k) broadcast(geo[k], m.data() + off[k], tab.data(), k > 0);
        for (std::size_t c = 0; c < cells; ++c) r[c] = t.values[c] - tab[c];
    }

    // Sweeps from there: check all axes on the unchanged table, stop below
    // tol, else move every axis's fibre averages in turn.
    t.status = 1;
    for (long sweep = 0; sweep <= max_sweeps; ++sweep) {
        double measure = -INFINITY;
        for (std::size_t k = 0; k < K; ++k) {
            fibre_averages(geo[k], t.weights, wsum.data() + off[k], r, avg.data() + off[k],
                           plain.data() + off[k]);
            double v = 0.0;
            bool nan = false;
            for (std::size_t p = off[k]; p < off[k + 1]; ++p) {
                nan = nan || std::isnan(avg[p]);
                v = std::fmax(v, std::fabs(avg[p]));
            }
            if (!nan && v > measure) measure = v;
        }
        if (measure < tol) {
            t.status = 0;
            break;
        }
        if (sweep == max_sweeps) break;
        for (std::size_t k = 0; k < K; ++k) {
            double *a = avg.data() + off[k];
            if (k > 0) fibre_averages(geo[k], t.weights, wsum.data() + off[k], r, a, plain.data() + off[k]);
            for (std::size_t p = 0; p < cells / t.shape[k]; ++p) m[off[k] + p] += a[p];
            for (std::size_t c = 0; c < cells; ++c) tab[c] = 0.0;
            broadcast(geo[k], a, tab.data(), false);
            for (std::size_t c = 0; c < cells; ++c) r[c] -= tab[c];
        }
    }
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t p = 0; p < cells / t.shape[k]; ++p) t.marginals[k][p] = m[off[k] + p];
}

// Solves every table, tables shared among threads (each table by one).
// Tables are independent, so results do not depend on the thread count.
inline void solve_tables(std::vector<AnovaTable> &tables, double tol, long max_sweeps) {
    std::vector<AnovaScratch> scratch(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) scratch[i].prepare(tables[i]);
    long work = 0;
    for (const AnovaTable &t : tables) {
        long cells = 1;
        for (std::size_t s : t.shape) cells *= static_cast<long>(s);
        work += cells;
    }
    const int nt = threads_for(work, 1L << 12, static_cast<long>(tables.size()));
    parallel_for(nt, static_cast<std::ptrdiff_t>(tables.size()), [&](std::ptrdiff_t i) {
        const std::size_t u = static_cast<std::size_t>(i);
        solve_table(tables[u], scratch[u], tol, max_sweeps);
    });
}

}  // namespace core
}  // namespace velmora
