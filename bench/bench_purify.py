"""Benchmark of purifymd against the literal numpy reference (tests/reference_purify.py).

Both run side by side on the same weighted tables with tol=1e-6; the module is
also timed with one thread.  For the 256x256 table the cost per sweep is set
against the memory-bound floor: the time of n streaming passes over the value
table and the density table (n = number of axes), measured here as n times the
time of `mat.sum()` plus `dens.sum()` (numpy's vectorised reductions, each a
single read pass over one array).

The errstate case: a 512x512 table whose densities hold one subnormal value
makes numpy warn (underflow in a product) on the two fibres through that cell
in every check and sweep; under np.errstate(under="warn") (or "call") the
module redoes just those fibres through numpy and keeps the rest on its C++
passes.  It is timed against the same call under "ignore" and against the
literal numpy reference.

Run:  python bench/bench_purify.py
"""

import contextlib
import io
import warnings

import numpy as np
from threadpoolctl import threadpool_limits

from common import Table, machine_line, ratio, seconds

import reference_purify as ref  # from tests/, which common puts on the path
import velmora.models.xgb2.purify as purify
from compare import Close, assert_same

TOL = 1e-6


def make_problem(shape, seed=0):
    rng = np.random.default_rng(seed)
    mat = rng.normal(size=shape)
    # Cell weights with a mild dependence between the axes, a few empty cells.
    dens = rng.uniform(0.5, 1.5, size=shape)
    dens[rng.uniform(size=shape) < 0.05] = 0.0
    return mat, dens


def best_time(fn, min_time=0.2, max_repeat=50):
    """Best of runs repeated for `min_time` seconds (at most `max_repeat`)."""
    return seconds(fn, max_repeat, min_time=min_time)


def count_checks(fn, mat, dens):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        fn(mat.copy(), [], dens, tol=TOL, verbose=True)
    return len(out.getvalue().split())


def main():
    shapes = [(16, 16), (64, 64), (256, 256), (32, 32, 32)]
    print(machine_line())
    print("purifymd vs literal numpy reference, weighted tables, tol=%g" % TOL)
    table = Table(("shape", "%-12s"), ("sweeps", "%7d"), ("reference", "%10.2f ms"),
                  ("module", "%9.3f ms"), ("module 1T", "%9.3f ms"), ("ratio", "%8.0fx"),
                  ("ratio 1T", "%8.0fx"))
    for shape in shapes:
        mat, dens = make_problem(shape)
        checks = count_checks(purify.purifymd, mat, dens)
        assert checks == count_checks(ref.purifymd, mat, dens)
        t_ref = best_time(lambda: ref.purifymd(mat.copy(), [], dens, tol=TOL),
                          min_time=1.0, max_repeat=3)
        t_mod = best_time(lambda: purify.purifymd(mat.copy(), [], dens, tol=TOL))
        with threadpool_limits(1):
            t_one = best_time(lambda: purify.purifymd(mat.copy(), [], dens, tol=TOL))
        # Same answer as the reference.
        assert_same(purify.purifymd(mat.copy(), [], dens, tol=TOL),
                    ref.purifymd(mat.copy(), [], dens, tol=TOL), close=Close(1e-9, 1e-9))
        table.row("x".join(map(str, shape)), checks - 1, t_ref * 1e3, t_mod * 1e3, t_one * 1e3,
                  ratio(t_ref, t_mod), ratio(t_ref, t_one))

    shape = (256, 256)
    mat, dens = make_problem(shape)
    n = mat.ndim
    sweeps = count_checks(purify.purifymd, mat, dens) - 1
    floor = n * (best_time(mat.sum, max_repeat=2000) + best_time(dens.sum, max_repeat=2000))
    print()
    print("256x256, cost per sweep against %d streaming passes over table + densities" % n)
    for label, threads in (("default threads", None), ("one thread", 1)):
        with threadpool_limits(threads):
            t = best_time(lambda: purify.purifymd(mat.copy(), [], dens, tol=TOL),
                          max_repeat=200)
            t_copy = best_time(mat.copy, max_repeat=2000)
        per_sweep = (t - t_copy) / sweeps
        print("  %-16s %8.1f us per sweep (check included), floor %6.1f us: %.2fx" % (
            label, per_sweep * 1e6, floor * 1e6, per_sweep / floor))
    for label, threads in (("default threads", None), ("one thread", 1)):
        with threadpool_limits(threads):
            m = mat.copy()
            t_once = best_time(lambda: purify.purifymd_once(m, [], dens), max_repeat=500)
            t_check = best_time(lambda: purify.check_md(m, dens), max_repeat=500)
        print("  %-16s purifymd_once %7.1f us, check_md %7.1f us" % (
            label, t_once * 1e6, t_check * 1e6))


def errstate_case(shape=(512, 512), rounds=40):
    """purifymd with one subnormal density under errstate modes numpy acts on."""
    mat, dens = make_problem(shape)
    dens[shape[0] // 5, shape[1] // 2] = 5e-320
    calls = []

    def run(fn, mode):
        old = np.seterrcall(lambda kind, flag: calls.append(kind))
        try:
            with np.errstate(all="ignore", under=mode), \
                    warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                fn(mat.copy(), [], dens, tol=TOL)
        finally:
            np.seterrcall(old)
        return len(caught)

    said = {mode: run(purify.purifymd, mode) for mode in ("warn", "call")}
    assert said["warn"] == run(ref.purifymd, "warn") > 0  # numpy's warnings, every one
    print()
    print("%s, one subnormal density: purifymd under np.errstate(under=...), tol=%g, "
          "%d warnings" % ("x".join(map(str, shape)), TOL, said["warn"]))
    for label, threads in (("default threads", None), ("one thread", 1)):
        with threadpool_limits(threads):
            best = dict.fromkeys(("ignore", "warn", "call"), float("inf"))
            for _ in range(rounds):  # the modes in turn: the same load for each
                for mode in best:
                    best[mode] = min(best[mode], seconds(lambda: run(purify.purifymd, mode), 1))
        print("  %-16s ignore %7.2f ms, warn %7.2f ms (%.2fx), call %7.2f ms (%.2fx)" % (
            label, best["ignore"] * 1e3, best["warn"] * 1e3, best["warn"] / best["ignore"],
            best["call"] * 1e3, best["call"] / best["ignore"]))
    t_ref = best_time(lambda: run(ref.purifymd, "warn"), min_time=1.0, max_repeat=3)
    print("  literal reference, warn: %.1f ms (%.0fx the module under warn)" % (
        t_ref * 1e3, t_ref / best["warn"]))


if __name__ == "__main__":
    main()
    errstate_case()
