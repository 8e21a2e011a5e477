"""Threads, processes and interrupts.

* Shape functions, importances and purification called from several Python
  threads at once, on shared records and tables, give what sequential calls
  give, bit for bit (the kernels release the GIL and run OpenMP teams inside
  each calling thread).
* The purification driver gives the same records with in-process Dask
  workers as sequentially (threads, processes and a Dask cluster are
  compared in test_driver.py).
* SIGINT delivered while a long ``purifymd``, driver or booster purification
  run is inside its kernel ends the call with KeyboardInterrupt, and the
  process exits cleanly: the runs below would go on for hours, each case
  waits at most ``TIMEOUT`` seconds.  Worker threads of an interrupted
  driver are stopped, not left running into the interpreter's shutdown, and
  a daemon thread still inside a kernel when the interpreter shuts down does
  not crash the process.
"""

import signal
import subprocess
import sys
import textwrap
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import joblib
import numpy as np
import pytest

import ebm_fixture as F
from compare import assert_same
from velmora.models.ebm import termview
from velmora.models.xgb2 import purify

THREADS = 8


def in_threads(fn, n=THREADS, repeat=3):
    """fn(i) called `repeat` times by each of `n` threads started together."""
    start = threading.Barrier(n)

    def body(i):
        start.wait()
        return [fn(i) for _ in range(repeat)]

    with ThreadPoolExecutor(n) as pool:
        return list(pool.map(body, range(n)))


# ---------------------------------------------------------------------------
# Shape functions and importances on shared records
# ---------------------------------------------------------------------------

def _shared_inputs():
    rng = np.random.default_rng(1)
    x = rng.normal(0, 3, size=(50_000, 4))
    x[rng.integers(0, x.shape[0], 200), 1] = np.nan
    x.flags.writeable = False
    edges = np.concatenate([[-np.inf], np.linspace(-4, 4, 40), [np.inf]])
    few = np.array([-np.inf, -1.0, 0.5, np.inf])
    calls = [  # (evaluator, parameters after the data matrix)
        (termview.get_1D_function, ([1], edges, rng.normal(size=41))),
        (termview.get_1D_function, ([-1], few[::-1].copy(), np.arange(3.0), True)),
        (termview.get_2D_function, ([0, 2], edges, few, rng.normal(size=(41, 3)))),
        (termview.get_2D_function, ([3, 3], few, edges,
                                    rng.normal(size=(3, 41)).astype(np.float32))),
        (termview.get_1D_function, ([2], edges.astype(np.float32), np.arange(41))),
    ]
    wrappers = [(termview.predict_1D_func if fn is termview.get_1D_function
                 else termview.predict_2D_func)(*params) for fn, params in calls]
    return x, calls, wrappers


def test_shape_functions_from_threads():
    x, calls, wrappers = _shared_inputs()
    inputs = [x, x.astype(np.float32)[::-1]]   # a second layout and dtype, also shared

    def work(i):
        data = inputs[i % 2]
        return [w(data) for w in wrappers] + [fn(data, *params) for fn, params in calls]

    want = [work(0), work(1)]
    for i, per_thread in enumerate(in_threads(work)):
        for got in per_thread:
            assert_same(got, want[i % 2])


def _fitted_explainer():
    est = F.make_random_ebm(5, n_numerical=4, n_categorical=3, n_interactions=8)
    X = F.make_data(est, 6000, 1, nan_fraction=0.05)
    e = termview.EBMExplainer(est)
    e.fit(X)
    return e, est, X


def _importance_state(e):
    return (e.feature_importance_, e.effect_importances_,
            {k: r["importance"] for k, r in e.main_effect_.items()},
            {k: r["importance"] for k, r in e.interaction_.items()})


