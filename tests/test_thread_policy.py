"""How many OpenMP threads a kernel gets, and what a process made by fork() may use.

Each case runs in a fresh interpreter, which reports the threads it has after
a kernel large enough for a full team (OpenMP keeps a team's threads alive
between regions, so the process's thread count shows the team's size) and
whether the result equals that of a run on one thread.  Judged by exit status
and output, with generous time limits (a region that waits for threads that
do not exist would never end).
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from velmora.models import _openmp

pytestmark = [
    pytest.mark.skipif(not _openmp.OPENMP_RUNTIME, reason="built without OpenMP"),
    pytest.mark.skipif(not hasattr(os, "fork") or not hasattr(os, "sched_getaffinity"),
                       reason="needs fork() and CPU affinity"),
]

LLVM_RUNTIME = _openmp.OPENMP_RUNTIME.startswith(("libomp", "libiomp"))

PRELUDE = textwrap.dedent("""
    import json, os, sys, threading
    import numpy as np
    from threadpoolctl import threadpool_limits
    from velmora.models.xgb2 import purify

    rng = np.random.default_rng(0)
    MAT = rng.normal(size=(1024, 1024))
    DENS = rng.uniform(0.5, 1.5, size=MAT.shape)
    with threadpool_limits(limits=1):
        WANT = purify.check_md(MAT, DENS)

    def threads():
        return len(os.listdir("/proc/self/task"))

    def kernel():
        # (checks on 2^20 cells: a team of up to 8 threads)
        return bool(purify.check_md(MAT, DENS) == WANT)

    def team_of_kernel():
        # (counted in the thread that leads the team, while the team is there:
        # once a thread has ended, its workers may or may not be listed yet)
        first = threads()
        ok = kernel()
        return ok, threads() - first + 1

    def in_thread(f):
        out = []
        t = threading.Thread(target=lambda: out.append(f()))
        t.start()
        t.join()
        return out[0]

    def report(**kw):
        print(json.dumps(kw))
        sys.stdout.flush()
""")


def run(body, env=None, timeout=120):
    # (a limit set in this process by a library or an earlier test is not the case's)
    full = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    full.update(env or {})
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=full,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


CHILD = """
    pid = os.fork()
    if pid == 0:
        first = threads()
        ok = kernel()
        main_team = threads() - first + 1
        ok_new, new_team = in_thread(team_of_kernel)   # a thread started in the child
        report(ok=ok and ok_new, main_team=main_team, new_team=new_team)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("before", ["nothing", "main thread", "other thread"])
def test_forked_children(before):
    # before the fork, the parent ran a kernel: nowhere, in the thread that
    # forks, or in a thread that ended before the fork
    setup = {"nothing": "", "main thread": "assert kernel()\n",
             "other thread": "assert in_thread(kernel)\n"}[before]
    (child,) = run(setup + textwrap.dedent(CHILD), env={"OMP_NUM_THREADS": "4"})
    assert child["ok"]
    # A full team, except where the runtime's pool as the child inherited it
    # cannot give one: under GNU OpenMP in the thread that led a team before
    # the fork, under LLVM's runtime in every thread once any thread led one.
    if LLVM_RUNTIME:
        main_alone = new_alone = before != "nothing"
    else:
        main_alone, new_alone = before == "main thread", False
    assert child["main_team"] == (1 if main_alone else 4)
    assert child["new_team"] == (1 if new_alone else 4)


@pytest.mark.parametrize("env,limit,cpus,team", [
    ({}, None, 2, 2),                            # the affinity mask (taskset)
    ({}, 3, None, 3),                            # threadpoolctl's limit
    ({}, 8, 2, 2),                               # ... capped by the mask
    ({"OMP_NUM_THREADS": "3"}, None, 2, 3),      # an explicit OMP_NUM_THREADS stands
    ({"OMP_NUM_THREADS": "1"}, None, None, 1),
])
def test_team_size(env, limit, cpus, team):
    if cpus is not None and len(os.sched_getaffinity(0)) < cpus:
        pytest.skip("needs %d CPUs" % cpus)
    if team > len(os.sched_getaffinity(0)) and not env:
        pytest.skip("needs %d CPUs" % team)
    body = """
        cpus = %r
        if cpus is not None:
            # set after the runtime has loaded: the mask is read at each call
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
        limit = %r
        first = threads()
        if limit is None:
            ok = kernel()
        else:
            with threadpool_limits(limits=limit, user_api="openmp"):
                ok = kernel()
        report(ok=ok, team=threads() - first + 1)
    """ % (cpus, limit)
    (out,) = run(body, env=env)
    assert out == {"ok": True, "team": team}
