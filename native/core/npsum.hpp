// Sums of one-dimensional runs in numpy's own order.
//
// Pure C++ (no Python headers).  numpy adds up a float64 run (arr.sum(),
// np.sum, np.mean, np.average) with its pairwise summation (pairwise_sum in
// numpy's loop utilities, called by the add loop in reduce mode):
//
//   * the reduction starts from the identity +0.0 and adds the pairwise sum
//     of the run to it, so a result is never -0.0;
//   * pairwise(a[0..n)):  n < 8: sequential from zero;  8 <= n <= 128: eight
//     running sums seeded with a0..a7, element 8k + j added to sum j for every
//     full group of eight, combined as ((r0 + r1) + (r2 + r3)) +
//     ((r4 + r5) + (r6 + r7)), then the last n % 8 elements one by one;
//     n > 128: split at n2 = n / 2 rounded down to a multiple of 8,
//     pairwise(a[0..n2)) + pairwise(a[n2..n));
//   * the run is taken in view order, whatever the sign of its stride;
//   * numpy 1.x hands its inner loop at most np.getbufsize() elements at a
//     time, so a longer run is ((0 + pairwise(c0)) + pairwise(c1)) + ... over
//     chunks of that size; numpy 2.3 and later pass the run in one piece
//     (`chunk` = 0 below).
//
// Every addition below is one numpy performs, on the same operands and in
// the same order, so results are bit for bit numpy's and raise the same
// floating-point exception flags (built with -ffp-contract=off: no fused
// multiply-adds).  tests/numpy_order.py is the same model in Python, proved
// against numpy; tests/test_npsum.py holds these kernels to it.
//
// Two shapes of work:
//   * sum(n, chunk, f): one run, element i given by f(i) (a strided load, a
//     product x * w, a difference x - s: whatever the literal computes first);
//   * Columns: the runs are the columns of a block of rows (the fibres of a
//     non-last axis of a C-ordered table), summed side by side while the
//     rows are streamed in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__clang__)
#define VELMORA_NPSUM_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define VELMORA_NPSUM_IVDEP _Pragma("GCC ivdep")
#else
#define VELMORA_NPSUM_IVDEP
#endif