def test_importances_and_explanations_from_threads():
    e, est, X = _fitted_explainer()
    datasets = [F.make_data(est, 5000 + 7 * i, 10 + i, nan_fraction=0.05) for i in range(THREADS)]
    records_before = (list(e.main_effect_), list(e.interaction_))
    want_outputs = [(e.get_main_effect_raw_output(d), e.get_interaction_raw_output(d),
                     e.local_feature_explain(d[:3]), e.local_effect_explain(d[:2]))
                    for d in datasets]
    e.update_feature_importance(X)
    e.update_effect_importance(X)
    want_state = _importance_state(e)

    def work(i):
        e.update_feature_importance(X)
        d = datasets[i]
        out = (e.get_main_effect_raw_output(d), e.get_interaction_raw_output(d),
               e.local_feature_explain(d[:3]), e.local_effect_explain(d[:2]))
        e.update_effect_importance(X)
        return out

    for i, per_thread in enumerate(in_threads(work)):
        for got in per_thread:
            assert_same(got, want_outputs[i])
    assert_same(_importance_state(e), want_state)
    assert (list(e.main_effect_), list(e.interaction_)) == records_before


# ---------------------------------------------------------------------------
# Purification on copies of one table
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(300, 200), (40, 40, 30), (70_000,)])
def test_purification_from_threads(shape):
    rng = np.random.default_rng(7)
    table = rng.normal(size=shape)
    table.flags.writeable = False
    dens = rng.integers(0, 4, size=shape).astype(float)
    dens.flags.writeable = False

    def work(i):
        once = purify.purifymd_once(table.copy(), [], dens)
        check = purify.check_md(table, dens)
        it = purify.purifymd(table.copy(), [], dens if i % 2 else None, tol=1e-9)
        return once, check, it

    want = [work(i) for i in range(2)]
    for i, per_thread in enumerate(in_threads(work, repeat=2)):
        for got in per_thread:
            assert_same(got, want[i % 2])


# ---------------------------------------------------------------------------
# The driver under threads, processes and Dask
# ---------------------------------------------------------------------------

PROBE = np.random.default_rng(3).uniform(-0.1, 1.1, size=(40, 3))


def _driver_problem():
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 1.0, size=(3000, 3))
    edges = [np.unique(np.r_[0.0, rng.uniform(0.05, 0.95, k), 1.0]) for k in (9, 6, 12)]

    def parent(fidx):
        shape = tuple(len(edges[f]) - 1 for f in fidx)
        splits = [edges[f] for f in fidx]
        return {"fidx": list(fidx), "value_table": rng.normal(size=shape),
                "split_unique_list": splits,
                "density": np.histogramdd(x[:, fidx], bins=splits)[0]}

    parents = {"a x b": parent([0, 1]), "b x c": parent([1, 2]), "a x c": parent([0, 2]),
               "a x b x c": parent([0, 1, 2])}
    children = {"b": {"fidx": [1], "value_table": rng.normal(size=4),
                      "split_unique_list": [np.linspace(0, 1, 5)], "density": np.ones(4)}}
    return x, parents, children


def _run_driver(fn, n_jobs, weighted=True):
    x, parents, children = _driver_problem()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn(x, parents, children, weighted, ["a", "b", "c"], [0.0] * 3, [1.0] * 3, tol=1e-6,
           n_jobs=n_jobs)
    return parents, children


def _with_backend(backend, **kwargs):
    def run(*args, **kw):
        with joblib.parallel_config(backend=backend, **kwargs):
            return purify.purify_interactions(*args, **kw)
    return run


def test_drivers_from_threads():
    """Drivers in several threads at once, each on its own copy of one
    problem, some with a failing parent (whose failed parallel run stops its
    own tasks still running in worker threads, and no other call's)."""
    want = _run_driver(purify.purify_interactions, 1)

    def work(i):
        if i % 3 == 2:
            x, parents, children = _driver_problem()
            parents["a x b"]["density"] = np.ones((2, 2))  # not the table's shape
            with pytest.raises((TypeError, ValueError, IndexError)):
                purify.purify_interactions(x, parents, children, True, ["a", "b", "c"],
                                           [0.0] * 3, [1.0] * 3, tol=1e-6, n_jobs=2)
            return None
        return _run_driver(purify.purify_interactions, 2 + i % 2)

    for i, per_thread in enumerate(in_threads(work, n=6, repeat=2)):
        for got in per_thread:
            if i % 3 != 2:
                assert_same(got, want, probe=PROBE)


