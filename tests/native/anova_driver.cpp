// Test driver of native/core/anova_solve.hpp: solves one table with the
// solver's 32-bit and 64-bit per-cell records and prints, for each, the
// table's status and every value it wrote (residual, then the marginals) as
// 16 hex digits.
//   anova_driver FILE TOL MAX_SWEEPS N0 N1 ...   FILE: the values, then the
//                                                weights (float64, C order)
#include "core/anova_solve.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vc = velmora::core;

template <class Ix>
static void solve(const std::vector<std::size_t> &shape, const double *values, const double *weights,
                  double tol, long max_sweeps) {
    std::size_t cells = 1;
    for (std::size_t s : shape) cells *= s;
    std::vector<double> residual(cells);
    std::vector<std::vector<double>> marginals(shape.size());
    std::vector<vc::AnovaTable> tables(1);
    vc::AnovaTable &t = tables[0];
    t.shape = shape;
    t.values = values;
    t.weights = weights;
    t.residual = residual.data();
    for (std::size_t k = 0; k < shape.size(); ++k) {
        marginals[k].assign(cells / shape[k], 0.0);
        t.marginals.push_back(marginals[k].data());
    }
    vc::BasicAnovaSolver<Ix> solver(tables, tol, max_sweeps);
    while (!solver.round()) {
    }
    std::printf("%d\n", t.status);
    auto put = [](double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        std::printf("%016" PRIx64 "\n", u);
    };
    for (double v : residual) put(v);
    for (const auto &m : marginals)
        for (double v : m) put(v);
}

int main(int argc, char **argv) {
    if (argc < 5) return 2;
    std::vector<std::size_t> shape;
    std::size_t cells = 1;
    for (int i = 4; i < argc; ++i) {
        shape.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
        cells *= shape.back();
    }
    std::vector<double> data(2 * cells);
    std::FILE *f = std::fopen(argv[1], "rb");
    if (f == nullptr || std::fread(data.data(), sizeof(double), data.size(), f) != data.size()) return 2;
    std::fclose(f);
    const double tol = std::strtod(argv[2], nullptr);
    const long max_sweeps = std::strtol(argv[3], nullptr, 10);
    solve<std::uint32_t>(shape, data.data(), data.data() + cells, tol, max_sweeps);
    std::printf("--\n");
    solve<std::size_t>(shape, data.data(), data.data() + cells, tol, max_sweeps);
    return 0;
}
