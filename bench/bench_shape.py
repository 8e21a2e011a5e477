"""Shape functions against the literal numpy expression (tests/reference_shape.py),
side by side in one run.

    python bench/bench_shape.py [--rows 1000000 10000000] [--bins 16 256 4096] [--repeat 5]

For every size: the time of the numpy expression and of the shape function on
one thread (threadpoolctl limits OpenMP to one thread) and on all cores, the
speed-up ratios, and the peak memory each allocates beyond its result
(tracemalloc, which sees numpy's allocations).
"""

import argparse

import numpy as np
from threadpoolctl import threadpool_limits

from common import Table, machine_line, ratio, seconds, traced_peak

import reference_shape as ref  # from tests/, which common puts on the path
from compare import assert_same
from velmora.models.ebm import termview


def extra_memory(fn):
    """Peak bytes allocated during fn() beyond the result it returns."""
    peak, out = traced_peak(fn)
    return peak - out.nbytes


def splits_for(rng, k):
    inner = np.sort(rng.normal(size=k - 1))
    return np.concatenate([[-np.inf], inner, [np.inf]])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[10**6, 10**7])
    ap.add_argument("--bins", type=int, nargs="+", default=[16, 256, 4096])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(machine_line())
    print("times in ms (best of %d); ratio = numpy / shape function; +MiB: traced peak "
          "beyond the result" % args.repeat)
    table = Table(("kind", "%-4s"), ("rows", "%9d"), ("bins", "%9s"), "|",
                  ("numpy 1t", "%9.2f"), ("shape 1t", "%9.2f"), ("ratio", "%6.1fx"), "|",
                  ("shape all", "%9.2f"), ("ratio", "%6.1fx"), "|",
                  ("numpy +MiB", "%12.2f"), ("shape +MiB", "%12.2f"))
    for n in args.rows:
        x = rng.normal(size=(n, 4))  # C order: the read columns are strided
        for k in args.bins:
            cases = []
            s = splits_for(rng, k)
            v = rng.normal(size=k)
            w = termview.predict_1D_func([1], s, v)
            cases.append(("1D", k, lambda: ref.get_1D_function(x, [1], s, v), lambda: w(x)))
            k2 = max(2, int(round(np.sqrt(k))))
            s1, s2 = splits_for(rng, k2), splits_for(rng, k2)
            t = rng.normal(size=(k2, k2))
            w2 = termview.predict_2D_func([1, 3], s1, s2, t)
            cases.append(("2D", "%dx%d" % (k2, k2),
                          lambda: ref.get_2D_function(x, [1, 3], s1, s2, t), lambda: w2(x)))
            for kind, label, ref_fn, fast_fn in cases:
                assert_same(fast_fn(), ref_fn())
                with threadpool_limits(1):
                    t_ref = seconds(ref_fn, args.repeat)
                    t_one = seconds(fast_fn, args.repeat)
                t_all = seconds(fast_fn, args.repeat)
                m_ref = extra_memory(ref_fn) / 2**20
                m_fast = extra_memory(fast_fn) / 2**20
                table.row(kind, n, label, t_ref * 1e3, t_one * 1e3, ratio(t_ref, t_one),
                          t_all * 1e3, ratio(t_ref, t_all), m_ref, m_fast)


if __name__ == "__main__":
    main()
