"""The threads the driver keeps between calls (velmora.models.xgb2._pool)."""

import subprocess
import sys
import textwrap
import threading

import numpy as np

from velmora.models.xgb2 import _pool


def test_results_come_back_in_task_order():
    assert _pool.run_in_order(lambda a: a * 2, list(range(50)), 4) == [2 * a for a in range(50)]


def test_a_failing_task_raises_its_error():
    def task(a):
        if a == 7:
            raise KeyError(a)
        return a
    try:
        _pool.run_in_order(task, list(range(20)), 3)
    except KeyError as e:
        assert e.args == (7,)
    else:
        raise AssertionError("no error")


def test_a_call_from_a_pool_thread_does_not_wait_for_itself():
    # Every worker runs a task that calls the runner again: queued behind
    # themselves, the inner calls would never start.
    def outer(a):
        return sum(_pool.run_in_order(lambda b: a + b, [1, 2, 3], 2))
    done = []
    t = threading.Thread(target=lambda: done.append(_pool.run_in_order(outer, [0, 10], 2)))
    t.start()
    t.join(30)
    assert done == [[6, 36]]


def test_a_forked_child_gets_threads_of_its_own():
    script = textwrap.dedent("""
        import os, sys
        from velmora.models.xgb2 import _pool
        assert _pool.run_in_order(abs, [-1, -2, -3], 3) == [1, 2, 3]
        pid = os.fork()
        if pid == 0:
            ok = _pool.run_in_order(abs, [-4, -5, -6], 3) == [4, 5, 6]
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
                 else status >> 8)
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


def test_driver_results_equal_one_job():
    # Enough cells (30 parents of 101 x 101) for the default to run batches
    # on the kept threads.
    from velmora.models.xgb2.purify import purify_interactions
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 3))
    edges = [np.r_[-10, np.sort(rng.normal(size=100)), 10] for _ in range(3)]

    def problem():
        parents = {}
        for k, (a, b) in enumerate([(0, 1), (0, 2), (1, 2)] * 10):
            dens = np.histogramdd(x[:, [a, b]], bins=[edges[a], edges[b]])[0]
            parents["p%d" % k] = {"fidx": [a, b], "value_table": rng.normal(size=dens.shape),
                                  "split_unique_list": [edges[a], edges[b]], "density": dens}
        children = {"f%d" % f: {"fidx": [f], "density": np.histogramdd(x[:, [f]], bins=[edges[f]])[0],
                                "value_table": np.zeros(len(edges[f]) - 1), "value_vector": [],
                                "order_idx_list": [], "split_unique_list": [edges[f]]}
                    for f in range(3)}
        return parents, children

    state = rng.bit_generator.state
    runs = []
    for n_jobs in (1, -1):
        rng.bit_generator.state = state
        parents, children = problem()
        purify_interactions(x, parents, children, True, ["f0", "f1", "f2"], x.min(0), x.max(0),
                            n_jobs=n_jobs)
        runs.append((parents, children))
    (p1, c1), (p2, c2) = runs
    for k in p1:
        assert p1[k]["value_table"].tobytes() == p2[k]["value_table"].tobytes()
    for k in c1:
        assert c1[k]["value_table"].tobytes() == c2[k]["value_table"].tobytes()


def test_callers_asking_for_more_threads_do_not_break_each_other():
    # A larger worker count replaces the pool while other callers still use it.
    errors, results = [], []

    def caller(workers):
        try:
            for _ in range(20):
                results.append(_pool.run_in_order(abs, list(range(-8, 0)), workers))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=caller, args=(w,)) for w in (2, 64, 3, 128)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert results == [list(range(8, 0, -1))] * 80
