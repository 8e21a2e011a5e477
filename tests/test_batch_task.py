"""The driver's batch task on a worker thread, where it purifies its parents
together without Python between them, against the per-parent worker in the
main thread: the same results bit for bit, the same warnings in the same
order, the same errors."""

import threading
import warnings

import numpy as np
import pytest

import velmora.models.xgb2 as xgb2
import velmora.models.xgb2.purify  # noqa: F401 - sets the task types
from compare import assert_same


def on_thread(fn):
    """fn() in a thread of its own: its result, or its exception raised here."""
    out = {}

    def run():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - raised again in the caller
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out["result"]


def rec(table, density="ones"):
    if isinstance(density, str):
        density = np.random.default_rng(table.size).uniform(0.5, 3.0, size=table.shape)
    return {"fidx": list(range(table.ndim)), "value_table": table, "density": density,
            "split_unique_list": []}


def normal(*shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape)


def counts(*shape, seed=1):
    """Cell counts as histogramdd gives them: float64, not C-contiguous."""
    rng = np.random.default_rng(seed)
    edges = [np.linspace(-2, 2, s + 1) for s in shape]
    return np.histogramdd(rng.normal(size=(4000, len(shape))), bins=edges)[0]


def with_nan():
    t = normal(9, 8, seed=4)
    t[3, 2] = np.nan
    return t


CASES = {
    # name: (parents, tol)
    "plain, 1-D to 3-D": ([rec(normal(40, 30)), rec(normal(6, 5, 4, seed=2)), rec(normal(17)),
                           rec(normal(33, 31, seed=3), counts(33, 31))], 1e-3),
    "densities of every kind": ([rec(normal(12, 9), None), rec(normal(12, 9), np.ones((12, 9), int)),
                                 rec(normal(12, 9), np.arange(108).reshape(12, 9) % 3 == 0),
                                 rec(normal(12, 9), np.zeros((12, 9))),
                                 rec(normal(12, 9), np.full((12, 9), 2 ** 60, np.int64))], 1e-6),
    "extents of one": ([rec(normal(1, 7)), rec(normal(7, 1)), rec(normal(1)),
                        rec(normal(3, 1, 4))], 1e-6),
    # an F-ordered table, then plain ones: the task's own steps from there on
    "ordinary, then plain": ([rec(normal(20, 10)), rec(np.asfortranarray(normal(10, 20))),
                              rec(normal(20, 10, seed=5))], 1e-3),
    "a flag, then plain": ([rec(normal(9, 8)), rec(with_nan()), rec(normal(9, 8, seed=6))], 1e-3),
    "stalls above tol": ([rec(normal(16, 16) * 1e6), rec(normal(16, 16, seed=7))], 1e-300),
    "already pure": ([rec(np.zeros((5, 4))), rec(normal(5, 4))], 1e9),
    "tol of numpy's float64": ([rec(normal(8, 9)), rec(normal(9, 8, seed=9))], np.float64(1e-4)),
    "tol of another type": ([rec(normal(8, 9))], np.float32(1e-4)),
    "dtype with metadata": ([rec(normal(6, 5).astype(np.dtype(float, metadata={"unit": "m"})))],
                            1e-6),
}


def outcome(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
    return result, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("name", CASES)
def test_batch_equals_the_worker(name):
    parents, tol = CASES[name]
    worker, batch = xgb2._parallel_purify_type(tol), xgb2._purify_batch_type(tol)
    saved = [p["value_table"].copy() for p in parents]
    want, want_warned = outcome(lambda: [worker(p) for p in parents])
    got, warned = outcome(lambda: on_thread(lambda: batch(parents)))
    assert type(got) is list
    assert_same(got, want)
    assert warned == want_warned
    for p, (_, table), (_, expect), s in zip(parents, got, want, saved):
        assert table.dtype is p["value_table"].dtype  # copy.copy keeps the descriptor
        assert table.flags.c_contiguous == expect.flags.c_contiguous
        assert table is not p["value_table"] and p["value_table"].tobytes() == s.tobytes()


@pytest.mark.parametrize("bad, error", [
    ({"density": None}, KeyError),
    ({"value_table": normal(4, 3)}, KeyError),
    ({"value_table": normal(4, 3), "density": np.ones((3, 4))}, TypeError),
    ([], TypeError),
])
def test_batch_errors_equal_the_workers(bad, error):
    parents = [rec(normal(30, 20)), rec(normal(20, 30, seed=8)), bad, rec(normal(5, 5))]
    worker, batch = xgb2._parallel_purify_type(1e-3), xgb2._purify_batch_type(1e-3)
    with pytest.raises(error) as want:
        [worker(p) for p in parents]
    with pytest.raises(error) as got:
        on_thread(lambda: batch(parents))
    assert str(got.value) == str(want.value)


def test_a_replaced_copy_is_called_for_every_parent():
    import copy as copy_module
    from unittest import mock
    parents = [rec(normal(10, 9)), rec(normal(9, 10, seed=10))]
    seen = []

    def logged(x):
        seen.append(x)
        return x.copy()
    batch = xgb2._purify_batch_type(1e-3)
    want = [xgb2._parallel_purify_type(1e-3)(p) for p in parents]
    patches = [mock.patch.object(copy_module, "copy", logged)]
    if isinstance(getattr(copy_module, "_copy_dispatch", None), dict):
        patches.append(mock.patch.dict(copy_module._copy_dispatch, {np.ndarray: logged}))
    for patch in patches:
        seen.clear()
        with patch:
            got = on_thread(lambda: batch(parents))
        assert [s is p["value_table"] for s, p in zip(seen, parents)] == [True, True]
        assert_same(got, want)
