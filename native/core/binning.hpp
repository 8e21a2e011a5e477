// Binning and score lookup for step functions over strided columns.
//
// Pure C++ (no Python headers): columns and score tables are described by a
// data pointer, an element type and byte strides.  The rules are those of
// numpy's `digitize(x, bins, right)`:
//
//   bins ascending:   right == false -> #{b : b <= v},  right == true -> #{b : b < v}
//   bins descending:  right == false -> #{b : b >  v},  right == true -> #{b : b >= v}
//   v NaN:            k (the number of bins) for ascending bins, 0 for descending ones
//
// and the comparisons are made in the type numpy would compare in: both
// operands converted to the promoted type of the column and the bins (see
// `common_domain`).  Descending bins are stored reversed (ascending), and a
// bin number is then k minus the count over the reversed bins, which is what
// numpy computes.
//
// Usage:
//   Bins b;  if (!prepare_bins(ptr, stride, k, bins_type, column_type, right, b)) -> not handled
//   bin_rows(column, b, begin, end, out)             bin numbers of rows [begin, end)
//   lookup1_rows / lookup2_rows                      bin + gather scores, row block by block
//   for_row_blocks(n, f)                             f(begin, end) over fixed blocks, in
//                                                    parallel (OpenMP) for large n
// Every kernel is deterministic and element-wise, so results do not depend on
// the number of threads.
#pragma once

