"""The folding of marginal tables into child records (purify_interactions'
write-back) on the inputs its kernels are for and just beside them: grids
with infinite outer edges, rows on edges, at +-inf and NaN, a truth value
that runs code.  Everything is checked against the literal numpy rendering in
reference_driver, bit for bit."""

import copy
from unittest import mock

import joblib
import numpy as np
import pytest
from hypothesis import given, strategies as st

import reference_driver as ref
import reference_purify
import velmora.models.xgb2.purify as purify
from test_driver import NAMES, assert_agree, recorder, run

INF = np.inf


def run_one(module, x, parents, children, weighted, xmin, xmax):
    """One driver call on copies of the records, get_predict_func replaced by a
    recorder and the reference purifymd as the worker on both sides."""
    pa, ch = copy.deepcopy(parents), copy.deepcopy(children)
    calls, fake = recorder()
    with mock.patch.object(module, "get_predict_func", fake), \
            mock.patch.object(purify, "purifymd", reference_purify.purifymd), \
            joblib.parallel_config(backend="threading"):
        res = run(module.purify_interactions, x, pa, ch, weighted, NAMES, xmin, xmax, n_jobs=1)
    return res, pa, ch, calls


def run_both(*args):
    return [run_one(module, *args) for module in (purify, ref)]


def parent(fidx, splits, rng):
    splits = [np.asarray(s, dtype=float) for s in splits]
    shape = tuple(len(s) - 1 for s in splits)
    return {"fidx": list(fidx), "value_table": rng.normal(size=shape),
            "split_unique_list": splits, "density": rng.integers(1, 4, size=shape).astype(float)}


def child(fidx, splits, rng):
    splits = [np.asarray(s, dtype=float) if isinstance(s, np.ndarray) else s for s in splits]
    shape = tuple(len(s) - 1 for s in splits)
    return {"fidx": list(fidx), "density": 1, "value_table": rng.normal(size=shape),
            "value_vector": [], "order_idx_list": [], "split_unique_list": splits,
            "predict_func": None}


def records(outer=(-INF, INF), child_split=None):
    """Three-feature and two-feature parents as a tree booster gives them (outer
    edges -inf and +inf), sharing sub-effects with each other and with the
    existing children, whose grids differ."""
    lo, hi = outer
    rng = np.random.default_rng(5)
    parents = {
        "p1": parent([0, 1, 2], [[lo, 0, 1, hi], [lo, 0.5, hi], [lo, -1, 0, 2, hi]], rng),
        "p2": parent([0, 1, 3], [[lo, 0.5, 1, hi], [lo, 0, 0.5, hi], [lo, 1, hi]], rng),
        "p3": parent([0, 1], [[lo, 1, 2, hi], [lo, -0.5, hi]], rng),
        "p4": parent([1, 2], [[lo, 0.5, 1.5, hi], [lo, 0, hi]], rng),
    }
    children = {
        "a x c": child([0, 1], [np.array([lo, 0.25, hi]), np.array([lo, 0, 1, hi])], rng),
        "c": child([0], [np.array([lo, 2, hi]) if child_split is None else child_split], rng),
    }
    return parents, children


def rows(kind):
    """Rows of 4 features: values between the edges, on them (the first, an
    inner one, the last finite one), at +-inf, NaN."""
    rng = np.random.default_rng(11)
    x = rng.choice([-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0], size=(60, 4))
    if kind == "inf":
        x[::7, 0] = INF
        x[3::7, 1] = -INF
        x[5::9, 2] = INF
    elif kind == "nan":
        x[::5, 1] = np.nan
        x[2::6, 0] = np.nan
    elif kind == "all":
        x[::7, 0] = INF
        x[1::7, 1] = -INF
        x[2::7, 2] = np.nan
        x[3::7, 3] = np.nan
    return x


# ------------------------------------------------------------- cell counts

@pytest.mark.parametrize("xkind", ["plain", "inf", "nan", "all"])
@pytest.mark.parametrize("outer", [(-INF, INF), (-2.0, 3.0), (-1.0, 2.0)],
                         ids=["infinite", "at the data's range", "inside it"])
