// Kernels of the child-effect folding of the purification driver: merged bin
// grids, spreading two tables onto a merged grid, cell volumes and cell counts.
//
// Pure C++ over pointers, lengths and byte strides (no Python headers).  Every
// result is bit-for-bit what the equivalent numpy calls give:
//   merge_with_owners  np.unique(np.hstack([a, b])) (strictly increasing a, b),
//                   and the cell of each split array covering each merged cell,
//                   i.e. np.repeat(np.arange(k), np.diff(index map)) where the
//                   index map is hstack([0, digitize(s[1:-1], g[1:-1]), len(g) - 1])
//   spread_add      np.repeat(child, ...) + np.repeat(parent, ...) on every axis
//   volume_table    1 * w_0[:, None, ...] * w_1[None, :, ...] * ...
//   counts_direct   np.histogramdd(sample, bins=edges)[0]
//   counts_from_fine  the same for one column, from counts on a finer grid
//   counts_from_codes the same for m columns, from each row's cell on finer grids
#pragma once

#include "binning.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace velmora {
namespace fold {

// A read-only strided vector of doubles (stride in bytes; any alignment).
struct View {
    const char *base = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t size = 0;

    double operator[](std::size_t i) const {
        double v;
        std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        return v;
    }
};

// Bin edges the fast paths accept: at least two, strictly increasing (so no
// NaN) and no negative zero (np.unique may keep either of -0.0 and 0.0).
inline bool plain_edges(const View &s) {
    if (s.size < 2) return false;
    // (No early exit: a split array of the fast paths is plain throughout.)
    bool ok = true;
    double prev = s[0];
    ok &= !(prev == 0.0 && std::signbit(prev));
    for (std::size_t i = 1; i < s.size; ++i) {
        const double v = s[i];
        ok &= prev < v;
        ok &= !(v == 0.0 && std::signbit(v));
        prev = v;
    }
    return ok;
}

// Sorted union g of two strictly increasing edge vectors a and b, without
// duplicates (np.unique(np.hstack([a, b]))), and for every cell of g the
// cell of a and of b that covers it.  The index map of a split array s into
// g is [0, digitize(interior edges of s, interior edges of g), g.size() - 1];
// since every edge of s is in g, the cell of s over merged cell c is the
// number of edges of s at or below g[c], less one, clamped to s's cells.
// One pass, without branches on the values (both inputs need >= 2 edges).
struct Merged {
    std::vector<double> edges;
    std::vector<std::size_t> owner_a, owner_b;
};

inline void merge_with_owners(const View &a, const View &b, Merged &out) {
    const std::size_t n = a.size + b.size, top_a = a.size - 2, top_b = b.size - 2;
    std::vector<double> &g = out.edges;
    std::vector<std::size_t> &oa = out.owner_a, &ob = out.owner_b;
    g.resize(n);
    oa.resize(n);
    ob.resize(n);
    // After edge k of g: i edges of a and j of b at or below it.
    std::size_t i = 0, j = 0, k = 0;
    auto owners = [&] {
        const std::size_t ca = (i > 0 ? i : 1) - 1, cb = (j > 0 ? j : 1) - 1;
        oa[k] = ca < top_a ? ca : top_a;
        ob[k] = cb < top_b ? cb : top_b;
    };
    for (; i < a.size && j < b.size; ++k) {
        const double va = a[i], vb = b[j];
        g[k] = va <= vb ? va : vb;
        i += va <= vb ? std::size_t{1} : std::size_t{0};
        j += vb <= va ? std::size_t{1} : std::size_t{0};
        owners();
    }
    for (; i < a.size; ++k) {
        g[k] = a[i++];
        owners();
    }
    for (; j < b.size; ++k) {
        g[k] = b[j++];
        owners();
    }
    g.resize(k);
    oa.resize(k - 1);  // one per cell
    ob.resize(k - 1);
}

// The sorted union of two strictly increasing runs a and b into out (room
// for na + nb), without duplicates and without branches on the values;
// returns its length.
inline std::size_t union_runs(const double *a, std::size_t na, const double *b, std::size_t nb,
                              double *out) {
    std::size_t i = 0, j = 0, k = 0;
    for (; i < na && j < nb; ++k) {
        const double va = a[i], vb = b[j];
        out[k] = va <= vb ? va : vb;
        i += va <= vb ? std::size_t{1} : std::size_t{0};
        j += vb <= va ? std::size_t{1} : std::size_t{0};
    }
    for (; i < na; ++i) out[k++] = a[i];
    for (; j < nb; ++j) out[k++] = b[j];
    return k;
}

// The sorted union, without duplicates, of strictly increasing runs of e
// (run r from starts[r] to the next start, the last to the end of e), in
// place of e: the runs merged pairwise.
inline void union_of_runs(std::vector<double> &e, std::vector<std::size_t> starts) {
    std::vector<double> tmp(e.size());
    starts.push_back(e.size());
    while (starts.size() > 2) {
        std::vector<std::size_t> next;
        std::size_t k = 0, r = 0;
        for (; r + 2 < starts.size(); r += 2) {
            next.push_back(k);
            k += union_runs(e.data() + starts[r], starts[r + 1] - starts[r], e.data() + starts[r + 1],
                            starts[r + 2] - starts[r + 1], tmp.data() + k);
        }
        if (r + 1 < starts.size()) {  // an odd run left over
            next.push_back(k);
            k = static_cast<std::size_t>(std::copy(e.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                                                   e.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                                                   tmp.begin() + static_cast<std::ptrdiff_t>(k)) -
                                         tmp.begin());
        }
        next.push_back(k);
        tmp.resize(k);
        e.swap(tmp);
        tmp.resize(e.size());
        starts.swap(next);
    }
}

// A table of doubles addressed by byte strides.
struct Table {
    const char *base = nullptr;
    const std::ptrdiff_t *strides = nullptr;  // one per axis, in bytes
};

namespace detail {

inline void spread_add_axis(std::size_t axis, std::size_t m, const std::size_t *shape,
                            const Table &a, const std::vector<std::size_t> *owner_a,
                            const Table &b, const std::vector<std::size_t> *owner_b,
                            std::ptrdiff_t off_a, std::ptrdiff_t off_b, double *&out) {
    const std::vector<std::size_t> &oa = owner_a[axis];
    const std::vector<std::size_t> &ob = owner_b[axis];
    const std::ptrdiff_t sa = a.strides[axis], sb = b.strides[axis];
    if (axis + 1 == m) {
        for (std::size_t c = 0; c < shape[axis]; ++c) {
            double va, vb;
            std::memcpy(&va, a.base + off_a + static_cast<std::ptrdiff_t>(oa[c]) * sa, sizeof va);
            std::memcpy(&vb, b.base + off_b + static_cast<std::ptrdiff_t>(ob[c]) * sb, sizeof vb);
            *out++ = va + vb;
        }
        return;
    }
    for (std::size_t c = 0; c < shape[axis]; ++c) {
        spread_add_axis(axis + 1, m, shape, a, owner_a, b, owner_b,
                        off_a + static_cast<std::ptrdiff_t>(oa[c]) * sa,
                        off_b + static_cast<std::ptrdiff_t>(ob[c]) * sb, out);
    }
}

inline void volume_axis(std::size_t axis, std::size_t m, const std::vector<double> *widths,
                        double acc, double *&out) {
    const std::vector<double> &w = widths[axis];
    if (axis + 1 == m) {
        for (double v : w) *out++ = acc * v;
        return;
    }
    for (double v : w) volume_axis(axis + 1, m, widths, acc * v, out);
}

}  // namespace detail

// out (row-major, shape `shape`, m >= 1 axes) = a spread by owner_a + b spread
// by owner_b; owner_x[d][c] is the cell of table x on axis d under merged cell c.
inline void spread_add(std::size_t m, const std::size_t *shape, const Table &a,
                       const std::vector<std::size_t> *owner_a, const Table &b,
                       const std::vector<std::size_t> *owner_b, double *out) {
    for (std::size_t d = 0; d < m; ++d)
        if (shape[d] == 0) return;
    detail::spread_add_axis(0, m, shape, a, owner_a, b, owner_b, 0, 0, out);
}

// Cell widths of a split array whose outer edges are replaced by [lo, hi]:
// the differences of [lo, s[1], ..., s[k-1], hi].
inline std::vector<double> bounded_widths(const View &s, double lo, double hi) {
    const std::size_t k = s.size - 1;
    std::vector<double> w(k);
    double left = lo;
    for (std::size_t j = 0; j < k; ++j) {
        const double right = (j + 1 == k) ? hi : s[j + 1];
        w[j] = right - left;
        left = right;
    }
    return w;
}

// Outer product of the width vectors (row-major), multiplied left to right
// starting from 1, as 1 * w_0 * w_1 * ... broadcasts in numpy.
inline void volume_table(std::size_t m, const std::vector<double> *widths, double *out) {
    for (std::size_t d = 0; d < m; ++d)
        if (widths[d].empty()) return;
    detail::volume_axis(0, m, widths, 1.0, out);
}

// The bin of value v among strictly increasing edges e (size k + 1), with the
// conventions of histogramdd: bin j holds e[j] <= v < e[j + 1], the last bin
// also v == e[k]; returns k (no bin) for values outside or NaN.
inline std::size_t bin_of(const std::vector<double> &e, double v) {
    const std::size_t k = e.size() - 1;
    std::size_t n = static_cast<std::size_t>(std::upper_bound(e.begin(), e.end(), v) - e.begin());
    if (v == e[k]) --n;
    return (n == 0 || n > k) ? k : n - 1;
}

// Number of edges e[i] <= v (branch-free binary search; 0 for NaN).
inline std::size_t count_le(const double *e, std::size_t n, double v) {
    if (n == 0) return 0;
    const double *b = e;
    while (n > 1) {
        const std::size_t half = n / 2;
        b = (b[half] <= v) ? b + half : b;
        n -= half;
    }
    return static_cast<std::size_t>(b - e) + ((*b <= v) ? 1 : 0);
}

// count_le of four values at once (independent searches, for instruction-
// level parallelism).
inline void count_le4(const double *e, std::size_t n, const double *v, std::size_t *out) {
    if (n == 0) {
        for (int q = 0; q < 4; ++q) out[q] = 0;
        return;
    }
    const double *b0 = e, *b1 = e, *b2 = e, *b3 = e;
    while (n > 1) {
        const std::size_t half = n / 2;
        b0 = (b0[half] <= v[0]) ? b0 + half : b0;
        b1 = (b1[half] <= v[1]) ? b1 + half : b1;
        b2 = (b2[half] <= v[2]) ? b2 + half : b2;
        b3 = (b3[half] <= v[3]) ? b3 + half : b3;
        n -= half;
    }
    out[0] = static_cast<std::size_t>(b0 - e) + ((*b0 <= v[0]) ? 1 : 0);
    out[1] = static_cast<std::size_t>(b1 - e) + ((*b1 <= v[1]) ? 1 : 0);
    out[2] = static_cast<std::size_t>(b2 - e) + ((*b2 <= v[2]) ? 1 : 0);
    out[3] = static_cast<std::size_t>(b3 - e) + ((*b3 <= v[3]) ? 1 : 0);
}

// Cell counts of one column on the finest grid a driver call can ask for: the
// union U of every edge of that feature.  Counts on any grid whose edges are
// all in U then follow, without another binary search per row: for one axis
// from prefix sums, for several from each row's code.
//
// A row's code is 2 * L + E, where L = #(U[j] <= v) (0 for NaN and for v below
// U[0]) and E = 1 when v equals U[L - 1].  A grid g with g[c] = U[q[c]] puts
// the row in cell c when q[c] <= L - 1 < q[c + 1], and in the last cell also
// when L - 1 == q[k] and E (v == g[k]): np.histogramdd's rule (searchsorted
// on the right, the last edge closed), so the counts are equal for every v,
// including +-inf and NaN (which searchsorted sorts last: no cell).
struct FineCounts {
    std::vector<double> edges;          // U, strictly increasing
    std::vector<std::int64_t> prefix;   // prefix[j]: rows with U[0] <= v < U[j]
    std::vector<std::int64_t> equal;    // equal[j]: rows with v == U[j]
    std::vector<std::uint32_t> codes;   // per row, 2 * L + E (when `coded`)
    bool coded = false;
};

// Unions a column may have: its codes must hold 2 * |U| + 1.
constexpr std::size_t kMaxFineEdges = (std::size_t{1} << 31) - 1;
// The most memory the row codes of one call may take (beyond it, tables of
// several features are counted with a binary search per row).
constexpr std::size_t kMaxCodeBytes = std::size_t{1} << 30;

// Integer tallies of `rows` rows in parallel over blocks of `block` rows:
// body(lo, hi, local) adds those of rows [lo, hi) into local[0 .. size).
// Each of up to `threads` threads keeps a private table, added into the
// result at the end; the tallies are integers, so the result does not depend
// on how the blocks were shared out.
template <class Body>
std::vector<std::int64_t> tally_rows(std::size_t rows, std::size_t block, std::size_t size,
                                     std::size_t threads, Body &&body) {
    std::vector<std::int64_t> total(size, 0);
    const std::size_t nblocks = (rows + block - 1) / block;
    const int nt = static_cast<int>(std::max<std::size_t>(1, std::min(threads, nblocks)));
    // The private tables are allocated before the region (nothing in it
    // allocates) and each is cleared by its own thread, which so also takes
    // the page faults of its first touch.
    // (A team may have fewer threads than asked for: only the tables of its
    // threads are added up.)
    std::unique_ptr<std::int64_t[]> locals(
        nt > 1 ? new std::int64_t[static_cast<std::size_t>(nt) * size] : nullptr);
    std::vector<char> used(static_cast<std::size_t>(nt), 0);
    auto pass = [&] {
        std::int64_t *local = total.data();
        if (nt > 1) {
            const auto me = static_cast<std::size_t>(::velmora::core::team_member());
            local = locals.get() + me * size;
            std::fill(local, local + size, std::int64_t{0});
            used[me] = 1;
        }
#ifdef VELMORA_OMP
#pragma omp for schedule(dynamic)
#endif
        for (std::ptrdiff_t b = 0; b < static_cast<std::ptrdiff_t>(nblocks); ++b) {
            const std::size_t lo = static_cast<std::size_t>(b) * block;
            body(lo, std::min(rows, lo + block), local);
        }
    };
    ::velmora::core::run_team(nt, pass);
    if (nt > 1)
        for (std::size_t t = 0; t < used.size(); ++t)
            if (used[t])
                for (std::size_t k = 0; k < size; ++k) total[k] += locals[t * size + k];
    return total;
}

namespace detail {

// The tallies of one column over rows [lo, hi): with le = #(U[j] <= v) for
// each value v (0 for NaN), lt[le] counts U[le - 1] <= v < U[le] (slot 0 and
// slot |U| take the values below U[0] and from U[|U| - 1] on, unused) and
// eq[le] the values equal to U[le - 1]; `padded` is U after one NaN (which
// equals no value), so eq needs no test of le.  The code of a row is
// 2 * le + (v == U[le - 1]).  Count gives le for a block of values.
template <class Count>
inline void tally_column(const View &col, std::size_t lo, std::size_t hi, const double *padded,
                         std::int64_t *lt, std::int64_t *eq, std::uint32_t *codes, Count &&count) {
    constexpr std::size_t kChunk = 256;
    double v[kChunk];
    std::size_t le[kChunk];
    const char *p = col.base + static_cast<std::ptrdiff_t>(lo) * col.stride;
    for (std::size_t r = lo; r < hi; r += kChunk) {
        const std::size_t m = std::min(kChunk, hi - r);
        for (std::size_t q = 0; q < m; ++q, p += col.stride) std::memcpy(&v[q], p, sizeof(double));
        count(v, m, le);
        for (std::size_t q = 0; q < m; ++q) {
            const std::size_t l = le[q];
            const bool same = padded[l] == v[q];
            ++lt[l];
            eq[l] += same ? 1 : 0;
            if (codes != nullptr) codes[r + q] = static_cast<std::uint32_t>(2 * l + (same ? 1 : 0));
        }
    }
}

}  // namespace detail

// Fine counts, and row codes within kMaxCodeBytes, of n columns of the same
// rows (column i on the union edges[i], at most kMaxFineEdges edges, which is
// moved into out[i]).  One pass over the rows, in parallel over row blocks;
// the counts are integers, so the sum over blocks is exact.  Without
// `want_codes` (no table of several features will be counted) no codes are
// kept.  At most `threads` threads (and never more than max_threads()).
inline void fine_counts_columns(std::size_t n, const View *cols, std::vector<double> *edges,
                                FineCounts *out, bool want_codes = true,
                                int threads = ::velmora::core::max_threads()) {
    if (n == 0) return;
    const std::size_t rows = cols[0].size;
    const bool coded = want_codes && rows <= kMaxCodeBytes / sizeof(std::uint32_t) / n;
    // Per column i: the tallies lt at base[i] .. base[i] + |U_i| + 1, eq after them.
    std::vector<std::size_t> base(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) base[i + 1] = base[i] + 2 * (edges[i].size() + 1);
    std::vector<std::vector<double>> padded(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].coded = coded;
        if (coded) out[i].codes.assign(rows, 0);
        padded[i].reserve(edges[i].size() + 1);
        padded[i].push_back(std::numeric_limits<double>::quiet_NaN());
        padded[i].insert(padded[i].end(), edges[i].begin(), edges[i].end());
    }
    // The union edges as binning's bins (count of e <= v, NaN counted 0 by
    // the bucket count): a bucket index instead of the binary search where
    // the edges allow one.
    std::vector<binning::Bins> fast(n);
    for (std::size_t i = 0; i < n; ++i)
        if (edges[i].size() > binning::kMaxBucketBins ||
            !binning::prepare_bins(reinterpret_cast<const char *>(edges[i].data()), sizeof(double),
                                   edges[i].size(), core::Elem::f64, core::Elem::f64, false, fast[i]))
            fast[i].span = 0;
    auto tally_block = [&](std::size_t lo, std::size_t hi, std::int64_t *local) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t u = edges[i].size();
            std::int64_t *lt = local + base[i], *eq = lt + u + 1;
            std::uint32_t *codes = coded ? out[i].codes.data() : nullptr;
            if (fast[i].span > 0) {
                const binning::Bins &b = fast[i];
                detail::tally_column(cols[i], lo, hi, padded[i].data(), lt, eq, codes,
                                     [&b](const double *v, std::size_t m, std::size_t *le) {
                                         binning::bucket_count_block<false>(b, v, m, le);
                                     });
                continue;
            }
            const double *e = edges[i].data();
            detail::tally_column(cols[i], lo, hi, padded[i].data(), lt, eq, codes,
                                 [e, u](const double *v, std::size_t m, std::size_t *le) {
                                     std::size_t q = 0;
                                     for (; q + 4 <= m; q += 4) count_le4(e, u, v + q, le + q);
                                     for (; q < m; ++q) le[q] = count_le(e, u, v[q]);
                                 });
        }
    };
    const std::vector<std::int64_t> total =
        tally_rows(rows, 2048, base[n],
                   static_cast<std::size_t>(
                       std::max(1, std::min(threads, ::velmora::core::max_threads()))),
                   tally_block);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t u = edges[i].size();
        const std::int64_t *lt = total.data() + base[i], *eq = lt + u + 1;
        FineCounts &f = out[i];
        f.prefix.assign(u, 0);
        for (std::size_t j = 1; j < u; ++j) f.prefix[j] = f.prefix[j - 1] + lt[j];
        f.equal.assign(eq + 1, eq + u + 1);
        f.edges = std::move(edges[i]);
    }
}

