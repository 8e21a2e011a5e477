// Sums of table lookups over binned columns: the per-row attributions of a
// set of effect tables (the items of a purified tree ensemble).
//
// Pure C++ over pointers, lengths and byte strides (no Python headers).
//
// A slot is one column of the data matrix with one ascending set of bin edges
// (the union of the edges of every item axis that bins this column the same
// way).  Every row is binned once per slot.  An item axis reads its slot's bin
// number through a lookup table `lut` (slot bin -> the item's own bin, already
// multiplied by the item table's element stride), so the cell of an item is
// the sum of its axes' lut entries, and its value is one load.  Each item
// then adds its value to a few positions (`targets`) of the output row.
//
//   out[r * row_len + t] = sum over items i with t in targets(i), in item
//                          order, of table_i[sum_k lut_ik[bin(slot_ik, x[r])]] / divisor_i
//
// starting from +0.0.  Rows are independent and every row's additions happen
// in the same order whatever thread runs it, so the result does not depend on
// the thread count.
#pragma once

#include "binning.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {
namespace core {

struct LookupSlot {
    binning::Column column;
    binning::Bins bins;  // prepared by binning::prepare_bins
};

struct LookupAxis {
    std::size_t slot = 0;
    const std::int64_t *lut = nullptr;  // bins(slot).k + 2 entries, each >= 0
};

// Bin numbers of a slot for rows [r0, r0 + nb): the number of the slot's
// edges at or below the value (or below it, for the other side), and k + 1
// for NaN (past every number, k the slot's number of edges).
inline void slot_bins(const LookupSlot &s, std::size_t r0, std::size_t nb, std::uint32_t *out) noexcept {
    binning::bin_block_f64(s.column, s.bins, r0, nb, static_cast<std::uint32_t>(s.bins.k + 1), out);
}

struct LookupItem {
    std::size_t axis_begin = 0, axis_end = 0;  // into LookupSums::axes
    const double *table = nullptr;             // long enough for every sum of lut entries
    double divisor = 1.0;                      // the value added is table[cell] / divisor
    const std::int64_t *targets = nullptr;     // positions in [0, row_len)
    std::size_t ntargets = 0;
};

struct LookupSums {
    std::size_t rows = 0;
    std::size_t row_len = 0;
    std::vector<LookupSlot> slots;
    std::vector<LookupAxis> axes;
    std::vector<LookupItem> items;
    std::vector<std::int64_t> luts;  // storage of the axes' lookup tables
};

// One axis of an item as its prediction function bins it: a column of the
// data matrix, the item's k inner edges (ascending), the side of the edges,
// and the element stride of the item's table along this axis.  A number v
// falls into cell #{edges <= v} (#{edges < v} for the other side), at most
// k - 1 when `clip` is set (an axis whose last cell is kept for missing
// values); NaN falls into cell k.
struct AxisSpec {
    std::size_t column = 0;
    const double *inner = nullptr;
    std::size_t k = 0;
    bool right = false;
    bool clip = false;
    std::int64_t stride = 0;
};

struct ItemSpec {
    std::vector<AxisSpec> axes;
    const double *table = nullptr;
    double divisor = 1.0;
    const std::int64_t *targets = nullptr;
    std::size_t ntargets = 0;
};

// The slots and lookup tables of a set of items over a float64 matrix
// (element (r, c) at x + r * rs + c * cs bytes).  One slot per column and
// side: the sorted union of the edges of its axes.  Because an axis's edges
// are among its slot's, the axis's bin of a value v is the number of its
// edges at or below the largest slot edge that the slot's bin of v counts
// (for either side of the edges); NaN has a bin of its own.  Returns false, building nothing usable, when an axis's edges hold
// NaN or descend somewhere (numpy then decides what happens).
inline bool build_lookup_sums(const char *x, std::size_t rows, std::ptrdiff_t rs,
                              std::ptrdiff_t cs, const std::vector<ItemSpec> &items,
                              std::size_t row_len, LookupSums &out) {
    out = LookupSums{};
    out.rows = rows;
    out.row_len = row_len;
    struct Key {
        std::size_t column;
        bool right;
    };
    std::vector<Key> keys;
    std::vector<std::vector<double>> edges;
    std::vector<std::vector<std::size_t>> axis_slot(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (const AxisSpec &a : items[i].axes) {
            for (std::size_t j = 0; j < a.k; ++j) {
                if (std::isnan(a.inner[j])) return false;
                if (j > 0 && a.inner[j] < a.inner[j - 1]) return false;
            }
            std::size_t slot = keys.size();
            for (std::size_t s = 0; s < keys.size(); ++s)
                if (keys[s].column == a.column && keys[s].right == a.right) slot = s;
            if (slot == keys.size()) {
                keys.push_back({a.column, a.right});
                edges.emplace_back();
            }
            edges[slot].insert(edges[slot].end(), a.inner, a.inner + a.k);
            axis_slot[i].push_back(slot);
        }
    }
    std::size_t lut_total = 0;
    for (std::size_t s = 0; s < keys.size(); ++s) {
        std::vector<double> &e = edges[s];
        std::sort(e.begin(), e.end());
        e.erase(std::unique(e.begin(), e.end()), e.end());  // -0.0 == 0.0: one edge
        LookupSlot slot;
        slot.column.data = x + static_cast<std::ptrdiff_t>(keys[s].column) * cs;
        slot.column.stride = rs;
        slot.column.type = Elem::f64;
        if (!binning::prepare_bins(reinterpret_cast<const char *>(e.data()), sizeof(double),
                                   e.size(), Elem::f64, Elem::f64, keys[s].right, slot.bins))
            return false;
        out.slots.push_back(std::move(slot));
    }
    for (std::size_t i = 0; i < items.size(); ++i)
        for (std::size_t a = 0; a < items[i].axes.size(); ++a)
            lut_total += edges[axis_slot[i][a]].size() + 2;
    out.luts.resize(lut_total);
    std::size_t at = 0;
    std::vector<std::size_t> lut_at;
    for (std::size_t i = 0; i < items.size(); ++i) {
        LookupItem item;
        item.axis_begin = out.axes.size();
        for (std::size_t a = 0; a < items[i].axes.size(); ++a) {
            const AxisSpec &ax = items[i].axes[a];
            const std::vector<double> &e = edges[axis_slot[i][a]];
            std::int64_t *lut = out.luts.data() + at;
            const std::size_t top = ax.clip && ax.k > 0 ? ax.k - 1 : ax.k;
            lut[0] = 0;
            for (std::size_t u = 1; u <= e.size(); ++u) {
                const double *up = std::upper_bound(ax.inner, ax.inner + ax.k, e[u - 1]);
                const std::size_t cell = std::min(static_cast<std::size_t>(up - ax.inner), top);
                lut[u] = static_cast<std::int64_t>(cell) * ax.stride;
            }
            lut[e.size() + 1] = static_cast<std::int64_t>(ax.k) * ax.stride;  // NaN
            out.axes.push_back({axis_slot[i][a], lut});
            at += e.size() + 2;
        }
        item.axis_end = out.axes.size();
        item.table = items[i].table;
        item.divisor = items[i].divisor;
        item.targets = items[i].targets;
        item.ntargets = items[i].ntargets;
        out.items.push_back(item);
    }
    return true;
}

// Rows binned and summed together: small enough that the block's bin numbers
// and its accumulators (one contiguous run of rows per output position) stay
// in the first cache levels, at most binning::kBlock.
inline std::size_t lookup_block_rows(std::size_t row_len, std::size_t nslots) {
    const std::size_t per_row = row_len + nslots / 2 + 1;
    std::size_t b = static_cast<std::size_t>(16384) / per_row;
    b = std::max<std::size_t>(b, 16);
    b = std::min<std::size_t>(b, 256);
    return b - b % 8;
}

// Scratch one thread needs: bin numbers of every slot for a block, the
// cell offsets and values of one item, and the block's accumulators.
struct LookupScratch {
    std::vector<std::uint32_t> bins;
    std::vector<std::int64_t> offsets;
    std::vector<double> values;
    std::vector<double> acc;
    void reserve(const LookupSums &plan, std::size_t block) {
        bins.assign(plan.slots.size() * block, 0);
        offsets.assign(block, 0);
        values.assign(block, 0.0);
        acc.assign(plan.row_len * block, 0.0);
    }
};

// Rows [begin, end) of the output.  Must not throw (runs in parallel regions).
inline void lookup_sums_rows(const LookupSums &plan, std::size_t begin, std::size_t end,
                             std::size_t block, LookupScratch &s, double *out) noexcept {
    const std::size_t L = plan.row_len;
    for (std::size_t r0 = begin; r0 < end; r0 += block) {
        const std::size_t nb = std::min(block, end - r0);
        for (std::size_t k = 0; k < plan.slots.size(); ++k)
            slot_bins(plan.slots[k], r0, nb, s.bins.data() + k * block);
        // acc[t * block + j]: output position t of row r0 + j.
        double *acc = s.acc.data();
        std::memset(acc, 0, L * block * sizeof(double));
        std::int64_t *off = s.offsets.data();
        double *val = s.values.data();
        for (const LookupItem &it : plan.items) {
            const std::size_t na = it.axis_end - it.axis_begin;
            const double *table = it.table;
            if (na == 0) {
                for (std::size_t j = 0; j < nb; ++j) val[j] = table[0];
            } else {
                const LookupAxis &a0 = plan.axes[it.axis_begin];
                const std::int64_t *l0 = a0.lut;
                const std::uint32_t *b0 = s.bins.data() + a0.slot * block;
                if (na == 1) {
                    for (std::size_t j = 0; j < nb; ++j) val[j] = table[l0[b0[j]]];
                } else if (na == 2) {
                    const LookupAxis &a1 = plan.axes[it.axis_begin + 1];
                    const std::int64_t *l1 = a1.lut;
                    const std::uint32_t *b1 = s.bins.data() + a1.slot * block;
                    for (std::size_t j = 0; j < nb; ++j) val[j] = table[l0[b0[j]] + l1[b1[j]]];
                } else {
                    for (std::size_t j = 0; j < nb; ++j) off[j] = l0[b0[j]];
                    for (std::size_t a = it.axis_begin + 1; a < it.axis_end; ++a) {
                        const LookupAxis &ax = plan.axes[a];
                        const std::int64_t *lk = ax.lut;
                        const std::uint32_t *bk = s.bins.data() + ax.slot * block;
                        for (std::size_t j = 0; j < nb; ++j) off[j] += lk[bk[j]];
                    }
                    for (std::size_t j = 0; j < nb; ++j) val[j] = table[off[j]];
                }
            }
            if (it.divisor != 1.0)
                for (std::size_t j = 0; j < nb; ++j) val[j] = val[j] / it.divisor;
            for (std::size_t t = 0; t < it.ntargets; ++t) {
                double *a = acc + static_cast<std::size_t>(it.targets[t]) * block;
                for (std::size_t j = 0; j < nb; ++j) a[j] += val[j];
            }
        }
        // Each output row written once.
        double *orow = out + r0 * L;
        for (std::size_t j = 0; j < nb; ++j)
            for (std::size_t t = 0; t < L; ++t) orow[j * L + t] = acc[t * block + j];
    }
}

// The whole output, rows * row_len doubles at `out`, rows shared among
// threads in contiguous ranges.  Scratch is allocated before any parallel
// region (allocation may throw).
inline void lookup_sums(const LookupSums &plan, double *out) {
    const std::size_t n = plan.rows;
    if (n == 0 || plan.row_len == 0) return;
    const std::size_t block = lookup_block_rows(plan.row_len, plan.slots.size());
    const std::size_t nblocks = (n + block - 1) / block;
    const long work = static_cast<long>(n) * static_cast<long>(plan.items.size() + plan.slots.size());
    const int nt = threads_for(work, kParallelElements, static_cast<long>(nblocks));
    std::vector<LookupScratch> scratch(static_cast<std::size_t>(nt));
    for (auto &s : scratch) s.reserve(plan, block);
    // Thread t takes whole blocks [t * nblocks / nt, (t + 1) * nblocks / nt).
    parallel_for(nt, static_cast<std::ptrdiff_t>(nt), [&](std::ptrdiff_t t) {
        const std::size_t ut = static_cast<std::size_t>(t), unt = static_cast<std::size_t>(nt);
        const std::size_t b0 = ut * nblocks / unt, b1 = (ut + 1) * nblocks / unt;
        lookup_sums_rows(plan, b0 * block, std::min(n, b1 * block), block, scratch[ut], out);
    });
}

// Counts rows [c0, c0 + n) of every item; `bins` holds n * slots entries.
inline void count_chunk(const LookupSums &plan, const std::vector<double *> &counts, std::size_t c0,
                        std::size_t n, std::vector<std::uint32_t> &bins) {
    const std::size_t ns = plan.slots.size();
    const std::size_t nblocks = (n + binning::kBlock - 1) / binning::kBlock;
    const int nt_bin = threads_for(static_cast<long>(n * ns), kParallelElements,
                                   static_cast<long>(nblocks));
    parallel_for(nt_bin, static_cast<std::ptrdiff_t>(nblocks), [&](std::ptrdiff_t b) {
        const std::size_t r0 = static_cast<std::size_t>(b) * binning::kBlock;
        const std::size_t nb = std::min(binning::kBlock, n - r0);
        for (std::size_t k = 0; k < ns; ++k)
            slot_bins(plan.slots[k], c0 + r0, nb, bins.data() + k * n + r0);
    });
    // Thread t counts items [t * ni / nt, (t + 1) * ni / nt).  An item of
    // few cells and at most three axes is counted over all the chunk's rows
    // at once into kCopies copies of its table, row r into copy r % kCopies
    // (consecutive rows often fall into the same cell: one table would make
    // every addition wait for the one before), the copies then added up.  The
    // other items go block of rows by block of rows, so that the bin numbers
    // of a block stay in cache while every item of the range reads them.
    const std::size_t ni = plan.items.size();
    const int nt = threads_for(static_cast<long>(n * ni), kParallelElements, static_cast<long>(ni));
    const std::size_t unt = static_cast<std::size_t>(nt);
    constexpr std::size_t kSmallCells = 2048, kCopies = 4;
    std::vector<std::size_t> ncells(ni, 1);
    for (std::size_t i = 0; i < ni; ++i) {
        const LookupItem &it = plan.items[i];
        for (std::size_t a = it.axis_begin; a < it.axis_end; ++a) {
            const LookupAxis &ax = plan.axes[a];
            const std::int64_t *lut = ax.lut;
            std::int64_t top = 0;
            for (std::size_t j = 0; j < plan.slots[ax.slot].bins.k + 2; ++j) top = std::max(top, lut[j]);
            ncells[i] += static_cast<std::size_t>(top);
        }
    }
    std::vector<double> copies(unt * kCopies * kSmallCells);
    parallel_for(nt, static_cast<std::ptrdiff_t>(nt), [&](std::ptrdiff_t t) {
        const std::size_t i0 = static_cast<std::size_t>(t) * ni / unt;
        const std::size_t i1 = (static_cast<std::size_t>(t) + 1) * ni / unt;
        auto small = [&](std::size_t i) {
            const std::size_t na = plan.items[i].axis_end - plan.items[i].axis_begin;
            // (the copies are cleared and added up once per chunk: worth it
            // for tables of far fewer cells than the chunk has rows)
            return ncells[i] <= std::min(kSmallCells, n / (4 * kCopies)) && na >= 1 && na <= 3;
        };
        double *cp = copies.data() + static_cast<std::size_t>(t) * kCopies * kSmallCells;
        for (std::size_t i = i0; i < i1; ++i) {
            if (!small(i)) continue;
            const LookupItem &it = plan.items[i];
            const LookupAxis *ax = plan.axes.data() + it.axis_begin;
            const std::size_t na = it.axis_end - it.axis_begin, nc = ncells[i];
            const std::int64_t *l0 = ax[0].lut, *l1 = na > 1 ? ax[1].lut : nullptr,
                               *l2 = na > 2 ? ax[2].lut : nullptr;
            const std::uint32_t *b0 = bins.data() + ax[0].slot * n,
                                *b1 = na > 1 ? bins.data() + ax[1].slot * n : nullptr,
                                *b2 = na > 2 ? bins.data() + ax[2].slot * n : nullptr;
            for (std::size_t c = 0; c < kCopies * nc; ++c) cp[c] = 0.0;
            auto count = [&](auto cell) {
                std::size_t r = 0;
                for (; r + kCopies <= n; r += kCopies)
                    for (std::size_t u = 0; u < kCopies; ++u)
                        cp[u * nc + static_cast<std::size_t>(cell(r + u))] += 1.0;
                for (; r < n; ++r) cp[static_cast<std::size_t>(cell(r))] += 1.0;
            };
            if (na == 1)
                count([&](std::size_t r) { return l0[b0[r]]; });
            else if (na == 2)
                count([&](std::size_t r) { return l0[b0[r]] + l1[b1[r]]; });
            else
                count([&](std::size_t r) { return l0[b0[r]] + l1[b1[r]] + l2[b2[r]]; });
            double *out = counts[i];
            for (std::size_t c = 0; c < nc; ++c) {
                double v = out[c];
                for (std::size_t u = 0; u < kCopies; ++u) v += cp[u * nc + c];
                out[c] = v;
            }
        }
        for (std::size_t r0 = 0; r0 < n; r0 += binning::kBlock) {
            const std::size_t r1 = std::min(n, r0 + binning::kBlock);
            for (std::size_t i = i0; i < i1; ++i) {
                if (small(i)) continue;
                const LookupItem &it = plan.items[i];
                double *out = counts[i];
                const LookupAxis *ax = plan.axes.data() + it.axis_begin;
                const std::size_t na = it.axis_end - it.axis_begin;
                if (na >= 1 && na <= 3) {   // the common shapes, each axis's pointers held
                    const std::int64_t *l0 = ax[0].lut, *l1 = na > 1 ? ax[1].lut : nullptr,
                                       *l2 = na > 2 ? ax[2].lut : nullptr;
                    const std::uint32_t *b0 = bins.data() + ax[0].slot * n,
                                        *b1 = na > 1 ? bins.data() + ax[1].slot * n : nullptr,
                                        *b2 = na > 2 ? bins.data() + ax[2].slot * n : nullptr;
                    if (na == 1)
                        for (std::size_t r = r0; r < r1; ++r) out[l0[b0[r]]] += 1.0;
                    else if (na == 2)
                        for (std::size_t r = r0; r < r1; ++r) out[l0[b0[r]] + l1[b1[r]]] += 1.0;
                    else
                        for (std::size_t r = r0; r < r1; ++r)
                            out[l0[b0[r]] + l1[b1[r]] + l2[b2[r]]] += 1.0;
                    continue;
                }
                for (std::size_t r = r0; r < r1; ++r) {
                    std::int64_t off = 0;
                    for (std::size_t a = 0; a < na; ++a) off += ax[a].lut[bins[ax[a].slot * n + r]];
                    out[off] += 1.0;
                }
            }
        }
    });
}

// Cell counts: for every item, the number of rows in each of its cells
// (items' `table` pointers unused; `counts[i]` has as many cells as the sums
// of item i's lut entries can reach).  Chunk by chunk of rows, every column
// is binned once per slot (rows shared among threads), then the items are
// shared among threads, each item counted by one thread over the chunk's
// rows: integer counts in doubles, exact and independent of the thread count.
inline void cell_counts(const LookupSums &plan, const std::vector<double *> &counts) {
    const std::size_t n_all = plan.rows, ns = plan.slots.size();
    // The rows go chunk by chunk, so that the bin numbers held at once stay
    // bounded: about 1 MB on one thread (they stay in cache while every item
    // reads them), 8 MB on several (fewer regions); at least one block of rows.
    const std::size_t ni = plan.items.size();
    const bool one = threads_for(static_cast<long>(n_all * ni), kParallelElements,
                                 static_cast<long>(ni)) <= 1;
    std::size_t chunk = ns == 0 ? n_all : (std::size_t{1} << (one ? 18 : 21)) / ns;
    chunk = std::max(binning::kBlock, chunk / binning::kBlock * binning::kBlock);
    std::vector<std::uint32_t> bins(std::min(n_all, chunk) * ns);
    for (std::size_t c0 = 0; c0 < n_all; c0 += chunk) {
        const std::size_t n = std::min(chunk, n_all - c0);
        count_chunk(plan, counts, c0, n, bins);
    }
}

}  // namespace core
}  // namespace velmora
