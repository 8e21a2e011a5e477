"""The C++ sums of native/core/npsum.hpp, bit for bit against numpy's own
reductions, through a small test driver compiled from tests/native."""

import pathlib
import shutil
import struct
import subprocess

import numpy as np
import pytest
from hypothesis import given, strategies as st

import numpy_order as no
from test_numpy_order import hostile_values

ROOT = pathlib.Path(__file__).resolve().parent.parent
CXX = shutil.which("c++") or shutil.which("g++")


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    if CXX is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("npsum") / "npsum_driver"
    subprocess.run(
        [CXX, "-std=c++17", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror",
         "-I", str(ROOT / "native"), "-o", str(exe), str(ROOT / "tests/native/npsum_driver.cpp")],
        check=True)
    return exe


def numpy_chunk():
    return np.getbufsize() if no.chunked() else 0


def call(driver, tmp_path, memory, *args):
    data = tmp_path / "run.bin"
    data.write_bytes(np.ascontiguousarray(memory, dtype="<f8").tobytes())
    *out, flags = subprocess.run([str(driver), str(data), *map(str, args)], check=True,
                                 capture_output=True, text=True).stdout.split()
    return [struct.unpack("<d", bytes.fromhex(h)[::-1])[0] for h in out], int(flags)


def numpy_flags(fn):
    """fn()'s result and the floating-point flags numpy reports for it."""
    seen = []
    old = np.seterrcall(lambda kind, flag: seen.append(flag))
    try:
        with np.errstate(all="call"):
            result = fn()
    finally:
        np.seterrcall(old)
    bits = 0
    for flag in seen:
        bits |= flag
    return result, bits


def same_bits(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b) or (a != a and b != b)


# Lengths around numpy's blocking: 8 lanes, blocks of 128, buffer of 8192.
N = st.sampled_from([0, 1, 5, 7, 8, 9, 16, 17, 100, 128, 129, 136, 255, 256, 257, 1000,
                     8191, 8192, 8193, 20000])


@given(N, st.sampled_from([1, 2, 5, -1, -3]), st.integers(0, 2 ** 32 - 1))
def test_one_strided_run(driver, tmp_path_factory, n, stride, seed):
    tmp = tmp_path_factory.mktemp("run")
    rng = np.random.default_rng(seed)
    memory = hostile_values(rng, max(1, (n - 1) * abs(stride) + 1))
    if seed % 3 == 0:  # near the ends of the range: overflow and inf - inf on the way
        memory = memory * 2.0 ** 960
    view = memory[::stride][:n]
    (got,), flags = call(driver, tmp, memory, "single", n, stride, numpy_chunk())
    expect, expect_flags = numpy_flags(view.sum)
    assert same_bits(got, expect)
    assert flags == expect_flags


@given(N.filter(lambda n: n <= 8193), st.sampled_from([1, 3, 8, 17]), st.sampled_from([1, 2]),
       st.integers(0, 2 ** 32 - 1))
def test_columns_side_by_side(driver, tmp_path_factory, n, runs, k, seed):
    # k = 1: plain column sums; k = 2: np.sum(x * w) and np.sum(w) per column.
    tmp = tmp_path_factory.mktemp("rows")
    tables = hostile_values(np.random.default_rng(seed), n * runs * k).reshape(k, n, runs)
    got, flags = call(driver, tmp, tables, "rows", n, runs, numpy_chunk(), k)
    columns = [tables[0]] if k == 1 else [np.multiply(tables[0], tables[1]), tables[1]]
    expect_flags = 0
    for s, table in enumerate(columns):
        for q in range(runs):
            expect, f = numpy_flags(np.ascontiguousarray(table[:, q]).sum)
            expect_flags |= f
            assert same_bits(got[s * runs + q], expect), (s, q)
    if k == 2:
        _, f = numpy_flags(lambda: np.multiply(tables[0], tables[1]))
        expect_flags |= f
    assert flags == expect_flags


@given(N.filter(lambda n: n >= 1), st.integers(0, 2 ** 32 - 1))
def test_weighted_sums_of_a_run(driver, tmp_path_factory, n, seed):
    # np.average(x, weights=w) forms np.sum(x * w) and np.sum(w).
    tmp = tmp_path_factory.mktemp("weighted")
    rng = np.random.default_rng(seed)
    x, w = hostile_values(rng, n), hostile_values(rng, n)
    (num, den), flags = call(driver, tmp, np.concatenate([x, w]), "weighted", n, numpy_chunk())
    expect_num, f_num = numpy_flags(lambda: np.multiply(x, w).sum())
    expect_den, f_den = numpy_flags(w.sum)
    assert same_bits(num, expect_num) and same_bits(den, expect_den)
    assert flags == f_num | f_den


def test_a_smaller_buffer_is_followed(driver, tmp_path):
    # numpy 1.x chunks by the buffer size in force; the kernel takes it as an argument.
    memory = hostile_values(np.random.default_rng(5), 5000)
    old = np.setbufsize(1024)
    try:
        expect = memory.sum()
        chunk = numpy_chunk()
    finally:
        np.setbufsize(old)
    (got,), _ = call(driver, tmp_path, memory, "single", 5000, 1, chunk)
    assert same_bits(got, expect)


@pytest.mark.parametrize("values", [
    [1e308, 1e308],                                  # overflow
    [np.inf, -np.inf],                               # invalid
    [1e308] * 9 + [-1e308] * 9,                      # overflow in the lanes, then inf - inf
    [2.5e-308, -2.4e-308],                           # an exact subnormal result: nothing
    [np.nan, 1.0, 2.0],                              # a quiet NaN raises nothing
    [5e-324] * 20,
])
def test_flags_are_numpys(driver, tmp_path, values):
    run = np.array(values)
    (got,), flags = call(driver, tmp_path, run, "single", len(run), 1, numpy_chunk())
    expect, expect_flags = numpy_flags(run.sum)
    assert same_bits(got, expect)
    assert flags == expect_flags