def _slow_parents(n, seed):
    # About 0.2 s each to tol=1e-7: the weights of each 2 x 2 tile nearly
    # separate its rows.
    edges = np.linspace(0.0, 1.0, 201)
    table = np.kron(np.ones((100, 100)), [[1.0, 3.0], [5.0, 7.0]])
    dens = np.kron(np.ones((100, 100)), [[1.0, 1e-3], [1e-3, 1.0]])
    table = table + np.random.default_rng(seed).normal(scale=0.1, size=table.shape)
    return {"p%d" % k: {"fidx": [k % 2, 2], "value_table": table.copy(),
                        "split_unique_list": [edges, edges], "density": dens}
            for k in range(n)}


def test_a_failing_driver_leaves_other_calls_alone(monkeypatch):
    """A healthy call on the kept threads next to calls whose parallel runs
    fail: its tasks are not stopped, it never reruns them one by one."""
    reruns = []
    real = joblib.Parallel

    class Recording(real):
        def __init__(self, *args, **kwargs):
            if kwargs.get("n_jobs") == 1:
                reruns.append(threading.get_ident())
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(joblib, "Parallel", Recording)
    x = np.random.default_rng(0).uniform(size=(50, 3))
    names, lo, hi = ["a", "b", "c"], [0.0] * 3, [1.0] * 3

    def solo():
        parents = _slow_parents(8, 1)
        purify.purify_interactions(x, parents, {}, True, names, lo, hi, tol=1e-7, n_jobs=4)
        return parents

    want = solo()
    healthy_done = threading.Event()
    got, failures = [], []

    def healthy():
        try:
            got.append((threading.get_ident(), solo()))
        finally:
            healthy_done.set()

    def failing():
        while not healthy_done.is_set():
            parents = _slow_parents(4, 2)
            parents["p3"]["density"] = np.ones((2, 2))  # not the table's shape
            try:
                purify.purify_interactions(x, parents, {}, True, names, lo, hi, tol=1e-7,
                                           n_jobs=4)
            except (ValueError, IndexError, TypeError):
                failures.append(1)

    threads = [threading.Thread(target=healthy)] + [threading.Thread(target=failing)
                                                    for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert failures and got
    ident, parents = got[0]
    assert ident not in reruns
    assert_same(parents, want, probe=PROBE)


def test_driver_with_in_process_dask_workers():
    """Dask pickles the tasks even for workers in this process; they run in
    its threads.  (Thread, process and Dask-cluster runs: test_driver.py.)"""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster):
        records = _run_driver(_with_backend("dask"), -1)
    assert_same(records, _run_driver(purify.purify_interactions, 1), probe=PROBE)


# ---------------------------------------------------------------------------
# Interrupts
# ---------------------------------------------------------------------------

TIMEOUT = 60

# A table whose purification converges by about 1e-8 of its measure per sweep
# (the weights of each 2 x 2 tile nearly separate its rows): with tol=0 the
# run would last for hours.  The child takes SIGINT the default way even when
# the test runner was started with SIGINT ignored (as a shell's background job
# is), which its children would otherwise inherit.
SLOW_TABLE = """
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import joblib
from velmora.models.xgb2.purify import purifymd, purify_interactions
n = 300
mat = np.kron(np.ones((n, n)), [[1.0, 3.0], [5.0, 7.0]])
dens = np.kron(np.ones((n, n)), [[1.0, 1e-8], [1e-8, 1.0]])
edges = np.linspace(0.0, 1.0, 2 * n + 1)
def parents():
    return {name: {"fidx": fidx, "value_table": mat.copy(), "split_unique_list": [edges, edges],
                   "density": dens}
            for name, fidx in (("a x b", [0, 1]), ("b x c", [1, 2]))}
x = np.random.default_rng(0).uniform(size=(50, 3))
records = (parents(), {})
def driver(**kwargs):
    purify_interactions(x, records[0], records[1], True, ["a", "b", "c"], [0, 0, 0], [1, 1, 1],
                        tol=0.0, **kwargs)
def unchanged():
    p, c = records
    return c == {} and list(p) == ["a x b", "b x c"] and all(
        sorted(r) == ["density", "fidx", "split_unique_list", "value_table"]
        and np.array_equal(r["value_table"], mat) for r in p.values())
def interrupted_call(fn, *args, **kwargs):
    # "start" once everything else is up: the signal reaches the call itself.
    print("start", flush=True)
    try:
        fn(*args, **kwargs)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        print("records " + ("unchanged" if unchanged() else "changed"), flush=True)
"""