// The positions q in U of the strictly increasing edges g (U[q[c]] == g[c]);
// false when an edge of g is not in U.
inline bool edge_positions(const std::vector<double> &u, const std::vector<double> &g,
                           std::vector<std::size_t> &q) {
    // One walk over U, without branches on the values: the edge of g looked
    // for moves on where U holds it (both strictly increasing).
    const std::size_t n = g.size();
    q.resize(n + 1);
    std::size_t c = 0;
    for (std::size_t j = 0; j < u.size() && c < n; ++j) {
        q[c] = j;
        c += u[j] == g[c] ? std::size_t{1} : std::size_t{0};
    }
    q.resize(n);
    return c == n;
}

// Counts of the cells of strictly increasing edges g from fine counts, as
// histogramdd gives them (the last cell closed).  False when an edge of g is
// not in U.
inline bool counts_from_fine(const FineCounts &f, const std::vector<double> &g, double *out) {
    const std::size_t k = g.size() - 1;
    std::vector<std::size_t> q;
    if (!edge_positions(f.edges, g, q)) return false;
    for (std::size_t c = 0; c < k; ++c) {
        std::int64_t n = f.prefix[q[c + 1]] - f.prefix[q[c]];
        if (c + 1 == k) n += f.equal[q[k]];
        out[c] = static_cast<double>(n);
    }
    return true;
}