#include "elem.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace velmora {
namespace binning {

// Element types of columns and bins (core/elem.hpp).
using core::Elem;

// Type in which column values and bins are compared.
enum class Domain : int { f64, i64, u64 };

inline bool is_float(Elem e) { return e == Elem::f32 || e == Elem::f64; }
inline bool is_signed_int(Elem e) {
    return e == Elem::i8 || e == Elem::i16 || e == Elem::i32 || e == Elem::i64;
}
inline bool is_unsigned(Elem e) {  // bool counts as unsigned here
    return e == Elem::b1 || e == Elem::u8 || e == Elem::u16 || e == Elem::u32 || e == Elem::u64;
}

// numpy's promotion of the two types, reduced to the comparison it implies:
// any float -> double (exact for every value, or the very conversion numpy
// makes for 64-bit integers); uint64 with a signed integer -> double (numpy
// promotes that pair to float64); all unsigned -> uint64; else int64.
inline Domain common_domain(Elem column, Elem bins) {
    if (is_float(column) || is_float(bins)) return Domain::f64;
    if (is_unsigned(column) && is_unsigned(bins)) return Domain::u64;
    if ((column == Elem::u64 && is_signed_int(bins)) || (bins == Elem::u64 && is_signed_int(column)))
        return Domain::f64;
    return Domain::i64;
}

// A strided column: element r is at data + r * stride.
struct Column {
    const char *data = nullptr;
    std::ptrdiff_t stride = 0;
    Elem type = Elem::f64;
};

// Bins prepared for counting, ascending in the comparison domain.
struct Bins {
    Domain domain = Domain::f64;
    std::vector<double> f;
    std::vector<std::int64_t> i;
    std::vector<std::uint64_t> u;
    std::size_t k = 0;
    bool strict = false;      // count b < v (right == true) instead of b <= v
    bool descending = false;  // bin number = k - count
    bool column_may_nan = false;
    // Float bins beyond kLinearMax: a bucket index over the bins' range (see
    // bucket_count_block); span 0 when there is none.
    double lo = 0.0, scale = 0.0, top = 0.0;
    std::vector<std::uint32_t> base;  // base[j] = #{bins whose bucket is below j}
    std::vector<double> padded;       // the bins, then `span` NaNs
    std::size_t span = 0;             // most bins in one bucket
};

template <class T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class C>
inline C load_as(const char *p, Elem e) {
    switch (e) {
        case Elem::b1:
        case Elem::u8: return static_cast<C>(load<std::uint8_t>(p));
        case Elem::i8: return static_cast<C>(load<std::int8_t>(p));
        case Elem::i16: return static_cast<C>(load<std::int16_t>(p));
        case Elem::i32: return static_cast<C>(load<std::int32_t>(p));
        case Elem::i64: return static_cast<C>(load<std::int64_t>(p));
        case Elem::u16: return static_cast<C>(load<std::uint16_t>(p));
        case Elem::u32: return static_cast<C>(load<std::uint32_t>(p));
        case Elem::u64: return static_cast<C>(load<std::uint64_t>(p));
        case Elem::f32: return static_cast<C>(load<float>(p));
        case Elem::f64: return static_cast<C>(load<double>(p));
    }
    return C{};
}

// numpy's monotonicity test of bins (check_array_monotonic, which np.digitize
// runs on the bins converted to double): skip the leading equal values, then
// the first difference fixes the direction and every later pair must keep it.
// 1 non-decreasing (also for no bins or all equal), -1 non-increasing, 0 neither.
// Descending bins are counted as numpy does it: a search in the reversed
// bins, the bin number being k minus the count.
inline int monotonicity(const double *a, std::size_t n) {
    if (n == 0) return 1;
    double last = a[0];
    std::size_t i = 1;
    while (i < n && a[i] == last) ++i;
    if (i == n) return 1;
    double next = a[i];
    if (last < next) {
        for (++i; i < n; ++i) {
            last = next;
            next = a[i];
            if (last > next) return 0;
        }
        return 1;
    }
    for (++i; i < n; ++i) {
        last = next;
        next = a[i];
        if (last < next) return 0;
    }
    return -1;
}

constexpr std::size_t kBlock = 512;          // rows per block (local buffers)
constexpr std::size_t kLinearMax = 12;       // up to this many bins: linear count, unless
constexpr std::size_t kBucketMin = 4;        // from this many on a bucket index serves
constexpr std::size_t kMaxBuckets = std::size_t{1} << 13;
constexpr std::size_t kMaxBucketBins = kMaxBuckets / 2;  // beyond it: no bucket index

// Bucket of a value: floor((v - lo) * scale) clamped to [0, top], NaN to 0.
// Subtraction, multiplication by a positive number, the clamps and the
// truncation are each non-decreasing in v, so v <= w implies
// bucket(v) <= bucket(w) whatever the rounding; that alone makes the
// bucket count below exact.
inline std::size_t bucket_of(double v, double lo, double scale, double top) {
    double t = (v - lo) * scale;
    t = t > 0.0 ? t : 0.0;
    t = t < top ? t : top;
    return static_cast<std::size_t>(t);
}

// For ascending float bins from kBucketMin on (a bucket, a load and one or
// two comparisons cost less than a comparison with every bin): splits the range of the finite
// bins into 2^m buckets (2^m >= 2k, at most 2^13) such that few bins share a
// bucket.  A bin in a lower bucket than v's is below v, one in a higher
// bucket above it, so the count of v is base[bucket(v)] plus the count among
// the `span` bins from there on (bins of later buckets and the NaN padding
// never count).  Leaves span 0 (the binary search) when the bins are too
// unevenly spread or their range is not a finite positive double.
inline void build_buckets(Bins &b) {
    b.span = 0;
    const std::size_t k = b.k;
    if (k < kBucketMin || k > kMaxBucketBins) return;
    std::size_t first = 0, last = k;
    while (first < k && !std::isfinite(b.f[first])) ++first;
    while (last > first && !std::isfinite(b.f[last - 1])) --last;
    if (last - first < 2) return;
    const double range = b.f[last - 1] - b.f[first];
    if (!(range > 0.0) || !std::isfinite(range)) return;
    std::size_t buckets = 1;
    while (buckets < 2 * k) buckets *= 2;
    std::vector<std::uint32_t> base;
    for (; buckets <= kMaxBuckets; buckets *= 2) {
        const double scale = static_cast<double>(buckets) / range;
        if (!std::isfinite(scale) || !(scale > 0.0)) return;
        const double top = static_cast<double>(buckets - 1);
        base.assign(buckets + 1, 0);
        // base[j] = number of bins with bucket < j (the bins' buckets ascend).
        std::size_t i = 0;
        for (std::size_t j = 0; j <= buckets; ++j) {
            while (i < k && bucket_of(b.f[i], b.f[first], scale, top) < j) ++i;
            base[j] = static_cast<std::uint32_t>(i);
        }
        std::size_t span = 0;
        for (std::size_t j = 0; j < buckets; ++j) span = std::max<std::size_t>(span, base[j + 1] - base[j]);
        if (span <= 2 || buckets == kMaxBuckets) {
            if (span > 6) return;
            b.lo = b.f[first];
            b.scale = scale;
            b.top = top;
            b.base = std::move(base);
            b.padded.assign(b.f.begin(), b.f.end());
            b.padded.resize(k + span, std::numeric_limits<double>::quiet_NaN());
            b.span = span;
            return;
        }
    }
}

// Prepares `k` bins (element type `bins_type`, at data + j * stride) for a
// column of type `column_type`.  Returns false when the fast kernels cannot
// reproduce numpy for these bins: NaN among them, non-monotonic bins (numpy
// raises), or 64-bit integer bins beyond 2**53 compared as integers.
inline bool prepare_bins(const char *data, std::ptrdiff_t stride, std::size_t k, Elem bins_type,
                         Elem column_type, bool right, Bins &out) {
    out = Bins{};
    out.domain = common_domain(column_type, bins_type);
    out.k = k;
    out.strict = right;
    out.column_may_nan = is_float(column_type);
    std::vector<double> d(k);
    const double exact = 9007199254740992.0;  // 2**53
    for (std::size_t j = 0; j < k; ++j) {
        const char *p = data + static_cast<std::ptrdiff_t>(j) * stride;
        d[j] = load_as<double>(p, bins_type);
        if (std::isnan(d[j])) return false;
        if (out.domain != Domain::f64 && std::fabs(d[j]) > exact) return false;
    }
    const int mono = monotonicity(d.data(), k);
    if (mono == 0) return false;
    out.descending = mono < 0;
    auto fill = [&](auto &vec) {
        using C = typename std::decay_t<decltype(vec)>::value_type;
        vec.resize(k);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t src = out.descending ? k - 1 - j : j;
            vec[j] = load_as<C>(data + static_cast<std::ptrdiff_t>(src) * stride, bins_type);
        }
    };
    switch (out.domain) {
        case Domain::f64:
            if (out.descending) std::reverse(d.begin(), d.end());
            out.f = std::move(d);
            build_buckets(out);
            break;
        case Domain::i64: fill(out.i); break;
        case Domain::u64: fill(out.u); break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Counting kernels over a block of values already converted to the domain.
// ---------------------------------------------------------------------------

constexpr std::size_t kParallelMin = static_cast<std::size_t>(core::kParallelRows);

template <class C, bool Strict>
inline bool counts(C b, C v) {
    return Strict ? (b < v) : (b <= v);
}

// pos[j] = #{b in bins : counts(b, v[j])}, bins ascending, k >= 0.
template <class C, bool Strict>
inline void count_block(const C *bins, std::size_t k, const C *v, std::size_t n, std::size_t *pos) {
    for (std::size_t j = 0; j < n; ++j) pos[j] = 0;
    if (k == 0) return;
    if (k <= kLinearMax) {
        for (std::size_t i = 0; i < k; ++i) {
            const C b = bins[i];
            for (std::size_t j = 0; j < n; ++j) pos[j] += counts<C, Strict>(b, v[j]) ? 1u : 0u;
        }
        return;
    }
    // Branch-free binary search, all values of the block in lock step (the
    // sequence of interval lengths depends on k only): the answer for v[j]
    // stays within [pos[j], pos[j] + len].
    std::size_t len = k;
    while (len > 1) {
        const std::size_t half = len / 2;
        for (std::size_t j = 0; j < n; ++j)
            pos[j] += counts<C, Strict>(bins[pos[j] + half], v[j]) ? half : 0u;
        len -= half;
    }
    for (std::size_t j = 0; j < n; ++j) pos[j] += counts<C, Strict>(bins[pos[j]], v[j]) ? 1u : 0u;
}

// pos[j] = #{b in bins : counts(b, v[j])} through the bucket index, with
// `Span` comparisons per value (0: b.span of them).
template <bool Strict, std::size_t Span>
inline void bucket_count_span(const Bins &b, const double *v, std::size_t n, std::size_t *pos) {
    const double lo = b.lo, scale = b.scale, top = b.top;
    const std::uint32_t *base = b.base.data();
    const double *bins = b.padded.data();
    const std::size_t span = Span > 0 ? Span : b.span;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t at = base[bucket_of(v[j], lo, scale, top)];
        std::size_t c = at;
        for (std::size_t t = 0; t < span; ++t) c += counts<double, Strict>(bins[at + t], v[j]) ? 1u : 0u;
        pos[j] = c;
    }
}

template <bool Strict>
inline void bucket_count_block(const Bins &b, const double *v, std::size_t n, std::size_t *pos) {
    switch (b.span) {
        case 1: bucket_count_span<Strict, 1>(b, v, n, pos); break;
        case 2: bucket_count_span<Strict, 2>(b, v, n, pos); break;
        case 3: bucket_count_span<Strict, 3>(b, v, n, pos); break;
        default: bucket_count_span<Strict, 0>(b, v, n, pos); break;
    }
}

template <class C>
inline void bin_block_in(const Column &col, const C *bins, const Bins &b, std::size_t begin,
                         std::size_t n, std::size_t *pos) {
    C v[kBlock];
    const char *p = col.data + static_cast<std::ptrdiff_t>(begin) * col.stride;
    switch (col.type) {
#define VELMORA_LOAD_CASE(E, T)                                                           \
    case Elem::E:                                                                         \
        for (std::size_t j = 0; j < n; ++j)                                               \
            v[j] = static_cast<C>(load<T>(p + static_cast<std::ptrdiff_t>(j) * col.stride)); \
        break;
        VELMORA_LOAD_CASE(b1, std::uint8_t)
        VELMORA_LOAD_CASE(u8, std::uint8_t)
        VELMORA_LOAD_CASE(i8, std::int8_t)
        VELMORA_LOAD_CASE(i16, std::int16_t)
        VELMORA_LOAD_CASE(i32, std::int32_t)
        VELMORA_LOAD_CASE(i64, std::int64_t)
        VELMORA_LOAD_CASE(u16, std::uint16_t)
        VELMORA_LOAD_CASE(u32, std::uint32_t)
        VELMORA_LOAD_CASE(u64, std::uint64_t)
        VELMORA_LOAD_CASE(f32, float)
        VELMORA_LOAD_CASE(f64, double)
#undef VELMORA_LOAD_CASE
    }
    bool counted = false;
    if constexpr (std::is_same<C, double>::value) {
        if (b.span > 0) {
            if (b.strict)
                bucket_count_block<true>(b, v, n, pos);
            else
                bucket_count_block<false>(b, v, n, pos);
            counted = true;
        }
    }
    if (!counted) {
        if (b.strict)
            count_block<C, true>(bins, b.k, v, n, pos);
        else
            count_block<C, false>(bins, b.k, v, n, pos);
    }
    if constexpr (std::is_floating_point<C>::value) {
        if (b.column_may_nan)
            for (std::size_t j = 0; j < n; ++j)
                if (v[j] != v[j]) pos[j] = b.k;  // NaN sorts after every bin
    }
    if (b.descending)
        for (std::size_t j = 0; j < n; ++j) pos[j] = b.k - pos[j];
}

// Bin numbers of rows [begin, begin + n), n <= kBlock.
inline void bin_block(const Column &col, const Bins &b, std::size_t begin, std::size_t n,
                      std::size_t *pos) {
    switch (b.domain) {
        case Domain::f64: bin_block_in<double>(col, b.f.data(), b, begin, n, pos); break;
        case Domain::i64: bin_block_in<std::int64_t>(col, b.i.data(), b, begin, n, pos); break;
        case Domain::u64: bin_block_in<std::uint64_t>(col, b.u.data(), b, begin, n, pos); break;
    }
}

// Bin numbers of rows [begin, begin + n), n <= kBlock, of a float64 column
// whose bins are in the f64 domain, as bin_block gives them but NaN given
// the number `nan_bin`: the column is read once.
inline void bin_block_f64(const Column &col, const Bins &b, std::size_t begin, std::size_t n,
                          std::uint32_t nan_bin, std::uint32_t *out) noexcept {
    double v[kBlock];
    std::size_t pos[kBlock];
    const char *p = col.data + static_cast<std::ptrdiff_t>(begin) * col.stride;
    for (std::size_t j = 0; j < n; ++j) v[j] = load<double>(p + static_cast<std::ptrdiff_t>(j) * col.stride);
    if (b.span > 0) {
        if (b.strict)
            bucket_count_block<true>(b, v, n, pos);
        else
            bucket_count_block<false>(b, v, n, pos);
    } else if (b.strict) {
        count_block<double, true>(b.f.data(), b.k, v, n, pos);
    } else {
        count_block<double, false>(b.f.data(), b.k, v, n, pos);
    }
    const std::size_t k = b.k;
    if (b.descending)
        for (std::size_t j = 0; j < n; ++j) pos[j] = k - pos[j];
    for (std::size_t j = 0; j < n; ++j)
        out[j] = v[j] != v[j] ? nan_bin : static_cast<std::uint32_t>(pos[j]);
}

// Bin numbers of rows [begin, end) written to out[0 .. end - begin).
inline void bin_rows(const Column &col, const Bins &b, std::size_t begin, std::size_t end,
                     std::intptr_t *out) {
    std::size_t pos[kBlock];
    for (std::size_t r = begin; r < end; r += kBlock) {
        const std::size_t n = std::min(kBlock, end - r);
        bin_block(col, b, r, n, pos);
        for (std::size_t j = 0; j < n; ++j) out[r - begin + j] = static_cast<std::intptr_t>(pos[j]);
    }
}

// ---------------------------------------------------------------------------
// Score lookup.
// ---------------------------------------------------------------------------

// A score table of 1 or 2 dimensions: entry (i, j) at data + i*stride0 + j*stride1.
// The bins' counts must lie within its shape (checked by the caller).
struct Table {
    const char *data = nullptr;
    std::size_t itemsize = 8;  // 1, 2, 4, 8 or 16 bytes, copied as they are
    std::ptrdiff_t stride0 = 0, stride1 = 0;
};

inline bool table_itemsize_ok(std::size_t itemsize) {
    return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8 || itemsize == 16;
}

template <std::size_t S>
inline void copy_items(const Table &t, const std::size_t *p1, const std::size_t *p2, std::size_t n,
                       char *out, std::ptrdiff_t out_stride) {
    for (std::size_t j = 0; j < n; ++j) {
        std::ptrdiff_t off = static_cast<std::ptrdiff_t>(p1[j]) * t.stride0;
        if (p2 != nullptr) off += static_cast<std::ptrdiff_t>(p2[j]) * t.stride1;
        std::memcpy(out + static_cast<std::ptrdiff_t>(j) * out_stride, t.data + off, S);
    }
}

inline void gather(const Table &t, const std::size_t *p1, const std::size_t *p2, std::size_t n,
                   char *out, std::ptrdiff_t out_stride) {
    switch (t.itemsize) {
        case 1: copy_items<1>(t, p1, p2, n, out, out_stride); break;
        case 2: copy_items<2>(t, p1, p2, n, out, out_stride); break;
        case 4: copy_items<4>(t, p1, p2, n, out, out_stride); break;
        case 8: copy_items<8>(t, p1, p2, n, out, out_stride); break;
        default: copy_items<16>(t, p1, p2, n, out, out_stride); break;
    }
}

// Scores of rows [begin, end) of a one-feature step function:
// out[(r - begin) * out_stride] = table[bin(col[r])].
inline void lookup1_rows(const Column &col, const Bins &b, const Table &t, std::size_t begin,
                         std::size_t end, char *out, std::ptrdiff_t out_stride) {
    std::size_t pos[kBlock];
    for (std::size_t r = begin; r < end; r += kBlock) {
        const std::size_t n = std::min(kBlock, end - r);
        bin_block(col, b, r, n, pos);
        gather(t, pos, nullptr, n, out + static_cast<std::ptrdiff_t>(r - begin) * out_stride,
               out_stride);
    }
}

// Scores of rows [begin, end) of a two-feature step function:
// out[(r - begin) * out_stride] = table[bin1(col1[r]), bin2(col2[r])].
inline void lookup2_rows(const Column &c1, const Bins &b1, const Column &c2, const Bins &b2,
                         const Table &t, std::size_t begin, std::size_t end, char *out,
                         std::ptrdiff_t out_stride) {
    std::size_t p1[kBlock], p2[kBlock];
    for (std::size_t r = begin; r < end; r += kBlock) {
        const std::size_t n = std::min(kBlock, end - r);
        bin_block(c1, b1, r, n, p1);
        bin_block(c2, b2, r, n, p2);
        gather(t, p1, p2, n, out + static_cast<std::ptrdiff_t>(r - begin) * out_stride, out_stride);
    }
}


// ---------------------------------------------------------------------------
// Step functions sharing their binnings.
// ---------------------------------------------------------------------------

inline bool same_column(const Column &a, const Column &b) {
    return a.data == b.data && a.stride == b.stride && a.type == b.type;
}

inline bool same_bins(const Bins &a, const Bins &b) {
    return a.domain == b.domain && a.k == b.k && a.strict == b.strict && a.descending == b.descending &&
           a.column_may_nan == b.column_may_nan && a.f == b.f && a.i == b.i && a.u == b.u;
}

inline bool same_table(const Table &a, const Table &b) {
    return a.data == b.data && a.itemsize == b.itemsize && a.stride0 == b.stride0 && a.stride1 == b.stride1;
}

// A set of one- and two-feature step functions over the same rows, each
// distinct (column, bins) pair binned once per block of rows for all the
// step functions that read it: an effect model's main effects and pairs
// bin each column once per distinct set of edges.  The scores are those of
// lookup1_rows / lookup2_rows, bit for bit.
//
//   SharedSteps s;  s.add1(col, bins, table);  s.add2(c1, b1, c2, b2, table);
//   std::vector<std::size_t> idx(s.index_scratch());        per thread
//   s.rows(begin, end, out, col_stride, idx.data());        step j's score of row r
//                                                           at out[j * col_stride + r - begin]
// The set refers to the columns, bins and tables given to it (they must
// outlive it).
class SharedSteps {
public:
    void add1(const Column &c, const Bins &b, const Table &t) { steps_.push_back({1, binning(c, b), 0, t}); }
    void add2(const Column &c1, const Bins &b1, const Column &c2, const Bins &b2, const Table &t) {
        const std::size_t a = binning(c1, b1);
        steps_.push_back({2, a, binning(c2, b2), t});
    }
    std::size_t size() const { return steps_.size(); }
    std::size_t binnings() const { return cols_.size(); }
    // size_t entries of scratch that rows() needs: one block of bin numbers
    // per kept binning (the first kMaxShared; any further one is binned for
    // each step that reads it, so the scratch stays small).
    std::size_t index_scratch() const { return kept() * kBlock; }

