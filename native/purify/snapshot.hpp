// The caller's table as the purification's kernels need it: a contiguous
// buffer (the array itself, or a gathered copy written back at the end), and
// the snapshot that lets numpy's loop take over from the table as it was.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "core/pages.hpp"
#include "core/strided.hpp"
#include "py/probe.hpp"

namespace velmora {
namespace purify {
namespace snapshot_detail {

namespace pk = velmora::core;
using probe::ArrayRef;

// A float64 array as a contiguous buffer: its own memory when C-contiguous,
// else a copy in `buf` (written back by `release_buffer`).
inline double *table_buffer(const ArrayRef &a, pk::Pages &buf) {
    if (a.c_contiguous()) return reinterpret_cast<double *>(a.data);
    double *d = buf.reserve(static_cast<std::size_t>(a.size()));
    pk::gather<double>(a.data, a.ndim, a.shape.data(), a.strides.data(), d);
    return d;
}

inline void release_buffer(const ArrayRef &a, const pk::Pages &buf) {
    if (!a.c_contiguous())
        pk::scatter(buf.data(), a.ndim, a.shape.data(), a.strides.data(), a.data);
}

// What a kernel working on table_buffer needs to leave the array as it was:
// a copy of a C-contiguous array (worked on in place); nothing for another
// (worked on in a gathered copy, written back only by release_buffer).
//
// The copy's storage is kept by the thread between calls (up to kKeptCells
// cells), so that a run of calls does not map fresh pages every time; a
// call made while the thread's storage is in use (from Python code that a
// purification calls back, say) gets storage of its own.
class Snapshot {
public:
    Snapshot() = default;
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    Snapshot(Snapshot &&other) noexcept { *this = std::move(other); }
    Snapshot &operator=(Snapshot &&other) noexcept {
        std::swap(own_, other.own_);
        std::swap(kept_, other.kept_);
        std::swap(data_, other.data_);
        std::swap(n_, other.n_);
        std::swap(filled_, other.filled_);
        return *this;
    }
    ~Snapshot() {
        if (kept_) {
            kept().busy = false;
            if (kept().cells.capacity() > kKeptCells) kept().cells.release();
        }
    }

    void take(const ArrayRef &a) {
        double *d = room(a);
        if (d == nullptr) return;
        std::memcpy(d, a.data, n_ * sizeof(double));
        filled_ = true;
    }
    // Room for the copy, for a kernel to fill as it reads the array (then
    // filled()); nullptr when no copy is needed.
    double *room(const ArrayRef &a) {
        if (!a.c_contiguous()) return nullptr;
        n_ = static_cast<std::size_t>(a.size());
        if (data_ == nullptr) {
            Kept &k = kept();
            if (!k.busy) {
                k.busy = kept_ = true;
                data_ = k.cells.reserve(n_);
            } else {
                data_ = own_.reserve(n_);
            }
        }
        return data_;
    }
    void filled() { filled_ = true; }
    // Puts the copy back (nothing when none was made: the array was not
    // changed, or is worked on in a gathered copy).
    void restore(const ArrayRef &a) const {
        if (filled_ && a.c_contiguous()) std::memcpy(a.data, data_, n_ * sizeof(double));
    }

private:
    static constexpr std::size_t kKeptCells = std::size_t{1} << 20;  // 8 MB
    struct Kept {
        pk::Pages cells;  // mapped pages when large: unmapped as the thread ends
        bool busy = false;
    };
    static Kept &kept() {
        thread_local Kept k;
        return k;
    }

    pk::Pages own_;
    bool kept_ = false;
    double *data_ = nullptr;
    std::size_t n_ = 0;
    bool filled_ = false;
};

}  // namespace snapshot_detail

using snapshot_detail::release_buffer;
using snapshot_detail::Snapshot;
using snapshot_detail::table_buffer;

}  // namespace purify
}  // namespace velmora
