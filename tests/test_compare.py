"""The comparison policy of compare.py: what counts as "the same as numpy"."""

import numpy as np
import pytest

from compare import Close, assert_same, assert_same_outcome, outcome

QUIET_NAN = np.array([0x7FF8000000000000], dtype=np.uint64).view(np.float64)
NEG_NAN = np.array([0xFFF8000000000001], dtype=np.uint64).view(np.float64)
SIGNALLING_NAN = np.array([0x7FF0000000000001], dtype=np.uint64).view(np.float64)


def f(*v, dtype=float):
    return np.array(v, dtype=dtype)


AGREE = [
    (f(1.0, np.nan), f(1.0, np.nan)),
    (NEG_NAN, QUIET_NAN),                               # NaN sign and payload not compared
    (f(-0.0, 0.0), f(-0.0, 0.0)),
    (f(np.nan, -0.0, dtype=">f8"), f(np.nan, -0.0, dtype=">f8")),
    (f(complex(1, -0.0), dtype=complex), f(complex(1, -0.0), dtype=complex)),
    (np.array(["NaT"], "M8[s]"), np.array(["NaT"], "M8[s]")),
    (float("nan"), float("nan")),
    ({"a": [f(0.0), (1, "x")], "b": None}, {"a": [f(0.0), (1, "x")], "b": None}),
    (np.array([f(np.nan), 2], dtype=object), np.array([f(np.nan), 2], dtype=object)),
]

DIFFER = [
    (f(0.0), f(-0.0)),
    (f(complex(1, 0.0), dtype=complex), f(complex(1, -0.0), dtype=complex)),  # imaginary sign
    (SIGNALLING_NAN, QUIET_NAN),
    (SIGNALLING_NAN.astype(">f8"), QUIET_NAN.astype(">f8")),
    (f(np.nan), f(np.inf)),
    (f(1.0), f(1.0, dtype=np.float32)),
    (f(1.0, 2.0), f(1.0, 2.0).reshape(2, 1)),
    (f(1.0).view(np.matrix), f(1.0)),
    (0.0, -0.0),
    (np.float64(1.0), 1.0),
    ([1.0], (1.0,)),
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
    (np.array([f(-0.0)], dtype=object), np.array([f(0.0)], dtype=object)),
    (1, True),
]


@pytest.mark.parametrize("got, want", AGREE)
def test_equal_values_agree(got, want):
    assert_same(got, want)


@pytest.mark.parametrize("got, want", DIFFER)
def test_different_values_are_told_apart(got, want):
    with pytest.raises(AssertionError):
        assert_same(got, want)


def test_tolerance_holds_where_it_is_given_only():
    want = {"importance": f(1.0, 0.0), "scores": f(1.0, 0.0)}
    rounded = {"importance": f(1.0 + 1e-15, -0.0), "scores": f(1.0, 0.0)}
    assert_same(rounded, want, close=Close(1e-12, keys=["importance"]))
    with pytest.raises(AssertionError):
        assert_same(rounded, want)
    with pytest.raises(AssertionError):
        assert_same({"importance": f(1.0), "scores": f(1.0 + 1e-15)},
                    {"importance": f(1.0), "scores": f(1.0)}, close=Close(1e-12, keys=["importance"]))
    with pytest.raises(AssertionError):  # NaN only where the reference has NaN
        assert_same(f(np.nan), f(1.0), close=Close(1e-3))


def test_callables_compared_on_the_probe():
    probe = f(1.0, -2.0)
    assert_same(np.negative, lambda x: -x, probe=probe)
    with pytest.raises(AssertionError):
        assert_same(np.negative, lambda x: 0.0 - x, probe=f(0.0))    # -0.0 against 0.0
    with pytest.raises(AssertionError):
        assert_same(np.negative, np.positive)                      # no probe: identity


def test_outcomes():
    def bad():
        raise ValueError("x")

    assert_same_outcome(outcome(bad), outcome(bad))
    with pytest.raises(AssertionError):
        assert_same_outcome(outcome(bad), outcome(lambda: None))
    with pytest.raises(AssertionError):
        assert_same_outcome(outcome(print, "1"), outcome(print, "2"))
