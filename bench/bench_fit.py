"""EBMExplainer.fit against the numpy reference, side by side.

Model: 20 numerical features of 256 bins each and 20 pairwise interactions of
32 x 32 bins (the fixture estimator of tests/ebm_fixture.py).  For every row
count the compiled explainer and the numpy reference (tests/reference_explainer.py)
fit on the same data; reported are wall time (best of --repeat), the peak
memory above the input (resident-set sampling every millisecond, plus the
peak of numpy's traced allocations), and the largest relative difference of
the importances.  The reference is skipped at a row count where its estimated
need exceeds the memory available (estimated from the smaller runs).

    python bench/bench_fit.py                      # 10**6 and 10**7 rows
    python bench/bench_fit.py --rows 1000000 --repeat 5
"""

import argparse
import gc
import os
import sys
import threading
import time
import tracemalloc

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import ebm_fixture as F  # noqa: E402
import reference_explainer as R  # noqa: E402
from velmora.models.ebm.termview import EBMExplainer  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def make_model(seed=0, p=20, q=20, bins=256, pair_bins=32):
    rng = np.random.default_rng(seed)
    features = []
    for _ in range(p):
        edges = np.sort(rng.uniform(-3, 3, size=bins - 1))
        pair_edges = np.sort(rng.uniform(-3, 3, size=pair_bins - 1))
        features.append(F.numerical(edges, rng.normal(size=bins + 1), pair_edges=pair_edges,
                                    min=-4.0, max=4.0))
    pairs = [(a, b) for a in range(p) for b in range(p) if a < b]
    pairs = [pairs[i] for i in rng.permutation(len(pairs))[:q]]
    inter = [(a, b, rng.normal(size=(pair_bins + 1, pair_bins + 1))) for a, b in pairs]
    return F.make_ebm(features, inter)


def measure(fn):
    """(seconds, peak RSS above the start, peak traced numpy/Python bytes)."""
    gc.collect()
    base = rss()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss())
            time.sleep(0.001)

    t = threading.Thread(target=sample, daemon=True)
    tracemalloc.start()
    t.start()
    t0 = time.perf_counter()
    fn()
    dt = time.perf_counter() - t0
    done.set()
    t.join()
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak[0] = max(peak[0], rss())
    return dt, peak[0] - base, traced


def fmt_bytes(b):
    return "%.1f MB" % (b / 1e6)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[10**6, 10**7])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    est = make_model()
    per_row_ref = None
    print("threads: OMP_NUM_THREADS=%s, cpus=%d" % (os.environ.get("OMP_NUM_THREADS", "unset"),
                                                    os.cpu_count()))
    for n in args.rows:
        X = np.random.default_rng(1).normal(scale=1.5, size=(n, 20))
        print("\n%d rows, input %s" % (n, fmt_bytes(X.nbytes)))
        fast = EBMExplainer(est)
        runs = [measure(lambda: fast.fit(X)) for _ in range(args.repeat)]
        t_fast = min(r[0] for r in runs)
        m_fast = max(r[1] for r in runs)
        tr_fast = max(r[2] for r in runs)
        print("  compiled : %8.3f s   peak RSS +%s   traced %s"
              % (t_fast, fmt_bytes(m_fast), fmt_bytes(tr_fast)))
        with threadpool_limits(limits=1, user_api="openmp"):
            t_one = min(measure(lambda: fast.fit(X))[0] for _ in range(args.repeat))
        print("  compiled, 1 thread: %8.3f s" % t_one)

        need = None if per_row_ref is None else per_row_ref * n
        if need is not None and need > 0.8 * available():
            print("  reference: skipped, needs about %s above the input (available %s)"
                  % (fmt_bytes(need), fmt_bytes(available())))
            continue
        ref = R.ReferenceExplainer(est)
        reps = 1 if n > 2 * 10**6 else max(1, args.repeat - 1)
        runs = [measure(lambda: ref.fit(X)) for _ in range(reps)]
        t_ref = min(r[0] for r in runs)
        m_ref = max(r[1] for r in runs)
        tr_ref = max(r[2] for r in runs)
        per_row_ref = max(m_ref, tr_ref) / n
        print("  reference: %8.3f s   peak RSS +%s   traced %s"
              % (t_ref, fmt_bytes(m_ref), fmt_bytes(tr_ref)))
        rel = max(np.max(np.abs(fast.feature_importance_ - ref.feature_importance_)
                         / np.abs(ref.feature_importance_)),
                  np.max(np.abs(fast.effect_importances_ - ref.effect_importances_)
                         / np.abs(ref.effect_importances_)))
        print("  speed-up %.1fx, peak memory ratio (compiled/reference, RSS) %.4f, "
              "max relative importance difference %.2e"
              % (t_ref / t_fast, m_fast / max(m_ref, 1), rel))
        ref = runs = None
        gc.collect()


if __name__ == "__main__":
    main()
