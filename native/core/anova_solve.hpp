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
// preconditioned with symmetric block Gauss-Seidel (one block per axis: a
// forward and a backward pass of the sweeps), over the cells of positive
// weight and the fibres that hold them only.  The cells of no weight do not
// enter those equations; the fibres made of them alone take plain means,
// which are the normal equations of the unweighted fit with only those
// fibres' marginals free, solved the same way with the operator computed from
// the marginals themselves (no pass over the cells).  Then the ordinary sweeps (weighted fibre averages, the plain mean
// where a fibre weighs nothing) run on the residual from there until the
// largest absolute fibre average is below the tolerance: they make the result
// pure by the same measure as the sweeps alone.
//
// Small tables are shared among threads, one table a thread from start to
// end; a large one has its passes shared, every fibre summed in cell order
// whichever thread does it: results do not depend on the thread count.
#pragma once

#include "anova_fibres.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// How far the solve of a table has come: the stage, and the state of its
// conjugate gradients (or the sweeps done).
enum AnovaStage { kStart, kWeighted, kPlain, kSweeps, kDone };
struct PcgState {
    long it = 0;
    double gz = 0.0, worst = 0.0;
    bool live = false;  // the iterations go on
};

// What solving one table needs besides its own arrays, and how far its solve
// has come (a solve runs in steps, so that the caller can look at signals
// between them); allocated before any parallel region (allocation may throw).
// Ix: the type of the cells' and fibres' numbers in the per-cell records
// (std::uint32_t where every number fits: half the memory of std::size_t,
// and the passes over the records stream half the bytes).
template <class Ix>
struct BasicAnovaScratch {
    std::vector<anova_detail::AxisGeom> geo;
    std::vector<std::size_t> off;  // marginal k at [off[k], off[k + 1])
    std::vector<double> wsum, diag, m, g, z, d, q, plain, avg, tab;
    std::vector<Ix> nz;  // cells of positive weight
    // The weighted step works on the fibres that hold a cell of positive weight
    // only: cpos lists their positions (ascending) in the marginals, coff[k]
    // where axis k's start among them, and cfib the fibres of every cell of
    // nz (nz.size() x K) numbered among them.
    std::vector<std::size_t> cpos, coff;
    std::vector<Ix> cfib;
    std::vector<double> cdiag, cm, cg, cz, cd, cq, cy;
    // The same cells grouped by fibre: those of compact position u (ascending)
    // at fcell[fstart[u] .. fstart[u + 1]); cellv one value per cell.
    std::vector<Ix> fstart, fcell;
    std::vector<double> cellv;
    // The preconditioner's passes read the cells of a fibre one after
    // another: for every entry i of fcell, the weight of its cell (ew[i]) and
    // the compact positions of the cell's fibres of the other axes, in axis
    // order (efib[i * (K - 1) ...]), so that those passes stream instead of
    // gathering from the cells' records and the whole weight table.
    // wnz: the weights of the cells of positive weight, in their order.
    std::vector<Ix> efib;
    std::vector<double> ew, wnz;
    anova_detail::PlainOperator plain_op;
    int nt = 1;                    // threads for the passes over this table's cells
    int nt_sparse = 1;             // and for those over its cells of positive weight
    AnovaStage stage = kStart;
    PcgState progress;
    long sweeps = 0;
    void prepare(const AnovaTable &t) {
        const std::size_t K = t.shape.size();
        std::size_t cells = 1;
        for (std::size_t s : t.shape) cells *= s;
        geo = anova_detail::geometry(t.shape);
        off.assign(K + 1, 0);
        for (std::size_t k = 0; k < K; ++k) off[k + 1] = off[k] + cells / t.shape[k];
        const std::size_t M = off[K];
        for (auto *v : {&wsum, &diag, &m, &g, &z, &d, &q, &plain, &avg}) v->assign(M, 0.0);
        tab.assign(cells, 0.0);
        nz.clear();
        for (std::size_t c = 0; c < cells; ++c)
            if (t.weights[c] > 0.0) nz.push_back(static_cast<Ix>(c));
        plain_op.prepare(t.shape, off);
        // the cells' fibres as positions in the marginals (renumbered into
        // cfib below, then released)
        std::vector<std::size_t> fib(nz.size() * K, 0);
        for (std::size_t j = 0; j < nz.size(); ++j)
            for (std::size_t k = 0; k < K; ++k) {
                const anova_detail::AxisGeom &a = geo[k];
                const std::size_t c = nz[j];
                fib[j * K + k] = off[k] + (c / (a.len * a.inner)) * a.inner + c % a.inner;
            }
        std::vector<std::size_t> index(M, 0);
        std::vector<char> touched(M, 0);
        for (std::size_t f : fib) touched[f] = 1;
        cpos.clear();
        coff.assign(K + 1, 0);
        for (std::size_t k = 0; k < K; ++k) {
            coff[k] = cpos.size();
            for (std::size_t p = off[k]; p < off[k + 1]; ++p)
                if (touched[p]) {
                    index[p] = cpos.size();
                    cpos.push_back(p);
                }
        }
        coff[K] = cpos.size();
        cfib.resize(fib.size());
        for (std::size_t j = 0; j < fib.size(); ++j) cfib[j] = static_cast<Ix>(index[fib[j]]);
        std::vector<std::size_t>().swap(fib);
        std::vector<std::size_t>().swap(index);
        std::vector<char>().swap(touched);
        for (auto *v : {&cdiag, &cm, &cg, &cz, &cd, &cq, &cy}) v->assign(cpos.size(), 0.0);
        fstart.assign(cpos.size() + 1, 0);
        for (std::size_t u : cfib) ++fstart[u + 1];
        for (std::size_t u = 0; u < cpos.size(); ++u) fstart[u + 1] += fstart[u];
        fcell.resize(cfib.size());
        std::vector<std::size_t> at(fstart.begin(), fstart.end() - 1);
        for (std::size_t j = 0; j < nz.size(); ++j)
            for (std::size_t k = 0; k < K; ++k) fcell[at[cfib[j * K + k]]++] = static_cast<Ix>(j);
        cellv.assign(nz.size(), 0.0);
        wnz.resize(nz.size());
        for (std::size_t j = 0; j < nz.size(); ++j) wnz[j] = t.weights[nz[j]];
        const std::size_t others = K > 0 ? K - 1 : 0;
        efib.resize(fcell.size() * others);
        ew.resize(fcell.size());
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t u = coff[k]; u < coff[k + 1]; ++u)
                for (std::size_t i = fstart[u]; i < fstart[u + 1]; ++i) {
                    const std::size_t c = fcell[i];
                    ew[i] = wnz[c];
                    Ix *e = efib.data() + i * others;
                    for (std::size_t a = 0; a < K; ++a)
                        if (a != k) *e++ = cfib[c * K + a];
                }
        stage = kStart;
        progress = PcgState{};
        sweeps = 0;
    }
};