// Cell counts (row-major over the grids, m >= 1 axes) of the rows whose codes
// `cols[d]` holds for axis d, as histogramdd gives them (see FineCounts): one
// pass over the rows with a table lookup per axis.  False, with nothing
// written, when a column has no codes or an edge of a grid is not in its
// column's U.
inline bool counts_from_codes(std::size_t m, const FineCounts *const *cols,
                              const std::vector<double> *grids, double *out) {
    std::vector<std::vector<std::uint32_t>> cell(m);  // code -> cell, or k (no cell)
    std::vector<std::uint32_t> k(m);
    std::size_t cells = 1;
    std::vector<std::size_t> q;
    for (std::size_t d = 0; d < m; ++d) {
        const std::vector<double> &u = cols[d]->edges;
        if (!cols[d]->coded || !edge_positions(u, grids[d], q)) return false;
        const std::size_t kd = grids[d].size() - 1;
        k[d] = static_cast<std::uint32_t>(kd);
        cells *= kd;
        std::vector<std::uint32_t> &t = cell[d];
        t.assign(2 * (u.size() + 1), k[d]);
        std::size_t c = 0;
        for (std::size_t j = q[0]; j < q[kd]; ++j) {  // fine cell j: code 2 * (j + 1) + E
            while (q[c + 1] <= j) ++c;
            t[2 * (j + 1)] = t[2 * (j + 1) + 1] = static_cast<std::uint32_t>(c);
        }
        t[2 * (q[kd] + 1) + 1] = static_cast<std::uint32_t>(kd - 1);  // v == g[k]
    }
    // The cell of row r, or `cells` (no cell).
    auto cell_of = [&](std::size_t r) {
        std::size_t flat = 0;
        for (std::size_t d = 0; d < m; ++d) {
            const std::uint32_t j = cell[d][cols[d]->codes[r]];
            if (j == k[d]) return cells;
            flat = flat * k[d] + j;
        }
        return flat;
    };
    const std::size_t rows = cols[0]->codes.size();
    // Rows are tallied into `tabs` tables in turn, so that rows of one cell in
    // a row do not wait on each other's increments; integer tallies, summed
    // at the end, so the counts are exact.
    const std::size_t tabs = cells <= (std::size_t{1} << 16) ? 4 : 1;
    const std::size_t stride = cells + 1;  // the last slot takes rows in no cell
    std::vector<std::uint64_t> tally(tabs * stride, 0);
    std::size_t r = 0;
    if (m == 2) {  // the common case: sub-effects of three-feature parents
        const std::uint32_t *c0 = cols[0]->codes.data(), *c1 = cols[1]->codes.data();
        const std::uint32_t *t0 = cell[0].data(), *t1 = cell[1].data();
        const std::uint32_t k0 = k[0], k1 = k[1];
        auto cell2 = [&](std::size_t i) {
            const std::uint32_t a = t0[c0[i]], b = t1[c1[i]];
            return (a == k0 || b == k1) ? cells : static_cast<std::size_t>(a) * k1 + b;
        };
        if (tabs == 4)
            for (; r + 4 <= rows; r += 4) {
                ++tally[cell2(r)];
                ++tally[stride + cell2(r + 1)];
                ++tally[2 * stride + cell2(r + 2)];
                ++tally[3 * stride + cell2(r + 3)];
            }
        for (; r < rows; ++r) ++tally[cell2(r)];
    } else {
        if (tabs == 4)
            for (; r + 4 <= rows; r += 4)
                for (std::size_t t = 0; t < 4; ++t) ++tally[t * stride + cell_of(r + t)];
        for (; r < rows; ++r) ++tally[cell_of(r)];
    }
    for (std::size_t c = 0; c < cells; ++c) {
        std::uint64_t n = 0;
        for (std::size_t t = 0; t < tabs; ++t) n += tally[t * stride + c];
        out[c] = static_cast<double>(n);
    }
    return true;
}

