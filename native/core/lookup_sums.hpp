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
//                          order, of table_i[sum_k lut_ik[bin(slot_ik, x[r])]]
//
// starting from +0.0.  Rows are independent and every row's additions happen
// in the same order whatever thread runs it, so the result does not depend on
// the thread count.
#pragma once

#include "binning.hpp"
#include "parallel.hpp"

#include <algorithm>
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
    const std::int64_t *lut = nullptr;  // bins(slot).k + 1 entries, each >= 0
};

struct LookupItem {
    std::size_t axis_begin = 0, axis_end = 0;  // into LookupSums::axes
    const double *table = nullptr;             // long enough for every sum of lut entries
    const std::int64_t *targets = nullptr;     // positions in [0, row_len)
    std::size_t ntargets = 0;
};

struct LookupSums {
    std::size_t rows = 0;
    std::size_t row_len = 0;
    std::vector<LookupSlot> slots;
    std::vector<LookupAxis> axes;
    std::vector<LookupItem> items;
};

// Rows binned and summed together: small enough that a block of output rows
// stays in the first cache levels, at most binning::kBlock.
inline std::size_t lookup_block_rows(std::size_t row_len) {
    std::size_t b = row_len ? static_cast<std::size_t>(16384) / row_len : binning::kBlock;
    b = std::max<std::size_t>(b, 16);
    return std::min<std::size_t>(b, 256);
}

// Scratch one thread needs: bin numbers of every slot for a block, the
// cell offsets and the values of one item.
struct LookupScratch {
    std::vector<std::uint32_t> bins;
    std::vector<std::int64_t> offsets;
    std::vector<double> values;
    void reserve(const LookupSums &plan, std::size_t block) {
        bins.assign(plan.slots.size() * block, 0);
        offsets.assign(block, 0);
        values.assign(block, 0.0);
    }
};

// Rows [begin, end) of the output.  Must not throw (runs in parallel regions).
inline void lookup_sums_rows(const LookupSums &plan, std::size_t begin, std::size_t end,
                             std::size_t block, LookupScratch &s, double *out) noexcept {
    std::size_t pos[binning::kBlock];
    const std::size_t L = plan.row_len;
    for (std::size_t r0 = begin; r0 < end; r0 += block) {
        const std::size_t nb = std::min(block, end - r0);
        double *orow = out + r0 * L;
        std::memset(orow, 0, nb * L * sizeof(double));
        for (std::size_t k = 0; k < plan.slots.size(); ++k) {
            binning::bin_block(plan.slots[k].column, plan.slots[k].bins, r0, nb, pos);
            std::uint32_t *b = s.bins.data() + k * block;
            for (std::size_t j = 0; j < nb; ++j) b[j] = static_cast<std::uint32_t>(pos[j]);
        }
        std::int64_t *off = s.offsets.data();
        double *val = s.values.data();
        for (const LookupItem &it : plan.items) {
            const std::size_t na = it.axis_end - it.axis_begin;
            if (na == 0) {
                for (std::size_t j = 0; j < nb; ++j) val[j] = it.table[0];
            } else {
                const LookupAxis &a0 = plan.axes[it.axis_begin];
                const std::uint32_t *b0 = s.bins.data() + a0.slot * block;
                if (na == 1) {
                    for (std::size_t j = 0; j < nb; ++j) val[j] = it.table[a0.lut[b0[j]]];
                } else {
                    for (std::size_t j = 0; j < nb; ++j) off[j] = a0.lut[b0[j]];
                    for (std::size_t a = it.axis_begin + 1; a < it.axis_end; ++a) {
                        const LookupAxis &ax = plan.axes[a];
                        const std::uint32_t *bk = s.bins.data() + ax.slot * block;
                        for (std::size_t j = 0; j < nb; ++j) off[j] += ax.lut[bk[j]];
                    }
                    for (std::size_t j = 0; j < nb; ++j) val[j] = it.table[off[j]];
                }
            }
            for (std::size_t t = 0; t < it.ntargets; ++t) {
                double *o = orow + it.targets[t];
                for (std::size_t j = 0; j < nb; ++j) o[j * L] += val[j];
            }
        }
    }
}

// The whole output, rows * row_len doubles at `out`, rows shared among
// threads in contiguous ranges.  Scratch is allocated before any parallel
// region (allocation may throw).
inline void lookup_sums(const LookupSums &plan, double *out) {
    const std::size_t n = plan.rows;
    if (n == 0 || plan.row_len == 0) return;
    const std::size_t block = lookup_block_rows(plan.row_len);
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

}  // namespace core
}  // namespace velmora