namespace velmora {
namespace npsum {

using idx = std::ptrdiff_t;

constexpr idx kUnroll = 8;
constexpr idx kBlock = 128;

// numpy's split point of a run of n > kBlock elements.
inline idx split_point(idx n) {
    idx n2 = n / 2;
    return n2 - n2 % kUnroll;
}

// pairwise(f(lo) .. f(lo + n - 1)) with numpy's blocking.
template <class F>
double pairwise(idx lo, idx n, F &&f) {
    if (n < kUnroll) {
        double res = -0.0;
        for (idx i = 0; i < n; ++i) res += f(lo + i);
        return res;
    }
    if (n <= kBlock) {
        double r[kUnroll];
        for (idx j = 0; j < kUnroll; ++j) r[j] = f(lo + j);
        idx i = kUnroll;
        const idx full = n - n % kUnroll;
        for (; i < full; i += kUnroll)
            for (idx j = 0; j < kUnroll; ++j) r[j] += f(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f(lo + i);
        return res;
    }
    const idx n2 = split_point(n);
    const double left = pairwise(lo, n2, f);
    return left + pairwise(lo + n2, n - n2, f);
}

// np.add.reduce of the run f(0) .. f(n - 1): +0.0 plus the pairwise sum of
// each chunk of `chunk` elements (0: the whole run in one piece).
template <class F>
double sum(idx n, idx chunk, F &&f) {
    double res = 0.0;
    if (chunk <= 0 || chunk >= n) return res + pairwise(0, n, f);
    for (idx s = 0; s < n; s += chunk) res += pairwise(s, std::min(chunk, n - s), f);
    return res;
}

// A strided run of doubles (stride in elements, any sign).
inline double sum_strided(const double *p, idx n, idx stride, idx chunk) {
    return sum(n, chunk, [p, stride](idx i) { return p[i * stride]; });
}

// Column sums of a block of rows: n rows of `len` cells, row j of the values
// at x + j * xs and of the weights at w + j * xs (same layout).  Column i is
// one run, summed as sum() sums a run; the columns are summed side by side.
// Element j of column i is x * w (kWeighted) or x.  With kDen the weights'
// own column sums are formed in the same pass.  With kSub every cell is
// first replaced by x - s and the new value stored, s at sub + j * ss + i
// (kSub == kSubCell; ss = 0: one row of values for every row) or at
// sub + j * ss (kSub == kSubRow: one value per row); each cell is read and
// written once.  A row hook, when given, is called as hook(j, row of x, row
// of w) once per row right after the row's cells were summed (and updated),
// while the row is still in cache.  (A hook with `before` also gets each
// row just before its cells are read.)
//
// Memory: each row is streamed in order.  The eight running sums of each
// column live in a small buffer (8 * len doubles per sum); a lane is visited
// once for every two groups of eight rows (rows 8k + j and 8k + 8 + j go
// into lane j one after the other, as numpy adds them), so each visit of the
// buffer serves two rows.  Scratch is kept in the object and reused.
constexpr int kSubNone = 0, kSubRow = 1, kSubCell = 2;

// No row hook.
struct NoHook {
    void operator()(idx, const double *, const double *) const {}
};

// A row hook may also act on a row before it is read: hook.before(j, row of
// x, row of w) when the hook has that member (and kBefore).
template <class Hook, class = void>
struct HasBefore : std::false_type {};
template <class Hook>
struct HasBefore<Hook, std::enable_if_t<Hook::kBefore>> : std::true_type {};

struct Block {
    double *x;
    const double *w;
    idx xs;
    const double *sub;
    idx ss;
    idx len;
};

template <bool kWeighted, bool kDen, int kSub>
class Columns {
    static_assert(kWeighted || !kDen, "weight sums need weights");

public:
    // Column sums of rows [0, n) into num[len] (and den[len] with kDen).
    template <class Hook = NoHook>
    void sum(const Block &b, idx n, idx chunk, double *num, double *den, const Hook &hook = {}) {
        b_ = b;
        const std::size_t len = static_cast<std::size_t>(b.len);
        std::fill(num, num + len, 0.0);
        if (kDen) std::fill(den, den + len, 0.0);
        if (chunk <= 0 || chunk >= n) chunk = n;
        std::size_t need = kSums * kUnroll * len;
        if (lanes_.size() < need) lanes_.resize(need);
        double *part = level(0);
        for (idx s = 0; s < n; s += chunk) {
            pairwise(s, std::min(chunk, n - s), 1, part, part + len, hook);
            add(num, part);
            if (kDen) add(den, part + len);
        }
    }

    // The pairwise sums of rows [r0, r0 + n) alone, a piece of a SumTree:
    // num[len] (and den[len]), to be combined by the tree.  With lanes
    // [j0, j1) other than all eight, the rows form one block of a multiple
    // of kUnroll rows (n <= kBlock) and only the running sums j0 .. j1 - 1
    // are formed (rows r0 + j + 8k), added up as the block adds them (2, 4
    // or 8 lanes: the pairs, quadruples or all of its final sum).
    template <class Hook = NoHook>
    void piece(const Block &b, idx r0, idx n, double *num, double *den, const Hook &hook = {},
               idx j0 = 0, idx j1 = kUnroll) {
        b_ = b;
        const std::size_t need = kSums * kUnroll * static_cast<std::size_t>(b.len);
        if (lanes_.size() < need) lanes_.resize(need);
        if (j0 == 0 && j1 == kUnroll) {
            pairwise(r0, n, 1, num, den, hook);
            return;
        }
        double *lane = lanes_.data();
        double *dlane = lane + kUnroll * static_cast<std::size_t>(b.len);
        run_lanes(r0, n, j0, j1, lane, dlane, hook);
        combine_lanes(lane, j0, j1, num);
        if (kDen) combine_lanes(dlane, j0, j1, den);
    }

private:
    static constexpr std::size_t kSums = kDen ? 2 : 1;
    Block b_{};
    std::vector<double> lanes_;                // kUnroll running sums per column and sum
    std::vector<std::vector<double>> levels_;  // partial sums per depth of the recursion

    double *level(std::size_t d) {
        while (levels_.size() <= d) levels_.emplace_back(kSums * static_cast<std::size_t>(b_.len));
        if (levels_[d].size() < kSums * static_cast<std::size_t>(b_.len))
            levels_[d].resize(kSums * static_cast<std::size_t>(b_.len));
        return levels_[d].data();
    }

    void add(double *acc, const double *v) const {
        VELMORA_NPSUM_IVDEP
        for (idx i = 0; i < b_.len; ++i) acc[i] += v[i];
    }

    // Element of row r, column i (the cell updated first with kSub).
    inline double cell(idx r, idx i, double &weight) const {
        double *xr = b_.x + r * b_.xs;
        double c = xr[i];
        if (kSub == kSubCell) xr[i] = c = c - b_.sub[r * b_.ss + i];
        if (kSub == kSubRow) xr[i] = c = c - b_.sub[r * b_.ss];
        if (kWeighted) {
            weight = b_.w[r * b_.xs + i];
            return c * weight;
        }
        return c;
    }

    template <class Hook>
    void prepared(idx r, const Hook &hook) const {
        if constexpr (HasBefore<Hook>::value)
            hook.before(r, b_.x + r * b_.xs, kWeighted ? b_.w + r * b_.xs : nullptr);
    }

    template <class Hook>
    void hooked(idx r, const Hook &hook) const {
        if (!std::is_same<Hook, NoHook>::value)
            hook(r, b_.x + r * b_.xs, kWeighted ? b_.w + r * b_.xs : nullptr);
    }

    // Sets (kSeed) or adds row r into s / d.
    template <bool kSeed, class Hook>
    void row(idx r, double *s, double *d, const Hook &hook) const {
        prepared(r, hook);
        const idx len = b_.len;
        VELMORA_NPSUM_IVDEP
        for (idx i = 0; i < len; ++i) {
            double wt = 0.0;
            const double v = cell(r, i, wt);
            if (kSeed) {
                s[i] = v;
                if (kDen) d[i] = wt;
            } else {
                s[i] += v;
                if (kDen) d[i] += wt;
            }
        }
        hooked(r, hook);
    }

    // Adds rows r and r + 8, in that order.
    template <class Hook>
    void row_pair(idx r, double *s, double *d, const Hook &hook) const {
        prepared(r, hook);
        prepared(r + kUnroll, hook);
        const idx len = b_.len;
        VELMORA_NPSUM_IVDEP
        for (idx i = 0; i < len; ++i) {
            double wa = 0.0, wb = 0.0;
            const double va = cell(r, i, wa);
            const double vb = cell(r + kUnroll, i, wb);
            s[i] = (s[i] + va) + vb;
            if (kDen) d[i] = (d[i] + wa) + wb;
        }
        hooked(r, hook);
        hooked(r + kUnroll, hook);
    }

    // pairwise over rows [r0, r0 + n) into res[len] (and dres[len]).
    template <class Hook>
    void pairwise(idx r0, idx n, std::size_t depth, double *res, double *dres, const Hook &hook) {
        const idx len = b_.len;
        const std::size_t ul = static_cast<std::size_t>(len);
        if (n < kUnroll) {
            std::fill(res, res + ul, -0.0);
            if (kDen) std::fill(dres, dres + ul, -0.0);
            for (idx r = r0; r < r0 + n; ++r) row<false>(r, res, dres, hook);
            return;
        }
        if (n <= kBlock) {
            double *lane = lanes_.data();
            double *dlane = lane + kUnroll * ul;
            const idx full = n - n % kUnroll;
            run_lanes(r0, full, 0, kUnroll, lane, dlane, hook);
            combine(lane, res);
            if (kDen) combine(dlane, dres);
            for (idx r = full; r < n; ++r) row<false>(r0 + r, res, dres, hook);
            return;
        }
        const idx n2 = split_point(n);
        pairwise(r0, n2, depth + 1, res, dres, hook);
        double *right = level(depth);
        pairwise(r0 + n2, n - n2, depth + 1, right, right + ul, hook);
        add(res, right);
        if (kDen) add(dres, right + ul);
    }

    // The running sums j0 .. j1 - 1 of the `full` rows from r0 (a multiple
    // of kUnroll): lane j seeded with row r0 + j, then rows r0 + j + 8k
    // added in order.
    template <class Hook>
    void run_lanes(idx r0, idx full, idx j0, idx j1, double *lane, double *dlane,
                   const Hook &hook) const {
        const idx len = b_.len;
        for (idx j = j0; j < j1; ++j) row<true>(r0 + j, lane + j * len, dlane + j * len, hook);
        idx r = kUnroll;
        for (; r + 2 * kUnroll <= full; r += 2 * kUnroll)
            for (idx j = j0; j < j1; ++j)
                row_pair(r0 + r + j, lane + j * len, dlane + j * len, hook);
        for (; r < full; r += kUnroll)
            for (idx j = j0; j < j1; ++j)
                row<false>(r0 + r + j, lane + j * len, dlane + j * len, hook);
    }

    // The running sums j0 .. j1 - 1 (1, 2, 4 or 8 of them) added up as
    // combine() adds them.
    void combine_lanes(const double *lane, idx j0, idx j1, double *out) const {
        const idx len = b_.len;
        const double *c = lane + j0 * len;
        if (j1 - j0 == kUnroll) {
            combine(lane, out);
        } else if (j1 - j0 == 4) {
            VELMORA_NPSUM_IVDEP
            for (idx i = 0; i < len; ++i)
                out[i] = (c[i] + c[len + i]) + (c[2 * len + i] + c[3 * len + i]);
        } else if (j1 - j0 == 2) {
            VELMORA_NPSUM_IVDEP
            for (idx i = 0; i < len; ++i) out[i] = c[i] + c[len + i];
        } else {
            std::copy(c, c + len, out);
        }
    }

    // ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)) per column.
    void combine(const double *lane, double *out) const {
        const idx len = b_.len;
        const double *c0 = lane, *c1 = c0 + len, *c2 = c1 + len, *c3 = c2 + len;
        const double *c4 = c3 + len, *c5 = c4 + len, *c6 = c5 + len, *c7 = c6 + len;
        VELMORA_NPSUM_IVDEP
        for (idx i = 0; i < len; ++i)
            out[i] = ((c0[i] + c1[i]) + (c2[i] + c3[i])) + ((c4[i] + c5[i]) + (c6[i] + c7[i]));
    }
};

// numpy's summation tree of a run of n elements (sum(): chunks, each split
// in halves as pairwise() splits it) cut into pieces that can be summed
// apart, at least `want` of them where the tree allows.  A block of up to
// kBlock elements is one piece, or, when it holds a multiple of kUnroll
// elements, 2, 4 or 8 pieces of its running sums (lanes [j0, j1): elements
// j0 .. j1 - 1 of every group of eight).  combine() adds the pieces' sums up
// along the tree, each addition the one numpy makes, so the result does not
// depend on how the pieces were shared out.  This lets several threads sum
// the rows of one block, each streaming whole rows.
class SumTree {
public:
    SumTree(idx n, idx chunk, idx want) {
        if (chunk <= 0 || chunk >= n) chunk = n;
        const idx chunks = n > 0 ? (n + chunk - 1) / chunk : 0;
        const idx per = chunks > 0 ? (want + chunks - 1) / chunks : 1;
        for (idx s = 0; s < n; s += chunk) roots_.push_back(build(s, std::min(chunk, n - s), per));
    }

    idx pieces() const { return static_cast<idx>(pieces_.size()); }
    idx first(idx p) const { return node_of(p).lo; }
    idx count(idx p) const { return node_of(p).n; }
    // The lanes [lane0(p), lane1(p)) of piece p: all eight unless its block
    // is cut by lanes.
    idx lane0(idx p) const { return lanes(p) * (p - node_of(p).piece); }
    idx lane1(idx p) const { return lane0(p) + lanes(p); }

    // The blocks (leaves of the tree) and which one piece p belongs to, and
    // how many pieces its block was cut into.
    idx leaves() const { return leaves_; }
    idx leaf(idx p) const { return node_of(p).leaf; }
    idx cuts(idx p) const { return node_of(p).cuts; }

    // The sum of the block of piece p from its cuts' sums (part as for
    // combine), written over the sums of its first piece; combine() with
    // `cuts_added` then takes it from there.  Blocks can be added up so on
    // different threads as their pieces are done.
    void combine_cuts(idx p, double *part, idx stride, idx width) const {
        const Node &nd = node_of(p);
        double *first = part + nd.piece * stride;
        add_cuts(nd, first, stride, width, first);
    }

    // out[width] = sum() of the run, from the pieces' sums: piece p's
    // `width` sums at part + p * stride (with `cuts_added`, each block's sum
    // at its first piece: combine_cuts).
    void combine(const double *part, idx stride, idx width, double *out,
                 bool cuts_added = false) const {
        const std::size_t w = static_cast<std::size_t>(width);
        std::vector<double> tmp(w * (depth_ + 1));
        std::fill(out, out + w, 0.0);
        for (int r : roots_) {
            eval(r, part, stride, width, tmp.data(), tmp.data() + w, cuts_added);
            for (std::size_t i = 0; i < w; ++i) out[i] += tmp[i];
        }
    }

private:
    struct Node {
        idx lo, n;
        int left, right, piece;
        int cuts;  // pieces of a leaf: 1, or 2, 4 or 8 cut by lanes
        idx leaf;  // the leaf's number
    };
    std::vector<Node> nodes_;
    std::vector<int> roots_, pieces_;
    std::size_t depth_ = 0;
    idx leaves_ = 0;

    const Node &node_of(idx p) const {
        return nodes_[static_cast<std::size_t>(pieces_[static_cast<std::size_t>(p)])];
    }
    idx lanes(idx p) const { return kUnroll / node_of(p).cuts; }

    int build(idx lo, idx n, idx want, std::size_t depth = 1) {
        depth_ = std::max(depth_, depth);
        const int id = static_cast<int>(nodes_.size());
        nodes_.push_back({lo, n, -1, -1, -1, 1, -1});
        if (want <= 1 || n <= kBlock) {
            int cuts = 1;
            if (n % kUnroll == 0)
                while (cuts < want && cuts < kUnroll) cuts *= 2;
            nodes_[static_cast<std::size_t>(id)].piece = static_cast<int>(pieces_.size());
            nodes_[static_cast<std::size_t>(id)].cuts = cuts;
            nodes_[static_cast<std::size_t>(id)].leaf = leaves_++;
            for (int c = 0; c < cuts; ++c) pieces_.push_back(id);
            return id;
        }
        const idx n2 = split_point(n);
        const int l = build(lo, n2, (want + 1) / 2, depth + 1);
        const int r = build(lo + n2, n - n2, want / 2, depth + 1);
        nodes_[static_cast<std::size_t>(id)].left = l;
        nodes_[static_cast<std::size_t>(id)].right = r;
        return id;
    }

    // The sum of a leaf's cuts (their sums from `first` on) into out[width]
    // (which may be `first`).
    static void add_cuts(const Node &nd, const double *first, idx stride, idx width, double *out) {
        const std::size_t w = static_cast<std::size_t>(width);
        auto at = [first, stride](int c) { return first + c * stride; };
        if (nd.cuts == 1) {
            if (out != first) std::copy(first, first + w, out);
        } else if (nd.cuts == 2) {
            const double *a = at(0), *b = at(1);
            for (std::size_t i = 0; i < w; ++i) out[i] = a[i] + b[i];
        } else if (nd.cuts == 4) {
            const double *a = at(0), *b = at(1), *c = at(2), *d = at(3);
            for (std::size_t i = 0; i < w; ++i) out[i] = (a[i] + b[i]) + (c[i] + d[i]);
        } else {
            const double *a = at(0), *b = at(1), *c = at(2), *d = at(3);
            const double *e = at(4), *f = at(5), *g = at(6), *h = at(7);
            for (std::size_t i = 0; i < w; ++i)
                out[i] = ((a[i] + b[i]) + (c[i] + d[i])) + ((e[i] + f[i]) + (g[i] + h[i]));
        }
    }

    // The sum of node `id` into out[width]; `tmp` holds one buffer per
    // level below.
    void eval(int id, const double *part, idx stride, idx width, double *out, double *tmp,
              bool cuts_added) const {
        const Node &nd = nodes_[static_cast<std::size_t>(id)];
        const std::size_t w = static_cast<std::size_t>(width);
        if (nd.piece >= 0) {
            const double *first = part + nd.piece * stride;
            if (cuts_added) std::copy(first, first + w, out);
            else add_cuts(nd, first, stride, width, out);
            return;
        }
        eval(nd.left, part, stride, width, out, tmp + w, cuts_added);
        eval(nd.right, part, stride, width, tmp, tmp + w, cuts_added);
        for (std::size_t i = 0; i < w; ++i) out[i] += tmp[i];
    }
};

namespace detail {

// pairwise of x[i] * w[i] and (kDen) of w[i] over [lo, lo + n), side by
// side.  With kSub (kSubRow: the one value sub[0]; kSubCell: sub[i]) every
// x[i] is first replaced by x[i] - s and the new value stored.
template <bool kDen, int kSub>
inline void pairwise2(double *x, const double *w, const double *sub, idx lo, idx n, double &num,
                      double &den) {
    auto at = [x, sub](idx i) {
        double c = x[i];
        if (kSub == kSubRow) x[i] = c = c - sub[0];
        if (kSub == kSubCell) x[i] = c = c - sub[i];
        return c;
    };
    if (n < kUnroll) {
        double a = -0.0, b = -0.0;
        for (idx i = lo; i < lo + n; ++i) {
            a += at(i) * w[i];
            if (kDen) b += w[i];
        }
        num = a;
        if (kDen) den = b;
        return;
    }
    if (n <= kBlock) {
        double r[kUnroll], d[kUnroll];
        idx i = kUnroll;
        const idx full = n - n % kUnroll;
#if defined(__GNUC__)
        // The eight running sums as pairs in vectors (the compiler does not
        // find this layout itself); the same additions, lane for lane.
        typedef double v2d __attribute__((vector_size(16)));
        auto load = [](const double *p) {
            v2d v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        const v2d s1 = kSub == kSubRow ? v2d{sub[0], sub[0]} : v2d{0.0, 0.0};
        auto cells = [&](idx at2) {
            v2d v = load(x + at2);
            if (kSub == kSubRow) v -= s1;
            if (kSub == kSubCell) v -= load(sub + at2);
            if (kSub != kSubNone) std::memcpy(x + at2, &v, sizeof v);
            return v;
        };
        v2d rv[kUnroll / 2], dv[kUnroll / 2];
        for (idx l = 0; l < kUnroll / 2; ++l) {
            dv[l] = load(w + lo + 2 * l);
            rv[l] = cells(lo + 2 * l) * dv[l];
        }
        for (; i < full; i += kUnroll)
            for (idx l = 0; l < kUnroll / 2; ++l) {
                const v2d wv = load(w + lo + i + 2 * l);
                rv[l] += cells(lo + i + 2 * l) * wv;
                if (kDen) dv[l] += wv;
            }
        std::memcpy(r, rv, sizeof r);
        std::memcpy(d, dv, sizeof d);
#else
        for (idx j = 0; j < kUnroll; ++j) {
            r[j] = at(lo + j) * w[lo + j];
            d[j] = w[lo + j];
        }
        for (; i < full; i += kUnroll)
            for (idx j = 0; j < kUnroll; ++j) {
                r[j] += at(lo + i + j) * w[lo + i + j];
                if (kDen) d[j] += w[lo + i + j];
            }
#endif
        double a = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        double b = !kDen ? 0.0 : ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
        for (; i < n; ++i) {
            a += at(lo + i) * w[lo + i];
            if (kDen) b += w[lo + i];
        }
        num = a;
        if (kDen) den = b;
        return;
    }
    const idx n2 = split_point(n);
    double a1, b1 = 0.0, a2, b2 = 0.0;
    pairwise2<kDen, kSub>(x, w, sub, lo, n2, a1, b1);
    pairwise2<kDen, kSub>(x, w, sub, lo + n2, n - n2, a2, b2);
    num = a1 + a2;
    if (kDen) den = b1 + b2;
}

}  // namespace detail

// Weighted sums of one contiguous run, as numpy forms them for
// np.average(x, weights=w): den = np.sum(w) and num = np.sum(x * w), both in
// one pass (num is computed whatever den turns out to be).  With kSub the
// run is first updated as pairwise2 describes, in the same pass.
template <int kSub = kSubNone>
inline void sum_weighted(double *x, const double *w, const double *sub, idx n, idx chunk,
                         double &num, double &den) {
    num = 0.0;
    den = 0.0;
    if (chunk <= 0 || chunk >= n) chunk = n;
    for (idx s = 0; s < n; s += chunk) {
        double a, b;
        detail::pairwise2<true, kSub>(x, w, sub, s, std::min(chunk, n - s), a, b);
        num += a;
        den += b;
    }
}

inline void sum_weighted(const double *x, const double *w, idx n, idx chunk, double &num,
                         double &den) {
    sum_weighted<kSubNone>(const_cast<double *>(x), w, nullptr, n, chunk, num, den);
}

// np.sum(x * w) of one contiguous run (the weights' sum known already),
// with the update of kSub as above.
template <int kSub = kSubNone>
inline double sum_products(double *x, const double *w, const double *sub, idx n, idx chunk) {
    double num = 0.0;
    if (chunk <= 0 || chunk >= n) chunk = n;
    for (idx s = 0; s < n; s += chunk) {
        double a, b = 0.0;
        detail::pairwise2<false, kSub>(x, w, sub, s, std::min(chunk, n - s), a, b);
        num += a;
    }
    return num;
}

inline double sum_products(const double *x, const double *w, idx n, idx chunk) {
    return sum_products<kSubNone>(const_cast<double *>(x), w, nullptr, n, chunk);
}

}  // namespace npsum
}  // namespace velmora