namespace anova_detail {

// Preconditioned conjugate gradients for A x = b on the unknowns p with
// diag[p] > 0 (the others stay as they are): g holds b - A x on entry and is
// kept up to date; stops once every |g[p]| / diag[p] is below `goal`.
// precondition(g, z) sets z to the preconditioner's solve for g (0 where
// diag[p] is 0).  Run as pcg_start and then pcg_step until it returns false;
// the state between iterations is in `st` and the vectors.
template <class Precondition>
inline void pcg_measure(const Precondition &precondition, const std::vector<double> &diag,
                        const std::vector<double> &g, std::vector<double> &z,
                        PcgState &st) noexcept {
    const std::size_t M = diag.size();
    precondition(g, z);
    double gz = 0.0, worst = 0.0;
    for (std::size_t p = 0; p < M; ++p) {
        gz += g[p] * z[p];
        // the largest |g / diag| where diag > 0, a NaN skipped (as fmax would)
        const double v = diag[p] > 0.0 ? std::fabs(g[p] / positive(diag[p])) : 0.0;
        if (v > worst) worst = v;
    }
    st.gz = gz;
    st.worst = worst;
}

template <class Precondition>
inline void pcg_start(const Precondition &precondition, const std::vector<double> &diag,
                      const std::vector<double> &g, std::vector<double> &z, std::vector<double> &d,
                      PcgState &st) noexcept {
    pcg_measure(precondition, diag, g, z, st);
    st.it = 0;
    st.live = std::isfinite(st.gz);
    if (st.live)
        for (std::size_t p = 0; p < diag.size(); ++p) d[p] = z[p];
}

// One iteration; false once the iterations have ended (before this one).
template <class Apply, class Precondition>
inline bool pcg_step(const Apply &apply, const Precondition &precondition,
                     const std::vector<double> &diag, std::vector<double> &x, std::vector<double> &g,
                     std::vector<double> &z, std::vector<double> &d, std::vector<double> &q,
                     double goal, long max_it, PcgState &st) noexcept {
    if (!st.live || !(st.it < max_it && st.worst >= goal && st.gz > 0.0)) return false;
    const std::size_t M = diag.size();
    apply(d, q);
    double dq = 0.0;
    for (std::size_t p = 0; p < M; ++p) dq += d[p] * q[p];
    if (!(dq > 0.0)) {
        st.live = false;
        return false;
    }
    const double alpha = st.gz / dq;
    for (std::size_t p = 0; p < M; ++p) {
        x[p] += alpha * d[p];
        g[p] -= alpha * q[p];
    }
    const double old = st.gz;
    pcg_measure(precondition, diag, g, z, st);
    const double beta = st.gz / old;
    for (std::size_t p = 0; p < M; ++p) d[p] = z[p] + beta * d[p];
    ++st.it;
    return true;
}

// Symmetric block Gauss-Seidel preconditioner of the weighted normal
// equations, one block per axis (each block is diagonal: the fibres of one
// axis are disjoint): a forward pass over the axes, then a backward one, both
// over the cells of positive weight.  Symmetric and positive definite where
// the system is, and far stronger than the diagonal on sparse weights.
template <class Ix>
struct WeightedSgs {
    std::size_t K = 0;
    const Ix *fstart = nullptr;  // the entries of each fibre
    const Ix *efib = nullptr;    // per entry: its cell's fibres of the other axes
    const double *ew = nullptr;           // per entry: its cell's weight
    const std::vector<std::size_t> *off = nullptr;
    const std::vector<double> *diag = nullptr;
    std::vector<double> *y = nullptr;  // scratch, M
    int nt = 1;
    // sum over the cells c of fibre u, in ascending order, of w[c] times the
    // sum of x over c's fibres of the other axes at positions [k0, k1) of
    // efib's list (the axes before u's: [0, axis); after it: [axis, K - 1))
    double fibre_sum(std::size_t u, const double *x, std::size_t k0, std::size_t k1) const {
        const std::size_t others = K - 1;
        double a = 0.0;
        for (std::size_t i = fstart[u]; i < fstart[u + 1]; ++i) {
            const Ix *f = efib + i * others;
            double v = 0.0;
            for (std::size_t k = k0; k < k1; ++k) v += x[f[k]];
            a += ew[i] * v;
        }
        return a;
    }
    void operator()(const std::vector<double> &g, std::vector<double> &z) const {
        const std::vector<std::size_t> &o = *off;
        const std::vector<double> &dg = *diag;
        std::vector<double> &yy = *y;
        for (std::size_t p = 0; p < yy.size(); ++p) yy[p] = 0.0;
        for (std::size_t j = 0; j < K; ++j)        // forward: (D + L) y = g
            for_pieces(o[j], o[j + 1], j > 0 ? nt : 1, [&](std::size_t p0, std::size_t p1) {
                for (std::size_t p = p0; p < p1; ++p) {
                    const double a = j > 0 ? fibre_sum(p, yy.data(), 0, j) : 0.0;
                    yy[p] = dg[p] > 0.0 ? (g[p] - a) / dg[p] : 0.0;
                }
            });
        for (std::size_t j = K; j-- > 0;)          // backward: (D + U) z = D y
            for_pieces(o[j], o[j + 1], j + 1 < K ? nt : 1, [&](std::size_t p0, std::size_t p1) {
                for (std::size_t p = p0; p < p1; ++p) {
                    const double a = j + 1 < K ? fibre_sum(p, z.data(), j, K - 1) : 0.0;
                    z[p] = dg[p] > 0.0 ? yy[p] - a / dg[p] : 0.0;
                }
            });
    }
};

}  // namespace anova_detail

