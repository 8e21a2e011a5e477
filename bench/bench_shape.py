"""Shape functions against the literal numpy expression, side by side in one run.

    python bench/bench_shape.py [--rows 1000000 10000000] [--bins 16 256 4096] [--repeat 5]

For every size: the time of the numpy expression and of the shape function on
one thread (threadpoolctl limits OpenMP to one thread) and on all cores, the
speed-up ratios, and the peak memory each allocates beyond its result
(tracemalloc, which sees numpy's allocations).
"""

import argparse
import os
import time
import tracemalloc

import numpy as np
from threadpoolctl import threadpool_limits

from velmora.models.ebm import termview


def numpy_1d(inputs, fidx, splits, values, right_inclusive=False):
    return values[np.digitize(inputs[:, fidx[0]], splits[1:-1], right=right_inclusive)]


def numpy_2d(inputs, fidx, splits_v1, splits_v2, values, right_inclusive=False):
    idx1 = np.digitize(inputs[:, fidx[0]], splits_v1[1:-1], right=right_inclusive)
    idx2 = np.digitize(inputs[:, fidx[1]], splits_v2[1:-1], right=right_inclusive)
    return values[idx1, idx2]


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def extra_memory(fn):
    """Peak bytes allocated during fn() beyond the result it returns."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    out = fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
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
    ncores = os.cpu_count()
    print("cores: %d   times in ms (best of %d); ratio = numpy / shape function" % (ncores, args.repeat))
    head = "%-4s %9s %9s | %9s %9s %7s | %9s %7s | %12s %12s" % (
        "kind", "rows", "bins", "numpy 1t", "shape 1t", "ratio", "shape all", "ratio",
        "numpy +MiB", "shape +MiB")
    print(head)
    print("-" * len(head))
    for n in args.rows:
        x = rng.normal(size=(n, 4))  # C order: the read columns are strided
        for k in args.bins:
            cases = []
            s = splits_for(rng, k)
            v = rng.normal(size=k)
            w = termview.predict_1D_func([1], s, v)
            cases.append(("1D", k, lambda: numpy_1d(x, [1], s, v), lambda: w(x)))
            k2 = max(2, int(round(np.sqrt(k))))
            s1, s2 = splits_for(rng, k2), splits_for(rng, k2)
            t = rng.normal(size=(k2, k2))
            w2 = termview.predict_2D_func([1, 3], s1, s2, t)
            cases.append(("2D", "%dx%d" % (k2, k2), lambda: numpy_2d(x, [1, 3], s1, s2, t),
                          lambda: w2(x)))
            for kind, label, ref_fn, fast_fn in cases:
                assert np.array_equal(ref_fn(), fast_fn())
                with threadpool_limits(1):
                    t_ref = best_time(ref_fn, args.repeat)
                    t_one = best_time(fast_fn, args.repeat)
                t_all = best_time(fast_fn, args.repeat)
                m_ref = extra_memory(ref_fn) / 2**20
                m_fast = extra_memory(fast_fn) / 2**20
                print("%-4s %9d %9s | %9.2f %9.2f %6.1fx | %9.2f %6.1fx | %12.2f %12.2f" % (
                    kind, n, label, t_ref * 1e3, t_one * 1e3, t_ref / t_one, t_all * 1e3,
                    t_ref / t_all, m_ref, m_fast))


if __name__ == "__main__":
    main()
