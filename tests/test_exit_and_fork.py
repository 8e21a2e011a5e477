"""Interpreter exit and fork() with calls in flight, each in a fresh process.

* The main thread returns while daemon threads are inside calls that call
  back into Python (an estimator's ``predict``, the driver's
  ``get_predict_func`` and kept threads): the process exits with status 0,
  whatever the moment.
* A daemon thread's driver call with a long queue of parents does not keep
  the process alive: queued batches are cancelled at exit and running ones
  stop at their next check.
* A child forked while a driver call is in flight in another thread owns
  none of its parent's calls: a failing driver call there returns at once,
  and the child's own calls work.

``scripts/repeat_exit.py`` repeats these cases many times at random moments.
"""

import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 120

PRELUDE = """
import os, sys, threading, time
sys.path.insert(0, %r)
import numpy as np
from velmora.models.xgb2.purify import purify_interactions
def problem(n_parents, side, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(200, 3))
    edges = np.linspace(0.0, 1.0, side + 1)
    pairs = [(0, 1), (1, 2), (0, 2)]
    parents = {"p%%d" %% k: {"fidx": list(pairs[k %% 3]),
                           "value_table": rng.normal(size=(side, side)),
                           "split_unique_list": [edges, edges],
                           "density": rng.uniform(0.5, 1.0, size=(side, side))}
               for k in range(n_parents)}
    return x, parents
def slow_problem(n_parents):
    # Tables that take about 0.2 s each to tol=1e-7 (the weights of each 2 x 2
    # tile nearly separate its rows).
    x, parents = problem(n_parents, 200)
    for p in parents.values():
        p["value_table"] = np.kron(np.ones((100, 100)), [[1.0, 3.0], [5.0, 7.0]])
        p["density"] = np.kron(np.ones((100, 100)), [[1.0, 1e-3], [1e-3, 1.0]])
    return x, parents
def drive(x, parents, **kw):
    purify_interactions(x, parents, {}, True, ["a", "b", "c"], [0, 0, 0], [1, 1, 1], **kw)
def forever(fn):
    while True:
        fn()
def daemons(fn, n=3):
    for _ in range(n):
        threading.Thread(target=forever, args=(fn,), daemon=True).start()
""" % HERE

EXIT_CASES = {
    "explainer predict": """
        import ebm_fixture as F
        from velmora.models.ebm.termview import EBMExplainer
        est = F.make_random_ebm(0, classifier=False)
        x = F.make_data(est, 100, 1)
        base = type(est).predict
        def predict(self, X):  # Python work inside the call
            s = 0
            for i in range(20000):
                s += i
            return base(self, X)
        type(est).predict = predict
        ex = EBMExplainer(est)
        ex.fit(x)
        daemons(lambda: (ex.local_effect_explain(x[:5]), ex.local_feature_explain(x[:3])))
    """,
    "driver on kept threads": """
        x, parents = problem(12, 160)
        daemons(lambda: drive(x, {k: dict(v) for k, v in parents.items()}, tol=1e-9, n_jobs=4))
    """,
}

# Not in the tests: in about 1 run of 40 the main thread hangs in
# multiprocessing's exit function, which tears joblib's thread pool down while
# the daemon thread's joblib run, its tasks stopped, aborts the same pool (no
# frame of this package on any thread).  scripts/repeat_exit.py runs it.
JOBLIB_EXIT_CASES = {
    "driver under joblib threads": """
        import joblib
        x, parents = problem(12, 160)
        def run():
            with joblib.parallel_config(backend="threading"):
                drive(x, {k: dict(v) for k, v in parents.items()}, tol=1e-9, n_jobs=4)
        daemons(run)
    """,
}


def _run(body, wait):
    script = PRELUDE + textwrap.dedent(body) + "\nprint('start', flush=True)\ntime.sleep(%r)\n" % wait
    t0 = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=TIMEOUT)
    return proc, time.monotonic() - t0


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_exit_with_daemon_threads_inside_calls(case):
    rng = random.Random(case)
    for _ in range(3):
        proc, _ = _run(EXIT_CASES[case], rng.uniform(0.2, 0.8))
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "start" in proc.stdout
        assert "terminate" not in proc.stderr and "Fatal" not in proc.stderr, proc.stderr[-3000:]


QUEUED = """
    x, parents = slow_problem(200)  # some 20 s of work on two threads
    t = threading.Thread(target=drive, args=(x, parents), kwargs={"tol": 1e-7, "n_jobs": 2},
                         daemon=True)
    t.start()
    time.sleep(0.5)
    print("main returns", time.monotonic(), flush=True)
"""


def test_exit_does_not_wait_for_queued_parents():
    """200 parents that would purify for about 20 s: the process ends soon
    after its main thread returns."""
    script = PRELUDE + textwrap.dedent(QUEUED)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=TIMEOUT)
    end = time.monotonic()
    assert proc.returncode == 0, proc.stderr[-3000:]
    returned = float(proc.stdout.split("main returns")[1].split()[0])
    # (the goal is 1.5 s; the margin is for a loaded machine)
    assert end - returned < 10, end - returned


FORK = """
    import joblib
    x, big = slow_problem(60)
    t = threading.Thread(target=drive, args=(x, big), kwargs={"tol": 1e-7, "n_jobs": 4},
                         daemon=True)
    t.start()
    time.sleep(0.5)  # the driver's tasks are running on the kept threads
    pid = os.fork()
    if pid == 0:
        x2, bad = problem(6, 120, seed=1)
        bad["p0"]["density"] = np.ones((2, 2))  # not the table's shape
        t0 = time.monotonic()
        try:
            drive(x2, bad, n_jobs=4)
            code = 3
        except Exception:
            code = 0
        took = time.monotonic() - t0
        x3, good = problem(6, 120, seed=2)
        drive(x3, good, n_jobs=4)  # the child's own kept threads
        with joblib.parallel_config(backend="threading"):
            drive(x3, problem(6, 120, seed=2)[1], n_jobs=4)
        print("failing call took %.3f" % took, flush=True)
        os._exit(code if took < 3 else 4)
    _, status = os.waitpid(pid, 0)
    print("child", status >> 8, flush=True)
    os._exit(0)
"""


def test_fork_while_a_driver_call_is_in_flight():
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(FORK)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "child 0" in proc.stdout, (proc.stdout, proc.stderr[-3000:])