    void rows(std::size_t begin, std::size_t end, double *out, std::ptrdiff_t col_stride,
              std::size_t *idx) const {
        std::size_t own1[kBlock], own2[kBlock];
        const std::size_t kept_binnings = kept();
        for (std::size_t r = begin; r < end; r += kBlock) {
            const std::size_t n = std::min(kBlock, end - r);
            for (std::size_t j = 0; j < kept_binnings; ++j) bin_block(*cols_[j], *bins_[j], r, n, idx + j * kBlock);
            auto bins_of = [&](std::size_t j, std::size_t *own) -> const std::size_t * {
                if (j < kept_binnings) return idx + j * kBlock;
                bin_block(*cols_[j], *bins_[j], r, n, own);
                return own;
            };
            for (std::size_t s = 0; s < steps_.size(); ++s) {
                const Step &st = steps_[s];
                char *o = reinterpret_cast<char *>(out + static_cast<std::ptrdiff_t>(s) * col_stride +
                                                   static_cast<std::ptrdiff_t>(r - begin));
                const std::size_t *p1 = bins_of(st.a, own1);
                const std::size_t *p2 = st.dims == 2 ? bins_of(st.b, own2) : nullptr;
                gather(st.table, p1, p2, n, o, static_cast<std::ptrdiff_t>(sizeof(double)));
            }
        }
    }

private:
    static constexpr std::size_t kMaxShared = 256;
    std::size_t kept() const { return std::min(cols_.size(), kMaxShared); }

