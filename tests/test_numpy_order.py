"""The summation model of numpy_order, bit for bit against numpy itself: fibre
sums, means, weighted means and weight sums of tables of 1 to 4 axes in C, F
and non-contiguous layouts, and long runs across numpy's buffer size."""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import numpy_order as no


def bits(v):
    """A float's identity including the sign of zero; all NaNs alike."""
    v = float(v)
    return "nan" if math.isnan(v) else (v, math.copysign(1.0, v))


def hostile_values(rng, n, signed=True):
    """Values whose sum depends on the order of the additions: random
    mantissas over 120 binary orders of magnitude, some zeros of both signs."""
    v = rng.standard_normal(n) * np.exp2(rng.integers(-60, 60, n).astype(float))
    if not signed:
        v = np.abs(v)
    pick = rng.random(n)
    v[pick < 0.05] = 0.0
    v[pick > 0.97] = -0.0
    return v


LAYOUTS = ["C", "F", "step", "reversed", "transposed"]


def make_table(rng, shape, layout, signed=True):
    """A float64 array of `shape` whose memory layout is `layout`."""
    size = int(np.prod(shape))
    if layout == "C":
        return hostile_values(rng, size, signed).reshape(shape)
    if layout == "F":
        return np.asfortranarray(hostile_values(rng, size, signed).reshape(shape))
    if layout == "step":  # every other element along each axis
        big = hostile_values(rng, size * 2 ** len(shape), signed).reshape([2 * s for s in shape])
        return big[tuple(slice(None, None, 2) for _ in shape)]
    if layout == "reversed":
        base = hostile_values(rng, size, signed).reshape(shape)
        return base[tuple(slice(None, None, -1) for _ in shape)]
    base = hostile_values(rng, size, signed).reshape(shape[::-1])
    return base.T


def fibres(shape):
    """Every fibre index (axis, index tuple) of a table of `shape`."""
    for axis in range(len(shape)):
        rest = [s for k, s in enumerate(shape) if k != axis]
        for p in np.ndindex(*rest):
            idx = list(p)
            idx.insert(axis, slice(None))
            yield tuple(idx)


# Axis lengths around the boundaries of the pairwise sum (8, 128, 2 * 128).
LENGTHS = [1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 136, 255, 256, 257, 300]


@st.composite
def tables(draw):
    ndim = draw(st.integers(1, 4))
    budget = 4000
    shape = []
    for _ in range(ndim):
        cap = max(1, budget // max(1, int(np.prod(shape or [1]))) // 2 ** (ndim - len(shape) - 1))
        options = [s for s in LENGTHS if s <= cap] or [1]
        shape.append(draw(st.sampled_from(options)))
    layout = draw(st.sampled_from(LAYOUTS))
    wlayout = draw(st.sampled_from(LAYOUTS))
    seed = draw(st.integers(0, 2 ** 32 - 1))
    return tuple(shape), layout, wlayout, seed


@given(tables(), st.booleans())
def test_fibre_sums_and_averages_are_numpys(case, signed_weights):
    shape, layout, wlayout, seed = case
    rng = np.random.default_rng(seed)
    mat = make_table(rng, shape, layout)
    w = make_table(rng, shape, wlayout, signed=signed_weights)
    for idx in fibres(shape):
        x, wf = mat[idx], w[idx]
        assert bits(np.sum(wf)) == bits(no.weight_sum(wf))
        assert bits(x.sum()) == bits(no.reduce_add(x))
        assert bits(np.average(x)) == bits(no.mean(x))
        if np.sum(wf) != 0:
            with np.errstate(all="ignore"):
                expect = np.average(x, weights=wf)
            assert bits(expect) == bits(no.weighted_mean(x, wf))


@pytest.mark.parametrize("n", [8191, 8192, 8193, 9000, 16384, 16385, 20000])
@pytest.mark.parametrize("stride", [1, 3, -1, -2])
def test_long_runs_across_the_buffer_size(n, stride):
    rng = np.random.default_rng(n * 7 + stride)
    base = hostile_values(rng, n * abs(stride))
    run = base[::stride][:n]
    assert bits(run.sum()) == bits(no.reduce_add(run))
    w = np.abs(hostile_values(rng, n * abs(stride)))[::stride][:n]
    assert bits(np.average(run, weights=w)) == bits(no.weighted_mean(run, w))


@pytest.mark.parametrize("bufsize", [1024, 4096, 8192 * 2])
def test_the_buffer_size_in_force_is_the_chunk(bufsize):
    rng = np.random.default_rng(bufsize)
    run = hostile_values(rng, 3 * bufsize + 17)[::-1]
    old = np.setbufsize(bufsize)
    try:
        got = run.sum()
        model = no.reduce_add(run)
    finally:
        np.setbufsize(old)
    assert bits(got) == bits(model)


def test_chunking_follows_the_numpy_generation():
    # numpy 1.x cuts every reduction into buffer-sized pieces; numpy 2.3 and
    # later pass a float64 run whole (2.0 to 2.2 are left to the probe).
    version = np.lib.NumpyVersion(np.__version__)
    if version < "2.0.0":
        assert no.chunked()
    elif version >= "2.3.0":
        assert not no.chunked()


@pytest.mark.parametrize("values", [
    [-0.0], [-0.0] * 7, [-0.0] * 8, [-0.0] * 200, [0.0, -0.0], [],
])
def test_a_sum_of_zeros_is_positive_zero(values):
    run = np.array(values, dtype=float)
    assert bits(run.sum()) == bits(no.reduce_add(run)) == (0.0, 1.0)


@pytest.mark.parametrize("w", [
    [1.0, 0.0, -1.0, 1e-300],                                  # 1e-300 survives
    [1e16, 1, 1, 1, 1, 1, 1, 1, -1e16],                        # eight lanes then the tail
    [1.0, -1.0],
    [1e308, 1e308, -1e308],                                    # inf on the way
])
def test_weight_sums_that_cancel(w):
    w = np.array(w, dtype=float)
    with np.errstate(all="ignore"):
        assert bits(np.sum(w)) == bits(no.weight_sum(w))
        assert (np.sum(w) > 0) == (no.weight_sum(w) > 0)