// Cell counts (row-major over the grid of `edges`, m >= 1 axes) of the rows of
// a sample given as m strided columns of `rows` values.  Integer counts, so
// the result does not depend on how the rows are split among threads.
inline void counts_direct(std::size_t m, const View *cols, std::size_t rows,
                          const std::vector<double> *edges, double *out) {
    std::size_t cells = 1;
    for (std::size_t d = 0; d < m; ++d) cells *= edges[d].size() - 1;
    auto tally_block = [&](std::size_t lo, std::size_t hi, std::int64_t *local) {
        for (std::size_t r = lo; r < hi; ++r) {
            std::size_t flat = 0;
            bool inside = true;
            for (std::size_t d = 0; d < m; ++d) {
                const std::size_t k = edges[d].size() - 1;
                const std::size_t j = bin_of(edges[d], cols[d][r]);
                if (j == k) {
                    inside = false;
                    break;
                }
                flat = flat * k + j;
            }
            if (inside) ++local[flat];
        }
    };
    // One private table per thread; keep them to a few tens of megabytes.
    const std::size_t by_memory = std::max<std::size_t>(1, (std::size_t{1} << 22) / cells);
    const std::vector<std::int64_t> total = tally_rows(
        rows, 8192, cells,
        std::min(static_cast<std::size_t>(::velmora::core::max_threads()), by_memory), tally_block);
    for (std::size_t c = 0; c < cells; ++c) out[c] = static_cast<double>(total[c]);
}