// Advances the solve of one table (scratch prepared for it) by steps (an
// iteration of either conjugate gradients, or a sweep) until about `budget`
// units of work are done (a unit: one cell or unknown touched once), at
// least one step; true once the table is solved (its status and marginals
// written).  The steps are the same whatever the budget, so results do not
// depend on how the solve is cut.  Does not throw.
template <class Ix>
inline bool solve_table_steps(AnovaTable &t, BasicAnovaScratch<Ix> &s, double tol, long max_sweeps,
                              long budget) noexcept {
    using namespace anova_detail;
    const std::size_t K = t.shape.size();
    const std::size_t cells = s.tab.size();
    const std::vector<AxisGeom> &geo = s.geo;
    const std::vector<std::size_t> &off = s.off;
    const std::size_t M = off[K];
    const int nt = s.nt;
    std::vector<double> &wsum = s.wsum, &diag = s.diag, &m = s.m, &g = s.g, &z = s.z, &d = s.d, &q = s.q,
                        &plain = s.plain, &avg = s.avg, &tab = s.tab;
    double *r = t.residual;
    const std::size_t nnz = s.nz.size();
    const Ix *nzc = s.nz.data();
    const double goal = tol * 0.05;
    const long max_cg = 4 * static_cast<long>(M) + 50;
    auto residual_from_marginals = [&] {
        for (std::size_t k = 0; k < K; ++k) broadcast(geo[k], m.data() + off[k], tab.data(), k > 0, nt);
        for_cells(cells, nt, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) r[c] = t.values[c] - tab[c];
        });
    };

    // 1. The fibres of positive weight: conjugate gradients on the weighted
    // normal equations, over the cells of positive weight only (on the fibres
    // that hold such cells; the others do not enter these equations and keep
    // their marginal 0).
    const std::size_t Mc = s.cpos.size();
    const Ix *cfib = s.cfib.data();
    // Each cell's value first, then every fibre's sum of them in ascending
    // cell order: both shared among threads, the same whatever their number.
    const int nts = s.nt_sparse;
    const Ix *fstart = s.fstart.data(), *fcell = s.fcell.data();
    double *cellv = s.cellv.data();
    const double *wnz = s.wnz.data();
    auto apply_weighted = [&](const std::vector<double> &x, std::vector<double> &out) {
        for_pieces(0, nnz, nts, [&](std::size_t j0, std::size_t j1) {
            for (std::size_t j = j0; j < j1; ++j) {
                double v = 0.0;
                for (std::size_t k = 0; k < K; ++k) v += x[cfib[j * K + k]];
                cellv[j] = v * wnz[j];
            }
        });
        for_pieces(0, Mc, nts, [&](std::size_t u0, std::size_t u1) {
            for (std::size_t u = u0; u < u1; ++u) {
                double a = 0.0;
                for (std::size_t i = fstart[u]; i < fstart[u + 1]; ++i) a += cellv[fcell[i]];
                out[u] = a;
            }
        });
    };
    WeightedSgs<Ix> sgs;
    sgs.K = K;
    sgs.efib = s.efib.data();
    sgs.ew = s.ew.data();
    sgs.off = &s.coff;
    sgs.diag = &s.cdiag;
    sgs.y = &s.cy;
    sgs.fstart = fstart;
    sgs.nt = nts;

    // 2. The fibres of no weight take plain means: the same on the residual
    // left by step 1, with every cell weighing 1 and only those fibres'
    // marginals free (the weighted fibres do not see the cells of no weight,
    // so step 1's solution stands).
    auto apply_plain = [&](const std::vector<double> &x, std::vector<double> &out) {
        s.plain_op.apply(x.data(), out.data());
        for (std::size_t p = 0; p < M; ++p)
            if (!(diag[p] > 0.0)) out[p] = 0.0;
    };
    auto plain_sgs = [&](const std::vector<double> &gg, std::vector<double> &zz) {
        s.plain_op.sgs(diag, gg, zz, plain, avg);
    };

    auto begin_sweeps = [&] {
        t.status = 1;
        s.sweeps = 0;
        s.stage = kSweeps;
    };
    auto begin_plain = [&] {
        for (std::size_t u = 0; u < Mc; ++u) m[s.cpos[u]] = s.cm[u];
        bool any_free = false;
        for (std::size_t k = 0; k < K; ++k)
            for (std::size_t p = off[k]; p < off[k + 1]; ++p) {
                diag[p] = wsum[p] > 0.0 ? 0.0 : static_cast<double>(geo[k].len);
                any_free = any_free || diag[p] > 0.0;
            }
        residual_from_marginals();
        if (!any_free) {
            begin_sweeps();
            return;
        }
        for (std::size_t k = 0; k < K; ++k) fibre_sums(geo[k], nullptr, r, g.data() + off[k], nt);
        for (std::size_t p = 0; p < M; ++p)
            if (!(diag[p] > 0.0)) g[p] = 0.0;
        pcg_start(plain_sgs, diag, g, z, d, s.progress);
        s.stage = kPlain;
    };

    // What one step costs, in each stage.
    const long Kl = static_cast<long>(K);
    const long cost_weighted = static_cast<long>(nnz) * (Kl * Kl + 2 * Kl) + 8 * static_cast<long>(Mc) + 1;
    const long cost_plain = 2 * Kl * Kl * static_cast<long>(M) + 8 * static_cast<long>(M) + 1;
    const long cost_sweep = static_cast<long>(cells) * (2 * Kl + 2) + 1;
    for (long spent = 0; spent < budget;) {
        switch (s.stage) {
            case kStart:
                // the fibres' weight sums (w times 1 is w: summed unweighted)
                for (std::size_t k = 0; k < K; ++k)
                    fibre_sums(geo[k], nullptr, t.weights, wsum.data() + off[k], nt);
                for_cells(cells, nt, [&](std::size_t c0, std::size_t c1) {
                    for (std::size_t c = c0; c < c1; ++c) r[c] = t.values[c];
                });
                if (K <= 1) {
                    begin_sweeps();
                    break;
                }
                // g: the weighted fibre sums of the residual.
                for (std::size_t u = 0; u < Mc; ++u) {
                    const double ws = wsum[s.cpos[u]];
                    s.cdiag[u] = ws > 0.0 ? ws : 0.0;
                    s.cg[u] = 0.0;
                    s.cm[u] = 0.0;
                }
                for (std::size_t j = 0; j < nnz; ++j) {
                    const double wv = t.weights[nzc[j]] * t.values[nzc[j]];
                    for (std::size_t k = 0; k < K; ++k) s.cg[cfib[j * K + k]] += wv;
                }
                pcg_start(sgs, s.cdiag, s.cg, s.cz, s.cd, s.progress);
                s.stage = kWeighted;
                break;
            case kWeighted:
                if (pcg_step(apply_weighted, sgs, s.cdiag, s.cm, s.cg, s.cz, s.cd, s.cq, goal, max_cg,
                             s.progress))
                    spent += cost_weighted;
                else
                    begin_plain();
                break;
            case kPlain:
                if (pcg_step(apply_plain, plain_sgs, diag, m, g, z, d, q, goal, max_cg, s.progress)) {
                    spent += cost_plain;
                } else {
                    residual_from_marginals();
                    begin_sweeps();
                }
                break;
            case kSweeps: {
                // Sweeps from there: check all axes on the unchanged table, stop
                // below tol, else move every axis's fibre averages in turn.
                double measure = -INFINITY;
                for (std::size_t k = 0; k < K; ++k) {
                    fibre_averages(geo[k], t.weights, wsum.data() + off[k], r, avg.data() + off[k],
                                   plain.data() + off[k], nt);
                    double v = 0.0;
                    bool nan = false;
                    for (std::size_t p = off[k]; p < off[k + 1]; ++p) {
                        nan = nan || std::isnan(avg[p]);
                        v = std::fmax(v, std::fabs(avg[p]));
                    }
                    if (!nan && v > measure) measure = v;
                }
                if (measure < tol) t.status = 0;
                if (measure < tol || s.sweeps == max_sweeps) {
                    for (std::size_t k = 0; k < K; ++k)
                        for (std::size_t p = 0; p < cells / t.shape[k]; ++p) t.marginals[k][p] = m[off[k] + p];
                    s.stage = kDone;
                    return true;
                }
                for (std::size_t k = 0; k < K; ++k) {
                    double *a = avg.data() + off[k];
                    if (k > 0)
                        fibre_averages(geo[k], t.weights, wsum.data() + off[k], r, a, plain.data() + off[k], nt);
                    for (std::size_t p = 0; p < cells / t.shape[k]; ++p) m[off[k] + p] += a[p];
                    broadcast(geo[k], a, tab.data(), false, nt);
                    for_cells(cells, nt, [&](std::size_t c0, std::size_t c1) {
                        for (std::size_t c = c0; c < c1; ++c) r[c] -= tab[c];
                    });
                }
                ++s.sweeps;
                spent += cost_sweep;
                break;
            }
            case kDone:
                return true;
        }
    }
    return s.stage == kDone;
}

