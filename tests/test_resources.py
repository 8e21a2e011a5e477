"""Resources: repeated calls keep memory flat, impossible sizes raise MemoryError.

Each public function and method is called many times, on its usual path, on
the numpy path and on error paths; afterwards every input object has the
reference count it had before (the bindings take and drop references in
pairs, results and exceptions included) and the resident memory has not
grown.  Results too large to allocate, asked for through zero-stride inputs
(``np.broadcast_to``) that take no memory themselves, raise MemoryError like
numpy's own allocation failures and leave the process working.

Under an AddressSanitizer build the loops are shorter and resident memory is
not checked (the sanitizer keeps freed memory in quarantine).
"""

import gc
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import ebm_fixture as F
from sanitizer import SANITIZED
from velmora.models.ebm import termview
from velmora.models import _openmp
from velmora.models.xgb2 import purify

RSS_GROWTH_LIMIT = 8 << 20   # bytes; a leak of one small object per call exceeds it
PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def raising(fn, exc):
    def call():
        try:
            fn()
        except exc:
            return
        raise AssertionError("%s did not raise %s" % (fn, exc.__name__))
    return call


def assert_flat(call, inputs, n):
    """`call` n times: reference counts of `inputs` and resident memory flat."""
    if SANITIZED:
        n = max(n // 20, 50)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for _ in range(max(n // 10, 10)):   # warm-up: caches, pools, first-call set-up
            call()
        gc.collect()
        counts = [sys.getrefcount(o) for o in inputs]
        before = rss()
        for _ in range(n):
            call()
        gc.collect()
        grown = rss() - before
    assert [sys.getrefcount(o) for o in inputs] == counts
    if not SANITIZED:
        assert grown < RSS_GROWTH_LIMIT, "resident memory grew by %d bytes" % grown


# ---------------------------------------------------------------------------
# Shared inputs (distinct objects, so that their reference counts are ours)
# ---------------------------------------------------------------------------

X = np.array([[0.5, 1.5], [-1.0, 2.0], [3.0, np.nan]])
X16 = X.astype(np.float16)
XLIST = X.tolist()
FIDX, FIDX2 = [1], [0, 1]
S3 = np.array([-np.inf, 1.0, 2.0, np.inf])
S2 = np.array([-np.inf, 0.0, np.inf])
BAD_SPLITS = np.array([-np.inf, 2.0, 1.0, 3.0, np.inf])
V3, V23 = np.array([10.0, 20.0, 30.0]), np.arange(6.0).reshape(2, 3)
VOBJ, SHORT = V3.astype(object), np.array([1.0])
RIGHT = np.array(True)
M = np.arange(6.0).reshape(2, 3) ** 2
D = np.array([[1.0, 0.0, 2.0], [3.0, 1.0, 0.0]])
D_WRONG = np.ones((3, 2))
M32 = M.astype(np.float32)
TOL = float("1e-3")

W1 = termview.predict_1D_func(FIDX, S3, V3, RIGHT)
W2 = termview.predict_2D_func(FIDX2, S2, S3, V23)

SHAPE_CALLS = {
    "get_1D_function": (lambda: termview.get_1D_function(X, FIDX, S3, V3, RIGHT),
                        [X, FIDX, S3, V3, RIGHT]),
    "get_1D_function, numpy path": (lambda: termview.get_1D_function(X16, FIDX, S3, VOBJ),
                                    [X16, FIDX, S3, VOBJ]),
    "get_1D_function, list input": (raising(lambda: termview.get_1D_function(
        XLIST, FIDX, S3, V3), TypeError), [XLIST, FIDX, S3, V3]),
    "get_1D_function, unsorted bins": (raising(lambda: termview.get_1D_function(
        X, FIDX, BAD_SPLITS, V3), ValueError), [X, FIDX, BAD_SPLITS, V3]),
    "get_1D_function, too few scores": (raising(lambda: termview.get_1D_function(
        X, FIDX, S3, SHORT), IndexError), [X, FIDX, S3, SHORT]),
    "get_1D_function, argument error": (raising(lambda: termview.get_1D_function(
        X, FIDX, S3, values=V3, inputs=X), TypeError), [X, FIDX, S3, V3]),
    "predict_1D_func and call": (lambda: termview.predict_1D_func(FIDX, S3, V3, RIGHT)(X),
                                 [X, FIDX, S3, V3, RIGHT]),
    "shape function": (lambda: W1(inputs=X), [X, W1]),
    "get_2D_function": (lambda: termview.get_2D_function(X, FIDX2, S2, S3, V23),
                        [X, FIDX2, S2, S3, V23]),
    "get_2D_function, second index missing": (raising(lambda: termview.get_2D_function(
        X, FIDX, S2, S3, V23), IndexError), [X, FIDX, S2, S3, V23]),
    "predict_2D_func and call": (lambda: termview.predict_2D_func(FIDX2, S2, S3, V23)(X),
                                 [X, FIDX2, S2, S3, V23]),
    "shape function 2D": (lambda: W2(X), [X, W2]),
}

PURIFY_CALLS = {
    "purifymd_once": (lambda: purify.purifymd_once(M.copy(), [], D), [M, D]),
    "purifymd_once, numpy path": (lambda: purify.purifymd_once(M32.copy(), [], D), [M32, D]),
    "purifymd_once, wrong densities": (raising(lambda: purify.purifymd_once(
        M.copy(), [], D_WRONG), (TypeError, ValueError, IndexError)), [M, D_WRONG]),
    "check_md": (lambda: purify.check_md(M, D), [M, D]),
    "check_md, numpy path": (lambda: purify.check_md(M32), [M32]),
    "purifymd": (lambda: purify.purifymd(M.copy(), [], D, tol=TOL), [M, D, TOL]),
    "purifymd, numpy path": (lambda: purify.purifymd(M32.copy(), [], tol=TOL), [M32, TOL]),
    "purifymd, wrong densities": (raising(lambda: purify.purifymd(
        M.copy(), [], D_WRONG, TOL), (TypeError, ValueError, IndexError)), [M, D_WRONG, TOL]),
}


# The numpy path of the purification runs the literal loop, fibre by fibre.
SLOW = {"purifymd_once, numpy path": 20_000, "check_md, numpy path": 20_000,
        "purifymd, numpy path": 5_000}


@pytest.mark.parametrize("case", sorted(SHAPE_CALLS) + sorted(PURIFY_CALLS))
def test_cheap_calls_stay_flat(case):
    call, inputs = {**SHAPE_CALLS, **PURIFY_CALLS}[case]
    assert_flat(call, inputs, SLOW.get(case, 100_000))


# ---------------------------------------------------------------------------
# The driver and the explainer
# ---------------------------------------------------------------------------

DX = np.random.default_rng(0).uniform(size=(40, 3))
EDGES = np.array([0.0, 0.3, 0.7, 1.0])
NAMES, LO, HI = ["a", "b", "c"], [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]
TABLE, DENSITY = np.arange(9.0).reshape(3, 3), np.ones((3, 3))


def _driver(n_jobs, weighted=True, broken=False):
    def call():
        parents = {"ab": {"fidx": [0, 1], "value_table": TABLE, "split_unique_list": [EDGES, EDGES],
                          "density": DENSITY},
                   "bc": {"fidx": [1, 2], "value_table": TABLE, "split_unique_list": [EDGES, EDGES],
                          "density": DENSITY}}
        children = {"b": {"fidx": [1], "value_table": np.zeros(1),
                          "split_unique_list": [np.array([0.0, 1.0])]}}
        if broken:
            del children["b"]["split_unique_list"]
        purify.purify_interactions(DX, parents, children, weighted, NAMES, LO, HI, TOL,
                                   n_jobs=n_jobs)
    return raising(call, KeyError) if broken else call


DRIVER_INPUTS = [DX, EDGES, NAMES, LO, HI, TABLE, DENSITY, TOL]


@pytest.mark.parametrize("n_jobs, weighted, broken, n", [
    (1, True, False, 10_000), (1, False, False, 10_000), (1, True, True, 10_000),
    (2, True, False, 200),
])
def test_driver_stays_flat(n_jobs, weighted, broken, n):
    assert_flat(_driver(n_jobs, weighted, broken), DRIVER_INPUTS, n)


EST = F.make_random_ebm(3, n_numerical=2, n_categorical=2, n_interactions=2, classifier=True)
EX = F.make_data(EST, 20, 1)
EY = np.ones(2)
EXPLAINER = termview.EBMExplainer(EST)
EXPLAINER.fit(EX)


def _global():
    EXPLAINER.__dict__.pop("data_dict_global_", None)
    return EXPLAINER.get_global_effects(7, 3)


EXPLAINER_CALLS = {
    "EBMExplainer": (lambda: termview.EBMExplainer(estimator=EST), 100_000),
    "fit": (lambda: termview.EBMExplainer(EST).fit(EX), 10_000),
    "update_feature_importance": (lambda: EXPLAINER.update_feature_importance(EX), 30_000),
    "update_effect_importance": (lambda: EXPLAINER.update_effect_importance(X=EX), 30_000),
    "get_main_effect_raw_output": (lambda: EXPLAINER.get_main_effect_raw_output(EX), 30_000),
    "get_interaction_raw_output": (lambda: EXPLAINER.get_interaction_raw_output(EX), 30_000),
    "local_effect_explain": (lambda: EXPLAINER.local_effect_explain(EX[:2], EY), 30_000),
    "local_feature_explain": (lambda: EXPLAINER.local_feature_explain(EX[:2], EY), 30_000),
    "get_global_effects": (_global, 10_000),
    "get_global_effects, stored": (lambda: EXPLAINER.get_global_effects(), 100_000),
    "raw output, wrong columns": (raising(lambda: EXPLAINER.get_main_effect_raw_output(
        EX[:, :1]), IndexError), 30_000),
    "fit, broken estimator": (raising(lambda: termview.EBMExplainer(object()).fit(EX),
                                      AttributeError), 30_000),
}


@pytest.mark.parametrize("case", sorted(EXPLAINER_CALLS))
def test_explainer_stays_flat(case):
    call, n = EXPLAINER_CALLS[case]
    EXPLAINER.get_global_effects()
    assert_flat(call, [EST, EX, EY, EXPLAINER], n)


# ---------------------------------------------------------------------------
# Results that cannot be allocated
# ---------------------------------------------------------------------------

HUGE_ROWS = 2**50   # a result of 2**50 elements needs petabytes


def _huge(*shape):
    return np.broadcast_to(np.zeros((1,) * len(shape)), shape)


def _huge_child():
    """A child whose merged grid has 2**40 cells: spread tables of 8 TiB."""
    wide = np.linspace(0.0, 1.0, 2**20 + 1)
    parent = {"fidx": [0, 1, 2], "value_table": np.zeros((2**20, 1, 1)),
              "split_unique_list": [wide, np.array([0.0, 1.0]), np.array([0.0, 1.0])],
              "density": np.ones((2**20, 1, 1))}
    child = {"fidx": [0, 1], "value_table": np.zeros((1, 2**20)),
             "split_unique_list": [np.array([0.0, 1.0]), wide + 0.5 / 2**20]}
    return {"abc": parent}, {"a x b": child}


MEMORY_ERRORS = {
    "1D result": lambda: termview.get_1D_function(_huge(HUGE_ROWS, 2), [1], S3, V3),
    "1D result, numpy path": lambda: termview.get_1D_function(
        _huge(HUGE_ROWS, 2).astype(np.float16, copy=False), [1], S3, VOBJ),
    "2D result": lambda: termview.predict_2D_func([0, 1], S2, S3, V23)(_huge(HUGE_ROWS, 2)),
    "raw outputs": lambda: EXPLAINER.get_main_effect_raw_output(
        _huge(HUGE_ROWS, EX.shape[1])),
    "main grid": lambda: termview.EBMExplainer.get_global_effects(_fresh(), 2**50),
    "interaction grid": lambda: termview.EBMExplainer.get_global_effects(_fresh(NUMERICAL), 3,
                                                                        2**24),
    "check of a huge table": lambda: purify.check_md(_huge(2**28, 2**28)),
    "purifymd of a huge table": lambda: purify.purifymd(_huge(2**28, 2**28), []),
    "driver, huge merged grid": lambda: purify.purify_interactions(
        np.zeros((0, 3)), *_huge_child(), False, NAMES, LO, HI, n_jobs=1),
}


NUMERICAL = F.make_random_ebm(4, n_numerical=3, n_categorical=0, n_interactions=2)


def _fresh(est=EST):
    e = termview.EBMExplainer(est)
    e.fit(F.make_data(est, 20, 1))
    return e


def expect_memory_error(case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(MemoryError):
            MEMORY_ERRORS[case]()
    # and the process goes on working
    np.testing.assert_array_equal(termview.get_1D_function(X, FIDX, S3, V3, True),
                                  [20.0, 20.0, 30.0])


@pytest.mark.parametrize("case", sorted(MEMORY_ERRORS))
def test_impossible_sizes_raise_memory_error(case):
    if not SANITIZED:
        expect_memory_error(case)
        return
    # The sanitizer's allocator ends the process on an impossible request
    # unless it is told to fail it like malloc does.
    options = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, ASAN_OPTIONS=options + ":allocator_may_return_null=1")
    code = ("import sys; sys.path.insert(0, %r); import test_resources; "
            "test_resources.expect_memory_error(%r)" % (os.path.dirname(__file__), case))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0 and "AddressSanitizer: out-of-memory" in done.stderr \
            and "in operator new" in done.stderr:
        # (the sanitizer's operator new aborts where the plain one throws
        # std::bad_alloc, which the bindings turn into MemoryError)
        pytest.skip("operator new of the sanitizer build does not throw")
    assert done.returncode == 0, done.stderr[-4000:]


def _openmp_runtime():
    from velmora.models import _openmp
    return _openmp.OPENMP_RUNTIME


# Per runtime: the variable that chooses its spin, and how long an idle
# thread waits (as the runtime reports it) when the package chose.
_OWN_SPIN = {"libgomp": "GOMP_SPINCOUNT", "libomp": "KMP_BLOCKTIME"}


@pytest.mark.parametrize("preset", ["none", "OMP_WAIT_POLICY", "runtime's own"])
def test_loading_the_modules_leaves_the_environment_as_it_was(preset):
    runtime = _openmp_runtime()
    if not runtime or not sys.platform.startswith("linux"):
        pytest.skip("built without OpenMP")
    family = runtime.split(".so")[0]
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", *_OWN_SPIN.values())}
    if preset == "OMP_WAIT_POLICY":
        env["OMP_WAIT_POLICY"] = "active"
    elif preset != "none":
        env[_OWN_SPIN[family]] = "5"
    code = ("import os, json, ctypes; before = dict(os.environ); "
            "import velmora.models.xgb2.purify, velmora.models.ebm.termview; "
            "maps = [os.path.basename(l.rstrip()) for l in open('/proc/self/maps')]; "
            "blocktime = ctypes.CDLL(%r).kmp_get_blocktime() if %r == 'libomp' else None; "
            "print(json.dumps([dict(os.environ) == before, sorted({m.split('.so')[0] for m in maps "
            "if m.startswith(('libgomp.so', 'libomp.so', 'libiomp5.so'))}), blocktime]))"
            % (runtime, family))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    unchanged, runtimes, blocktime = __import__("json").loads(done.stdout)
    assert unchanged
    # The runtime the modules link, and no other, whoever loaded it first.
    assert runtimes == [family]
    if family == "libomp":
        assert blocktime == {"none": 0, "OMP_WAIT_POLICY": 2**31 - 1, "runtime's own": 5}[preset]


# ---------------------------------------------------------------------------
# Fresh processes: allocation failures while the GIL is released, and what a
# large call leaves behind
# ---------------------------------------------------------------------------

ADDRESS_LIMITS = """
import resource
import numpy as np
from velmora.models.xgb2.purify import purifymd
def vm_size():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
rng = np.random.default_rng(0)
outcomes = {"MemoryError": 0, "returned": 0}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Scratch first grown for a smaller table (on one thread; on several, whose
# threads are started then), so that the limited calls grow it further.
for warm, shape in [((20, 30), (400, 600)), ((6000, 400), (600, 900))]:
    purifymd(rng.normal(size=warm), [], rng.uniform(0.5, 1.0, size=warm), tol=1e-6)
    table = rng.normal(size=shape)
    dens = rng.uniform(0.5, 1.0, size=shape)
    for kib in range(64, 513, 16):
        t = table.copy()
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + kib * 1024, hard))
        try:
            purifymd(t, [], dens, tol=1e-6)
            outcomes["returned"] += 1
        except MemoryError:
            outcomes["MemoryError"] += 1
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcomes)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves address space of its own")
@pytest.mark.parametrize("threads", ["1", None])
def test_allocation_failures_inside_the_purification_loop_raise_memory_error(threads):
    """Every address-space limit from 64 to 512 KiB above what the process
    holds: MemoryError or a normal return, never a fatal error."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = threads
    proc = subprocess.run([sys.executable, "-c", ADDRESS_LIMITS], capture_output=True,
                          text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "Fatal" not in proc.stderr, proc.stderr[-3000:]
    assert "MemoryError" in proc.stdout


LEFT_BEHIND = """
import os, time
import numpy as np
from velmora.models.xgb2 import _pool
from velmora.models.xgb2.purify import purify_interactions
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def threads():
    return len(os.listdir("/proc/self/task"))
rng = np.random.default_rng(0)
x = rng.uniform(size=(200, 3))
def drive(side, n):
    edges = np.linspace(0.0, 1.0, side + 1)
    parents = {"p%d" % k: {"fidx": [k % 2, 2], "value_table": rng.normal(size=(side, side)),
                           "split_unique_list": [edges, edges],
                           "density": rng.uniform(0.5, 1.0, size=(side, side))}
               for k in range(n)}
    purify_interactions(x, parents, {}, True, ["a", "b", "c"], [0] * 3, [1] * 3, tol=1e-6)
drive(60, 2)
base_rss, base_threads = rss(), threads()
drive(1200, 16)
busy_threads = threads()
time.sleep(getattr(_pool, "IDLE_SECONDS", 2.0) + 2.0)
first = threads() - base_threads
drive(1200, 16)
time.sleep(getattr(_pool, "IDLE_SECONDS", 2.0) + 2.0)
print(busy_threads, first, threads() - base_threads, (rss() - base_rss) >> 20)
"""


@pytest.mark.skipif(SANITIZED, reason="resident memory is not checked under the sanitizer")
def test_a_large_driver_call_leaves_no_threads_behind():
    """The kept threads (and the OpenMP team each made) end once idle, and
    the memory they held is given back."""
    proc = subprocess.run([sys.executable, "-c", LEFT_BEHIND], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    busy, extra_threads, extra_again, grown_mib = map(int, proc.stdout.split())
    if _openmp.OPENMP_RUNTIME.startswith(("libomp", "libiomp")):
        # LLVM's runtime keeps the workers of ended teams in one pool of its
        # own for the next teams: bounded (a second call reuses them), not gone.
        assert extra_again <= extra_threads < busy, proc.stdout
    else:
        assert extra_threads <= 0 and extra_again <= 0, proc.stdout
    assert grown_mib < 64, proc.stdout


def _handler_name(a):
    try:
        from numpy._core.multiarray import get_handler_name
    except ImportError:
        from numpy.core.multiarray import get_handler_name
    return get_handler_name(a)


# (cells at first, cells after resize): within small blocks, small to mapped,
# mapped to small, mapped to larger mapped.
@pytest.mark.parametrize("first, then", [(10, 3000), (10, 2_000_000), (2_000_000, 10),
                                         (2_000_000, 3_000_000)])
def test_arrays_made_on_a_kept_thread_keep_their_data(first, then):
    """Arrays made on a kept thread (its own data allocator) are zeroed when
    asked, keep their data through a resize across the mapped-block size, and
    are freed by another thread; arrays made elsewhere keep numpy's allocator."""
    import threading
    from velmora.models.xgb2 import _pool

    made = {}

    def run():
        _pool._use_mapped_memory()
        a = np.arange(first, dtype=np.float64)
        a.resize(then, refcheck=False)
        made.update(a=a, zeros=np.zeros(then), name=_handler_name(a))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    a, zeros = made.pop("a"), made.pop("zeros")
    kept = min(first, then)
    np.testing.assert_array_equal(a[:kept], np.arange(kept, dtype=np.float64))
    assert not a[kept:].any() and not zeros.any()
    a[:] = 1.0
    zeros[:] = 2.0
    assert a.sum() == then and zeros.sum() == 2 * then
    assert made["name"] == "velmora_mapped_pages"
    assert _handler_name(np.zeros(then)) != "velmora_mapped_pages"
    del a, zeros
