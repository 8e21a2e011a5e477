// Effect tables from boxes: every leaf of a tree ensemble adds its value to
// the cells of its box (on each axis of the table, the set of cells its path
// lets through).
//
// Pure C++ over contiguous float64 tables (no Python headers).
//
// Each cell receives the values of the boxes that hold it one after another,
// in the order of the boxes, starting from 0: the table is the same, bit for
// bit, as adding the boxes to it one by one.  The work is shared among
// threads by slabs of a table's first axis, each slab filled by one thread,
// so results do not depend on the thread count.
#pragma once

#include "parallel.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {
namespace core {

struct BoxTable {
    std::vector<std::size_t> shape;   // K >= 1 axes
    std::size_t boxes = 0;
    const std::uint8_t *masks = nullptr;  // boxes x sum(shape): box b lets cell j of axis a
                                          // through when masks[b * S + start[a] + j] != 0
    const double *values = nullptr;       // boxes
    double *out = nullptr;                // the table (C order), written
};

namespace boxes_detail {

constexpr std::size_t kMaxAxes = 32;

// The cells of every box on every axis, as index lists (CSR).
struct BoxIndex {
    std::vector<std::size_t> idx;     // cell indices
    std::vector<std::size_t> begin;   // boxes x K + 1 offsets into idx
};

inline BoxIndex index_boxes(const BoxTable &t) {
    const std::size_t K = t.shape.size();
    std::size_t S = 0;
    for (std::size_t s : t.shape) S += s;
    BoxIndex bi;
    bi.begin.reserve(t.boxes * K + 1);
    bi.begin.push_back(0);
    for (std::size_t b = 0; b < t.boxes; ++b) {
        const std::uint8_t *m = t.masks + b * S;
        for (std::size_t a = 0; a < K; ++a) {
            for (std::size_t j = 0; j < t.shape[a]; ++j)
                if (m[j] != 0) bi.idx.push_back(j);
            m += t.shape[a];
            bi.begin.push_back(bi.idx.size());
        }
    }
    return bi;
}

// Adds the boxes to the cells of `t` whose first index is in [lo, hi).
inline void fill_slab(const BoxTable &t, const BoxIndex &bi, std::size_t lo, std::size_t hi) noexcept {
    const std::size_t K = t.shape.size();
    std::size_t stride[kMaxAxes];
    std::size_t step = 1;
    for (std::size_t a = K; a-- > 0;) {
        stride[a] = step;
        step *= t.shape[a];
    }
    std::size_t pos[kMaxAxes];
    const std::size_t *idx = bi.idx.data();
    for (std::size_t b = 0; b < t.boxes; ++b) {
        const std::size_t *beg = bi.begin.data() + b * K;
        bool empty = false;
        for (std::size_t a = 0; a < K; ++a) empty = empty || beg[a] == beg[a + 1];
        if (empty) continue;
        const double v = t.values[b];
        if (K == 1) {
            for (std::size_t j = beg[0]; j < beg[1]; ++j)
                if (idx[j] >= lo && idx[j] < hi) t.out[idx[j]] += v;
            continue;
        }
        const std::size_t *last = idx + beg[K - 1];
        const std::size_t nlast = beg[K] - beg[K - 1];
        // on the last axis a box is mostly one run of cells (the numerical tests give
        // one): added as a run, the same additions in the same order
        const bool run = last[nlast - 1] - last[0] + 1 == nlast;
        for (std::size_t p0 = beg[0]; p0 < beg[1]; ++p0) {   // indices ascend
            const std::size_t i0 = idx[p0];
            if (i0 < lo) continue;
            if (i0 >= hi) break;
            for (std::size_t a = 1; a + 1 < K; ++a) pos[a] = beg[a];
            while (true) {
                std::size_t base = i0 * stride[0];
                for (std::size_t a = 1; a + 1 < K; ++a) base += idx[pos[a]] * stride[a];
                double *row = t.out + base;
                if (run) {
                    double *cell = row + last[0];
                    for (std::size_t j = 0; j < nlast; ++j) cell[j] += v;
                } else {
                    for (std::size_t j = 0; j < nlast; ++j) row[last[j]] += v;
                }
                std::size_t a = K - 1;      // next position of the middle axes
                while (--a >= 1) {
                    if (++pos[a] < beg[a + 1]) break;
                    pos[a] = beg[a];
                }
                if (a == 0) break;
            }
        }
    }
}

// Cells that the boxes add to (saturating).
inline long box_work(const BoxTable &t, const BoxIndex &bi) noexcept {
    const std::size_t K = t.shape.size();
    long total = 0;
    for (std::size_t b = 0; b < t.boxes; ++b) {
        double v = 1.0;
        for (std::size_t a = 0; a < K; ++a)
            v *= static_cast<double>(bi.begin[b * K + a + 1] - bi.begin[b * K + a]);
        total = v > 1e15 || static_cast<double>(total) + v > 1e15 ? 1000000000000000L
                                                                   : total + static_cast<long>(v);
    }
    return total;
}

}  // namespace boxes_detail

// Fills every table (zeroing it first).  Every table has 1 to kMaxAxes axes.
inline void fill_boxes(std::vector<BoxTable> &tables) {
    using namespace boxes_detail;
    std::vector<BoxIndex> index;
    index.reserve(tables.size());
    struct Slab {
        std::size_t table, lo, hi;
    };
    std::vector<Slab> slabs;
    long work = 0;
    constexpr std::size_t kSlabCells = std::size_t{1} << 16;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const BoxTable &t = tables[i];
        index.push_back(index_boxes(t));
        std::size_t cells = 1;
        for (std::size_t s : t.shape) cells *= s;
        for (std::size_t c = 0; c < cells; ++c) t.out[c] = 0.0;
        work += box_work(t, index.back()) + static_cast<long>(cells);
        const std::size_t n0 = t.shape[0];
        const std::size_t row = cells / n0;
        const std::size_t per = row >= kSlabCells ? 1 : kSlabCells / row;
        if (t.shape.size() == 1) {
            slabs.push_back({i, 0, n0});
            continue;
        }
        for (std::size_t lo = 0; lo < n0; lo += per) slabs.push_back({i, lo, lo + per < n0 ? lo + per : n0});
    }
    const int nt = threads_for(work, kCellsPerThread, static_cast<long>(slabs.size()));
    parallel_for(nt, static_cast<std::ptrdiff_t>(slabs.size()), [&](std::ptrdiff_t s) {
        const Slab &sl = slabs[static_cast<std::size_t>(s)];
        fill_slab(tables[sl.table], index[sl.table], sl.lo, sl.hi);
    });
}

}  // namespace core
}  // namespace velmora