// Solves many tables in rounds: `round()` advances every table still being
// solved by a bounded amount of work (about kRoundWork units on each thread)
// and says whether all are solved, so that the caller can look at signals
// between rounds.  Small tables are shared among threads, each solved by
// one; a large table is solved on its own with its passes over the cells
// shared among threads.  Every value is computed in the same order whatever
// the thread count and the rounds, so results depend on neither.
template <class Ix>
class BasicAnovaSolver {
public:
    BasicAnovaSolver(std::vector<AnovaTable> &tables, double tol, long max_sweeps)
        : tables_(tables), scratch_(tables.size()), tol_(tol), max_sweeps_(max_sweeps) {
        for (std::size_t i = 0; i < tables.size(); ++i) {
            scratch_[i].prepare(tables[i]);
            const long cells = static_cast<long>(scratch_[i].tab.size());
            const long sparse = static_cast<long>(scratch_[i].fcell.size());
            if (cells >= kLargeTable || sparse >= kLargeSparse) {
                scratch_[i].nt = threads_for(cells, kCellsPerThread, cells);
                scratch_[i].nt_sparse = threads_for(sparse, kSparsePerThread,
                                                    static_cast<long>(scratch_[i].cpos.size()));
                const long unknowns = static_cast<long>(scratch_[i].off.back());
                scratch_[i].plain_op.nt = threads_for(unknowns, kUnknownsPerThread, unknowns);
                large_.push_back(i);
            } else {
                small_.push_back(i);
            }
        }
        done_.reserve(small_.size());
        left_.reserve(small_.size());
    }

