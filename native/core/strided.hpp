// One strided view of an n-dimensional array (shapes in elements, strides in
// bytes) and the walks over it: C-order visit, gather into a contiguous
// double buffer, scatter back, layout tests.  Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace core {

using idx = std::ptrdiff_t;

inline idx element_count(int ndim, const idx *shape) {
    idx n = 1;
    for (int k = 0; k < ndim; ++k) n *= shape[k];
    return n;
}

inline bool is_c_contiguous(int ndim, const idx *shape, const idx *strides, idx itemsize) {
    idx expect = itemsize;
    for (int k = ndim - 1; k >= 0; --k) {
        if (shape[k] != 1 && strides[k] != expect) return false;
        expect *= shape[k];
    }
    return true;
}

// True when no two distinct elements share memory.  Conservative: some
// exotic layouts without overlap are reported as overlapping.
inline bool has_distinct_elements(int ndim, const idx *shape, const idx *strides, idx itemsize) {
    std::vector<std::pair<idx, idx>> dims;  // (|stride|, extent)
    for (int k = 0; k < ndim; ++k) {
        if (shape[k] == 0) return true;
        if (shape[k] > 1) dims.emplace_back(strides[k] < 0 ? -strides[k] : strides[k], shape[k]);
    }
    std::sort(dims.begin(), dims.end());
    idx span = itemsize;  // bytes covered by the faster-varying axes
    for (const auto &d : dims) {
        if (d.first < span) return false;
        span = d.first * (d.second - 1) + span;
    }
    return true;
}

// Byte range [lo, hi) touched by an array whose first element is at `data`.
struct ByteRange {
    std::uintptr_t lo, hi;
    bool overlaps(const ByteRange &o) const { return lo < o.hi && o.lo < hi; }
};

inline ByteRange byte_range(const void *data, int ndim, const idx *shape, const idx *strides,
                            idx itemsize) {
    idx lo = 0, hi = itemsize;
    for (int k = 0; k < ndim; ++k) {
        if (shape[k] == 0) return {0, 0};
        const idx step = strides[k] * (shape[k] - 1);
        if (step < 0) lo += step;
        else hi += step;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    return {base + static_cast<std::uintptr_t>(lo),
            base + static_cast<std::uintptr_t>(hi)};  // lo <= 0 wraps as intended
}

// Visits every element of a strided array in C order, calling
// f(const char *element, idx flat_position).  A 0-dimensional array has one element.
template <class F>
void for_each_strided(const char *data, int ndim, const idx *shape, const idx *strides, F &&f) {
    if (ndim == 0) {
        f(data, 0);
        return;
    }
    if (element_count(ndim, shape) == 0) return;
    std::vector<idx> counter(static_cast<std::size_t>(ndim), 0);
    const idx last = shape[ndim - 1];
    const idx last_stride = strides[ndim - 1];
    idx flat = 0;
    const char *row = data;
    for (;;) {
        const char *p = row;
        for (idx j = 0; j < last; ++j, p += last_stride) f(p, flat++);
        int k = ndim - 2;
        for (; k >= 0; --k) {
            const auto uk = static_cast<std::size_t>(k);
            row += strides[k];
            if (++counter[uk] < shape[k]) break;
            row -= strides[k] * shape[k];
            counter[uk] = 0;
        }
        if (k < 0) return;
    }
}

// Gathers a strided array of element type T into a contiguous C-order double
// buffer.
template <class T>
void gather(const char *src, int ndim, const idx *shape, const idx *strides, double *dst) {
    for_each_strided(src, ndim, shape, strides, [&](const char *p, idx i) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        dst[i] = static_cast<double>(v);
    });
}

// As gather(), for integer elements; returns false when an element has
// magnitude above `bound` (the buffer content is then unspecified).
template <class T>
bool gather_bounded(const char *src, int ndim, const idx *shape, const idx *strides, double *dst,
                    double bound) {
    bool ok = true;
    for_each_strided(src, ndim, shape, strides, [&](const char *p, idx i) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        const double d = static_cast<double>(v);
        if (!(std::fabs(d) <= bound)) ok = false;
        dst[i] = d;
    });
    return ok;
}

inline void scatter(const double *src, int ndim, const idx *shape, const idx *strides, char *dst) {
    for_each_strided(dst, ndim, shape, strides, [&](const char *p, idx i) {
        std::memcpy(const_cast<char *>(p), &src[i], sizeof(double));
    });
}

}  // namespace core
}  // namespace velmora