// ---------------------------------------------------------------------------
// Spread sums of purify_booster's folds: a child's table and the marginal
// tables folded into it, each spread onto the merged grid and added up in
// their order (np.repeat along every axis, then +).
// ---------------------------------------------------------------------------

constexpr std::size_t kMaxSpreadAxes = 32;

// For every cell of the merged grid g (ng edges), the cell of the split array
// s (ns edges) that covers it, as np.repeat(np.arange(ns - 1), np.diff(map))
// with map = [0, digitize(s[1:-1], g[1:-1]), ng - 1] (digitize with
// right=False: the number of g's inner edges at or below each inner edge of
// s).  False where numpy would do something else: NaN among s's inner edges,
// inner edges of either that descend, or fewer than two edges.
inline bool spread_owner(const double *s, std::size_t ns, const double *g, std::size_t ng,
                         std::vector<std::size_t> &owner) {
    if (ns < 2 || ng < 2) return false;
    for (std::size_t i = 1; i + 1 < ns; ++i)
        if (std::isnan(s[i]) || (i > 1 && s[i] < s[i - 1])) return false;
    for (std::size_t i = 2; i + 1 < ng; ++i)
        if (!(g[i - 1] <= g[i])) return false;
    owner.assign(ng - 1, 0);
    const double *gi = g + 1, *ge = g + ng - 1;  // g's inner edges
    std::size_t at = 0;                          // map[j]
    for (std::size_t j = 0; j + 1 < ns; ++j) {
        const std::size_t next = j + 2 < ns ? static_cast<std::size_t>(std::upper_bound(gi, ge, s[j + 1]) - gi)
                                            : ng - 1;
        for (std::size_t c = at; c < next; ++c) owner[c] = j;
        at = std::max(at, next);
    }
    return true;
}