    // One round; true once every table is solved.  Throws only what the
    // threads' start may (outside the tables' solves, which do not throw).
    bool round() {
        if (!large_.empty()) {
            // one large table at a time, in order, its passes shared among threads
            const std::size_t i = large_[next_large_];
            if (solve_table_steps(tables_[i], scratch_[i], tol_, max_sweeps_, kRoundWork * scratch_[i].nt))
                ++next_large_;
            if (next_large_ < large_.size()) return false;
            large_.clear();
        }
        if (small_.empty()) return true;
        long work = 0;
        for (std::size_t i : small_) work += static_cast<long>(scratch_[i].tab.size());
        const std::size_t n = small_.size();
        const int nt = threads_for(work, 1L << 12, static_cast<long>(n));
        // each thread's share of the tables gets about one round's work
        const long share = (static_cast<long>(n) + nt - 1) / nt;
        const long budget = kRoundWork / share;
        done_.assign(n, 0);
        parallel_for(nt, static_cast<std::ptrdiff_t>(n), [&](std::ptrdiff_t j) {
            const std::size_t u = small_[static_cast<std::size_t>(j)];
            done_[static_cast<std::size_t>(j)] =
                solve_table_steps(tables_[u], scratch_[u], tol_, max_sweeps_, budget) ? 1 : 0;
        });
        left_.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (!done_[j]) left_.push_back(small_[j]);
        small_.swap(left_);
        return small_.empty();
    }

private:
    static constexpr long kLargeTable = 1L << 20;  // cells
    // Cells of positive weight times axes from which a table's solve, mostly
    // gathers within its marginals (in cache), gets threads of its own.
    static constexpr long kLargeSparse = 1L << 16;
    // Per extra thread: with the cells' records streamed, four threads on
    // 320 000 entries did as well as nine, and fewer threads leave less for a
    // busy machine to hold up.
    static constexpr long kSparsePerThread = 1L << 16;
    // Marginal cells per thread of the plain step's passes: they are short
    // (a few hundred microseconds at 400 000 unknowns on one thread) and
    // gained nothing from threads there, so only far larger marginals share them.
    static constexpr long kUnknownsPerThread = 1L << 20;
    // Work of one round on one thread, in the units of solve_table_steps
    // (some 10 to 50 ms): rounds
    // short enough for a prompt interrupt, long enough that the regions'
    // starts and ends (each a wait for the slowest thread) cost little.
    static constexpr long kRoundWork = 1L << 24;