RUNS = {
    "purifymd": "interrupted_call(purifymd, mat.copy(), [], dens, tol=0.0)",
    "purifymd, numpy path": """
        class Sub(np.ndarray):
            pass
        interrupted_call(purifymd, mat[:40, :40].copy().view(Sub), [], dens[:40, :40], tol=0.0)
    """,
    "purifymd in a thread": """
        def in_thread():
            t = threading.Thread(target=purifymd, args=(mat.copy(), [], dens),
                                 kwargs={"tol": 0.0})
            t.daemon = True
            t.start()
            t.join()
        interrupted_call(in_thread)
    """,
    "driver, threads": "interrupted_call(driver, n_jobs=2)",
    "driver, loky": """
        with joblib.parallel_config(backend="loky"):
            interrupted_call(driver, n_jobs=2)
    """,
    "driver, sequential": "interrupted_call(driver, n_jobs=1)",
    # the solver of purify_booster, all tables of one order at once
    "purify_booster's solver": """
        from velmora.models.xgb2 import _fastpurify
        _fastpurify.MAX_SWEEPS = 10 ** 12
        interrupted_call(_fastpurify.purify_order, records[0], records[1], ["a", "b", "c"], 1e-300)
    """,
    "driver, Dask in-process workers": """
        from distributed import Client, LocalCluster
        with Client(LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                 dashboard_address=":0")):
            with joblib.parallel_config(backend="dask"):
                interrupted_call(driver, n_jobs=2)
    """,
}


def _script(body):
    return SLOW_TABLE + textwrap.dedent(body).strip() + "\n"


def _start(script):
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:  # (an editable install may report a rebuild first)
        if line.strip() == "start":
            return proc
    proc.wait()
    pytest.fail("the run did not start: %s" % proc.stderr.read())


@pytest.mark.parametrize("case", sorted(RUNS))
def test_interrupt_is_honoured(case):
    """KeyboardInterrupt in the calling thread, the caller's records as they
    were, no crash.  How Dask's own threads wind down after the interrupt is
    Dask's affair (its in-process workers may end the process with -SIGINT),
    so its exit code is not asserted."""
    proc = _start(_script(RUNS[case]))
    try:
        threading.Event().wait(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("no KeyboardInterrupt within %d s of SIGINT" % TIMEOUT)
    lines = out.splitlines()
    assert "interrupted" in lines and "finished" not in lines, (out, err)
    assert "records unchanged" in lines, (out, err)
    assert "Fatal Python error" not in err, err
    if "Dask" not in case:
        assert proc.returncode == 0, err


def test_daemon_threads_in_kernels_at_exit():
    """The interpreter shuts down while daemon threads are inside (or waiting
    to come back from) kernels that released the GIL: the process exits
    cleanly."""
    script = SLOW_TABLE + textwrap.dedent("""
        from velmora.models.ebm.termview import get_1D_function, predict_2D_func
        from velmora.models.xgb2.purify import check_md, purifymd_once
        big = np.random.default_rng(1).normal(size=(1_000_000, 2))
        splits = np.r_[-np.inf, np.linspace(-2, 2, 50), np.inf]
        pair = predict_2D_func([0, 1], splits, splits, np.ones((51, 51)))
        def forever(fn):
            while True:
                fn()
        for fn in (lambda: get_1D_function(big, [1], splits, np.arange(51.0)),
                   lambda: pair(big), lambda: check_md(mat, dens),
                   lambda: purifymd_once(mat.copy(), [], dens),
                   lambda: purifymd(mat.copy(), [], dens, tol=0.0)):
            for _ in range(2):
                threading.Thread(target=forever, args=(fn,), daemon=True).start()
        print("start", flush=True)
        time.sleep(0.5)
    """)
    proc = _start(script)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err[-3000:]
    assert "terminate" not in err and "Fatal" not in err, err[-3000:]