def test_counts_on_grids_with_infinite_or_finite_outer_edges(xkind, outer):
    # Finite outer edges at the data's extremes put rows on the last edge of
    # every grid (the closed last cell); inside the range rows fall outside.
    parents, children = records(outer)
    both = run_both(rows(xkind), parents, children, True, [-3.0] * 4, [4.0] * 4)
    assert_agree(both)
    assert both[0][0] == ("ok", None)


@pytest.mark.parametrize("xkind", ["plain", "all"])
@pytest.mark.parametrize("layout", ["fortran", "view", "rows 0", "row 1"])
def test_counts_of_other_matrix_layouts(xkind, layout):
    x = rows(xkind)
    x = {"fortran": np.asfortranarray(x), "view": np.hstack([x, x])[:, ::2],
         "rows 0": x[:0], "row 1": x[:1]}[layout]
    parents, children = records()
    assert_agree(run_both(x, parents, children, True, [-3.0] * 4, [4.0] * 4))


@pytest.mark.parametrize("child_split", [[-INF, 0.75, INF], np.array([-INF, 0.75, INF], dtype=np.float32)],
                         ids=["list", "float32"])
def test_grids_with_edges_no_record_had_as_an_array(child_split):
    # A child's split the kernels cannot read goes the numpy way; its edges then
    # reach later grids of that child, which the per-row codes do not know.
    parents, children = records(child_split=child_split)
    assert_agree(run_both(rows("all"), parents, children, True, [-3.0] * 4, [4.0] * 4))


@st.composite
def problems(draw):
    lattice = [-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0]
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))

    def splits():
        inner = sorted(draw(st.sets(st.sampled_from(lattice), min_size=1, max_size=4)))
        lo = draw(st.sampled_from([-INF, -3.0, inner[0]]))
        hi = draw(st.sampled_from([INF, 3.0, inner[-1]]))
        edges = [e for e in [lo] + inner + [hi]]
        return np.unique(edges) if len(np.unique(edges)) >= 2 else np.array([-INF, INF])

    parents = {}
    for p in range(draw(st.integers(1, 4))):
        fidx = sorted(draw(st.permutations(range(4)))[:draw(st.integers(1, 3))])
        parents["p%d" % p] = parent(fidx, [splits() for _ in fidx], rng)
    children = {}
    for _ in range(draw(st.integers(0, 3))):
        fidx = sorted(draw(st.permutations(range(4)))[:draw(st.integers(1, 2))])
        children[" x ".join(sorted(NAMES[f] for f in fidx))] = child(fidx, [splits() for _ in fidx], rng)
    values = lattice + [0.25, 3.0, -3.0, INF, -INF, np.nan]
    x = rng.choice(values, size=(draw(st.sampled_from([0, 1, 9, 40])), 4))
    return x, parents, children


@given(problems(), st.booleans())
def test_matches_reference_with_infinite_edges_and_values(problem, weighted):
    x, parents, children = problem
    assert_agree(run_both(x, parents, children, weighted, [-3.0] * 4, [3.0] * 4))


# -------------------------------------------- the truth of weighted_purification