    std::vector<AnovaTable> &tables_;
    std::vector<BasicAnovaScratch<Ix>> scratch_;
    std::vector<std::size_t> small_, large_, left_;
    std::vector<char> done_;
    std::size_t next_large_ = 0;
    double tol_;
    long max_sweeps_;
};

// Whether every number a table's per-cell records hold fits std::uint32_t:
// cells, their fibres (fewer than cells times axes) and the entries of the
// fibres (cells of positive weight times axes).
inline bool records_fit_u32(const std::vector<AnovaTable> &tables) noexcept {
    for (const AnovaTable &t : tables) {
        std::size_t cells = 1;
        for (std::size_t s : t.shape) cells *= s;
        const std::size_t axes = t.shape.empty() ? 1 : t.shape.size();
        if (cells > static_cast<std::size_t>(UINT32_MAX) / axes) return false;
    }
    return true;
}

// The solver with 32-bit records where the tables allow it, else 64-bit:
// the same arithmetic in the same order, so the same results.
class AnovaSolver {
public:
    AnovaSolver(std::vector<AnovaTable> &tables, double tol, long max_sweeps) {
        if (records_fit_u32(tables))
            narrow_.reset(new BasicAnovaSolver<std::uint32_t>(tables, tol, max_sweeps));
        else
            wide_.reset(new BasicAnovaSolver<std::size_t>(tables, tol, max_sweeps));
    }
    bool round() { return narrow_ ? narrow_->round() : wide_->round(); }

private:
    std::unique_ptr<BasicAnovaSolver<std::uint32_t>> narrow_;
    std::unique_ptr<BasicAnovaSolver<std::size_t>> wide_;
};

}  // namespace core
}  // namespace velmora
