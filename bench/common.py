"""What the benchmarks share: timing, memory, the fixture model, the machine
line and the ratio tables.  Importing it puts tests/ on the path, so that the
benchmarks run the very references (tests/reference_*.py) and fixtures the
test suite checks the modules against."""

import gc
import os
import sys
import threading
import time
import tracemalloc

import numpy as np

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

import ebm_fixture as F  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


# --- the machine -----------------------------------------------------------

def machine_line():
    """Cores, OpenMP setting and load average: what the figures depend on."""
    load = os.getloadavg()
    return "cpus %d, OMP_NUM_THREADS=%s, load average %.2f %.2f %.2f (1, 5, 15 min)" % (
        os.cpu_count(), os.environ.get("OMP_NUM_THREADS", "unset"), *load)


# --- timing ----------------------------------------------------------------

def seconds(fn, repeat=5, inner=1, min_time=None, summary=min):
    """Seconds per call of fn(): `summary` (best, by default) of `repeat`
    rounds of `inner` calls.  With `min_time`, rounds stop once that many
    seconds have passed (at least one round, at most `repeat`)."""
    times = []
    start = time.perf_counter()
    while len(times) < repeat:
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - t0) / inner)
        if min_time is not None and time.perf_counter() - start >= min_time:
            break
    return summary(times)


# --- memory ----------------------------------------------------------------

def rss():
    """Resident set size of this process, bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def available():
    """MemAvailable of the machine, bytes."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def traced_peak(fn):
    """(peak bytes of numpy and Python allocations during fn(), its result)."""
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    out = fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    return peak, out


def measure(fn):
    """(seconds, peak RSS above the start, peak traced bytes) of one fn():
    RSS sampled every millisecond by a thread, traced by tracemalloc."""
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


def megabytes(b):
    return "%.1f MB" % (b / 1e6)


# --- models ----------------------------------------------------------------

def ebm_model(seed=0, p=20, q=20, bins=256, pair_bins=32, agree=False):
    """The fixture estimator: `p` numerical features of `bins` bins and `q`
    random pairs of `pair_bins` x `pair_bins` bins, or with `agree` pairs on
    the main effects' edges (`bins` x `bins`)."""
    rng = np.random.default_rng(seed)
    features = []
    if agree:
        pair_bins = bins
    for _ in range(p):
        edges = np.sort(rng.uniform(-3, 3, size=bins - 1))
        pair_edges = edges.copy() if agree else np.sort(rng.uniform(-3, 3, size=pair_bins - 1))
        features.append(F.numerical(edges, rng.normal(size=bins + 1), pair_edges=pair_edges,
                                    min=-4.0, max=4.0))
    pairs = [(a, b) for a in range(p) for b in range(p) if a < b]
    pairs = [pairs[i] for i in rng.permutation(len(pairs))[:q]]
    inter = [(a, b, rng.normal(size=(pair_bins + 1, pair_bins + 1))) for a, b in pairs]
    return F.make_ebm(features, inter)


# --- tables ----------------------------------------------------------------

def ratio(reference, compiled):
    """How many times the compiled side is faster."""
    return reference / max(compiled, 1e-12)


class Table:
    """Rows printed as they are measured, under a header.  Columns are
    (title, printf format); the string "|" is a separator column."""

    def __init__(self, *columns):
        self.columns = columns
        titles = []
        for c in columns:
            if c == "|":
                titles.append("|")
            else:
                title, fmt = c
                width = len(fmt % 0)
                titles.append(title.ljust(width) if fmt.startswith("%-") else title.rjust(width))
        head = " ".join(titles)
        print(head)
        print("-" * len(head))

    def row(self, *values):
        it = iter(values)
        print(" ".join("|" if c == "|" else c[1] % next(it) for c in self.columns))
