// Test driver of native/core/npsum.hpp: reads a run of doubles and prints
// the sums the header computes, as 16 hex digits each, then the
// floating-point flags the sums raised (numpy's bits, core/fpflags.hpp).
//   npsum_driver FILE single N STRIDE CHUNK       one strided run
//   npsum_driver FILE rows N B CHUNK K            the B columns of N rows summed
//                                                 side by side; K = 2: the
//                                                 rows of x, then those of w,
//                                                 sum(x * w) and sum(w) per
//                                                 column (numerators first)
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

static void rows(std::vector<double> &data, ns::idx n, ns::idx b, ns::idx chunk, int k) {
    std::vector<double> num(static_cast<std::size_t>(b)), den(num.size());
    const ns::Block block{data.data(), data.data() + n * b, b, nullptr, 0, b};
    if (k == 1) {
        ns::Columns<false, false, ns::kSubNone>().sum(block, n, chunk, num.data(), nullptr);
    } else {
        ns::Columns<true, true, ns::kSubNone>().sum(block, n, chunk, num.data(), den.data());
    }
    for (double v : num) put(v);
    if (k == 2)
        for (double v : den) put(v);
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
    rows(data, n, b, chunk, std::atoi(argv[6]) == 1 ? 1 : 2);
    std::printf("%d\n", watch.take());
    return 0;
}
