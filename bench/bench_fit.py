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

import numpy as np
from threadpoolctl import threadpool_limits

from common import available, ebm_model, machine_line, measure, megabytes

import reference_explainer as R  # from tests/, which common puts on the path
from velmora.models.ebm.termview import EBMExplainer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[10**6, 10**7])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    est = ebm_model()
    per_row_ref = None
    print(machine_line())
    for n in args.rows:
        X = np.random.default_rng(1).normal(scale=1.5, size=(n, 20))
        print("\n%d rows, input %s" % (n, megabytes(X.nbytes)))
        fast = EBMExplainer(est)
        runs = [measure(lambda: fast.fit(X)) for _ in range(args.repeat)]
        t_fast = min(r[0] for r in runs)
        m_fast = max(r[1] for r in runs)
        tr_fast = max(r[2] for r in runs)
        print("  compiled : %8.3f s   peak RSS +%s   traced %s"
              % (t_fast, megabytes(m_fast), megabytes(tr_fast)))
        with threadpool_limits(limits=1, user_api="openmp"):
            t_one = min(measure(lambda: fast.fit(X))[0] for _ in range(args.repeat))
        print("  compiled, 1 thread: %8.3f s" % t_one)

        need = None if per_row_ref is None else per_row_ref * n
        if need is not None and need > 0.8 * available():
            print("  reference: skipped, needs about %s above the input (available %s)"
                  % (megabytes(need), megabytes(available())))
            continue
        ref = R.ReferenceExplainer(est)
        reps = 1 if n > 2 * 10**6 else max(1, args.repeat - 1)
        runs = [measure(lambda: ref.fit(X)) for _ in range(reps)]
        t_ref = min(r[0] for r in runs)
        m_ref = max(r[1] for r in runs)
        tr_ref = max(r[2] for r in runs)
        per_row_ref = max(m_ref, tr_ref) / n
        print("  reference: %8.3f s   peak RSS +%s   traced %s"
              % (t_ref, megabytes(m_ref), megabytes(tr_ref)))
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