    struct Step {
        int dims;
        std::size_t a, b;  // binnings of the first and the second feature
        Table table;
    };

    std::size_t binning(const Column &c, const Bins &b) {
        for (std::size_t j = 0; j < cols_.size(); ++j)
            if (same_column(*cols_[j], c) && same_bins(*bins_[j], b)) return j;
        cols_.push_back(&c);
        bins_.push_back(&b);
        return cols_.size() - 1;
    }

    std::vector<const Column *> cols_;
    std::vector<const Bins *> bins_;
    std::vector<Step> steps_;
};


// Calls f(begin, end) for consecutive blocks covering [0, n).  From
// kParallelMin rows on the blocks are shared out statically among up to one
// OpenMP thread per core::kRowsPerThread rows; the blocks themselves do not
// depend on the thread count.  f must not throw.
template <class F>
inline void for_row_blocks(std::size_t n, F &&f) {
    constexpr std::size_t chunk = 8 * kBlock;
    const std::size_t nchunks = (n + chunk - 1) / chunk;
    const int nt = n >= kParallelMin ? core::threads_for(static_cast<long>(n), core::kRowsPerThread,
                                                         static_cast<long>(nchunks))
                                     : 1;
    core::parallel_for(nt, static_cast<std::ptrdiff_t>(nchunks), [&](std::ptrdiff_t c) {
        const std::size_t b = static_cast<std::size_t>(c) * chunk;
        f(b, std::min(n, b + chunk));
    });
}

}  // namespace binning
}  // namespace velmora