class Truth:
    """A weighted_purification flag that counts how often its truth is taken."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def __bool__(self):
        self.calls += 1
        return self.value

    def __deepcopy__(self, memo):
        return self


@pytest.mark.parametrize("value", [True, False])
@pytest.mark.parametrize("xkind", ["float64", "float32"])
@pytest.mark.parametrize("bounds", ["float", "int"])
def test_truth_of_weighted_is_taken_once_per_density(value, xkind, bounds):
    # numpy's steps take bool(weighted_purification) once per density table;
    # so must the compiled driver, whichever inputs the kernels could take.
    x = rows("plain").astype(xkind)
    xmin, xmax = ([-3.0] * 4, [4.0] * 4) if bounds == "float" else ([-3] * 4, [4] * 4)
    parents, children = records((-3.0, 4.0))
    flags = [Truth(value), Truth(value)]
    both = [run_one(module, x, parents, children, flag, xmin, xmax)
            for module, flag in zip((purify, ref), flags)]
    assert_agree(both)
    assert flags[0].calls == flags[1].calls > 0


def test_failing_truth_of_weighted_is_taken_once():
    class Broken:
        calls = 0

        def __bool__(self):
            Broken.calls += 1
            raise ZeroDivisionError

    parents, children = records()
    counts = []
    for module in (purify, ref):
        Broken.calls = 0
        res, *_ = run_one(module, rows("plain"), parents, children, Broken(), [-3.0] * 4, [4.0] * 4)
        counts.append((res, Broken.calls))
    assert counts[0] == counts[1] == (("err", ZeroDivisionError), 1)


# ------------------------------------------------------------ which path ran

counted = pytest.mark.skipif(not hasattr(purify, "__path_counts__"),
                             reason="built without VELMORA_PATH_COUNTS")


def fold_paths(x, weighted, xmin=(-3.0,) * 4, xmax=(4.0,) * 4, child_split=None):
    parents, children = records(child_split=child_split)
    purify.__path_counts__()
    res, *_ = run_one(purify, x, parents, children, weighted, list(xmin), list(xmax))
    assert res == ("ok", None)
    counts = purify.__path_counts__()
    return counts.get("fold_existing", (0, 0)), counts.get("fold_new", (0, 0))


@counted
@pytest.mark.parametrize("x, weighted, kw, fast", [
    (rows("all"), True, {}, True),
    (np.asfortranarray(rows("all")), np.True_, {}, True),
    (rows("plain"), 1, {}, True),
    (rows("plain"), False, {}, True),
    (rows("plain"), False, {"xmin": np.full(4, -3.0), "xmax": np.full(4, 4.0)}, True),
    (rows("plain").astype(np.float32), True, {}, False),
    (rows("plain"), Truth(True), {}, False),
    (rows("plain"), False, {"xmin": (-3,) * 4}, False),
    (rows("plain"), False, {"xmin": np.full(4, -3.0, dtype=np.float32)}, False),
])
def test_fold_inputs_take_their_path(x, weighted, kw, fast):
    existing, new = fold_paths(x, weighted, **kw)
    for fast_count, literal_count in (existing, new):
        assert (fast_count > 0, literal_count > 0) == (fast, not fast), (existing, new)


@counted
def test_a_child_split_the_kernels_cannot_read_sends_its_folds_to_numpy():
    existing, new = fold_paths(rows("plain"), True, child_split=[-INF, 0.75, INF])
    assert existing[0] > 0 and existing[1] > 0 and new == (new[0], 0)


@pytest.mark.parametrize("spread", ["even", "bunched"])
@pytest.mark.parametrize("three", [False, True])
def test_counts_on_many_edges(spread, three):
    # Grids of some thirty edges per feature (a union of a few hundred edges
    # per column, counted through the bucket index of the fine counts), rows
    # on, next to and between the edges, at +-inf and NaN; pairs only (no row
    # codes kept) or a three-feature parent too.
    rng = np.random.default_rng(len(spread) + three)
    lattice = np.round(rng.normal(size=400), 2) if spread == "even" else np.r_[
        np.linspace(-1, 1, 150), np.linspace(-1, 1, 150) + 1e-9]
    lattice = np.unique(lattice)

    def splits():
        return np.r_[-INF, np.sort(rng.choice(lattice, 30, replace=False)), INF]

    parents = {"p%d" % p: parent(f, [splits() for _ in f], rng)
               for p, f in enumerate([[0, 1], [1, 2], [0, 3], [2, 3]] + ([[0, 1, 2]] if three else []))}
    children = {"a": child([0], [splits()], rng)}
    on = rng.choice(lattice, size=(3000, 4))
    x = np.r_[on, np.nextafter(on, INF), rng.normal(size=(3000, 4)),
              [[INF, -INF, np.nan, 0.0], [np.nan, INF, -INF, -0.0]]]
    assert_agree(run_both(x, parents, children, True, [-3.0] * 4, [3.0] * 4))
