// Test driver of native/core/npsum.hpp: reads a run of doubles and prints
// the sums the header computes, as 16 hex digits each, then the
// floating-point flags the sums raised (numpy's bits, core/fpflags.hpp).
//   npsum_driver FILE single N STRIDE CHUNK       one strided run
//   npsum_driver FILE rows N B CHUNK K            B runs side by side, row j
//                                                 = K * B doubles at j * K * B
//   npsum_driver FILE weighted N CHUNK            sum(x * w) and sum(w) of one
//                                                 run x, w (N doubles each)
#include "core/fpflags.hpp"
#include "core/npsum.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ns = velmora::npsum;

static void put(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    std::printf("%016" PRIx64 "\n", u);
}

template <int K>
static void rows(const std::vector<double> &data, ns::idx n, ns::idx b, ns::idx chunk) {
    ns::Rows<K> r(b);
    std::vector<double> out(static_cast<std::size_t>(K * b));
    const std::size_t kb = static_cast<std::size_t>(K * b);
    r.sum(n, chunk, [&](ns::idx j, double *d, auto seed) {
        const double *v = data.data() + static_cast<std::size_t>(j) * kb;
        for (std::size_t q = 0; q < kb; ++q) {
            if (decltype(seed)::value) d[q] = v[q];
            else d[q] += v[q];
        }
    }, out.data());
    for (double v : out) put(v);
}

int main(int argc, char **argv) {
    if (argc < 5) return 2;
    std::FILE *f = std::fopen(argv[1], "rb");
    if (!f) return 2;
    std::vector<double> data;
    double v;
    while (std::fread(&v, sizeof v, 1, f) == 1) data.push_back(v);
    std::fclose(f);
    const std::string mode = argv[2];
    velmora::fpflags::Watch watch;
    const ns::idx n = std::atol(argv[3]);
    if (mode == "single") {
        if (argc < 6) return 2;
        const ns::idx stride = std::atol(argv[4]);
        const ns::idx chunk = std::atol(argv[5]);
        const double *base = data.data() + (stride < 0 ? (n - 1) * -stride : 0);
        put(ns::sum_strided(base, n, stride, chunk));
        std::printf("%d\n", watch.take());
        return 0;
    }
    if (mode == "weighted") {  // x then w, n doubles each: sum(x * w), sum(w)
        const ns::idx chunk = std::atol(argv[4]);
        double num, den;
        ns::sum_weighted(data.data(), data.data() + n, n, chunk, num, den);
        put(num);
        put(den);
        std::printf("%d\n", watch.take());
        return 0;
    }
    if (argc < 7) return 2;
    const ns::idx b = std::atol(argv[4]);
    const ns::idx chunk = std::atol(argv[5]);
    if (std::atoi(argv[6]) == 1) rows<1>(data, n, b, chunk);
    else rows<2>(data, n, b, chunk);
    std::printf("%d\n", watch.take());
    return 0;
}