// out (row-major, shape[0 .. m), 1 <= m <= kMaxSpreadAxes) = src spread, or
// out += src spread: cell (c_0, ..., c_(m-1)) takes src[sum_d off[d][c_d]].
inline void spread_into(std::size_t m, const std::size_t *shape, const double *src,
                        const std::int64_t *const *off, double *out, bool add) noexcept {
    std::size_t outer = 1;
    for (std::size_t d = 0; d + 1 < m; ++d) outer *= shape[d];
    std::size_t idx[kMaxSpreadAxes] = {};
    const std::size_t L = shape[m - 1];
    const std::int64_t *last = off[m - 1];
    for (std::size_t o = 0; o < outer; ++o) {
        std::int64_t base = 0;
        for (std::size_t d = 0; d + 1 < m; ++d) base += off[d][idx[d]];
        const double *sb = src + base;
        double *row = out + o * L;
        if (add)
            for (std::size_t c = 0; c < L; ++c) row[c] += sb[last[c]];
        else
            for (std::size_t c = 0; c < L; ++c) row[c] = sb[last[c]];
        for (std::size_t d = m - 1; d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
}

// One spread sum: the merged shape, its output, and its tables in order,
// each with one offset vector per axis.
struct SpreadSum {
    std::vector<std::size_t> shape;
    double *out = nullptr;
    std::vector<const double *> src;
    std::vector<std::vector<const std::int64_t *>> off;  // off[t][d]
};

// Every sum, shared among threads (each sum by one thread, its tables added
// in their order): the same bits whatever the thread count.
inline void spread_sums(const std::vector<SpreadSum> &sums) {
    long work = 0;
    for (const SpreadSum &s : sums) {
        long cells = 1;
        for (std::size_t v : s.shape) cells *= static_cast<long>(v);
        work += cells * static_cast<long>(s.src.size());
    }
    const int nt = core::threads_for(work, core::kCellsPerThread, static_cast<long>(sums.size()));
    core::parallel_for(nt, static_cast<std::ptrdiff_t>(sums.size()), [&](std::ptrdiff_t i) {
        const SpreadSum &s = sums[static_cast<std::size_t>(i)];
        for (std::size_t t = 0; t < s.src.size(); ++t)
            spread_into(s.shape.size(), s.shape.data(), s.src[t], s.off[t].data(), s.out, t > 0);
    });
}

}  // namespace fold
}  // namespace velmora
