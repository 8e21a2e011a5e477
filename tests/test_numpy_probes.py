"""Looks at numpy's internals that cannot be taken leave the call to numpy.

The fast paths ask numpy how it chunks a reduction (np.setbufsize and
np.getbufsize) and what its error state is (np.geterr).  A numpy without
them, or whose functions fail, must get numpy's own path: the same results,
no exception.  Each case breaks numpy in a fresh interpreter before the
package's first call (the answers are kept once found) and writes its results
for this process to compare with its own.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference_purify as RP
from velmora.models.xgb2 import purify

SABOTAGE = {
    "no setbufsize": "del np.setbufsize",
    "no getbufsize": "del np.getbufsize",
    "setbufsize fails": "def _fail(*a): raise RuntimeError('no buffers')\nnp.setbufsize = _fail",
    "getbufsize gives no count": "np.getbufsize = lambda: 'many'",
    "no geterr": "del np.geterr",
}


def problems():
    rng = np.random.default_rng(7)
    out = []
    for shape in [(37,), (40, 30), (6, 5, 7), (300, 200)]:
        mat = rng.normal(size=shape)
        dens = rng.uniform(0.0, 2.0, size=shape)
        dens[rng.uniform(size=shape) < 0.1] = 0.0
        out.append((mat, dens))
    # a subnormal density: underflow, which numpy reports under errstate
    mat = rng.normal(size=(30, 20))
    dens = rng.uniform(0.5, 1.5, size=mat.shape)
    dens[3, 4] = 5e-324
    out.append((mat, dens))
    return out


def results():
    """Measures, purified tables and marginals of every problem, weighted and
    not, under errstate(all="warn") with the warnings counted."""
    import warnings

    out = {}
    for i, (mat, dens) in enumerate(problems()):
        for tag, d in (("w", dens), ("u", None)):
            with warnings.catch_warnings(record=True) as seen, np.errstate(all="warn"):
                warnings.simplefilter("always")
                out["check%d%s" % (i, tag)] = np.float64(purify.check_md(mat, d))
                margs, table = purify.purifymd(mat.copy(), [], d, tol=1e-8)
                once_margs, once = purify.purifymd_once(mat.copy(), [], d)
            out["warnings%d%s" % (i, tag)] = np.array(len(seen))
            out["table%d%s" % (i, tag)] = table
            out["once%d%s" % (i, tag)] = once
            for k, (m, o) in enumerate(zip(margs, once_margs)):
                out["marg%d%s_%d" % (i, tag, k)] = m
                out["once_marg%d%s_%d" % (i, tag, k)] = o
    return out


CHILD = """
import sys
sys.path.insert(0, %r)
import numpy as np
%s
import test_numpy_probes
np.savez(%r, **test_numpy_probes.results())
"""


@pytest.fixture(scope="module")
def with_probes():
    return results()


@pytest.mark.parametrize("case", sorted(SABOTAGE))
def test_numpy_path_when_a_probe_cannot_run(case, with_probes, tmp_path):
    out = str(tmp_path / "results.npz")
    code = CHILD % (os.path.dirname(os.path.abspath(__file__)), SABOTAGE[case], out)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    got = dict(np.load(out))
    assert sorted(got) == sorted(with_probes)
    for i, (mat, dens) in enumerate(problems()):
        for tag, d in (("w", dens), ("u", None)):
            want = RP.check_md(mat, d)
            assert abs(got["check%d%s" % (i, tag)] - want) <= 1e-12 * max(1.0, abs(want))
    for key, want in with_probes.items():
        if key.startswith("check"):
            continue
        if key.startswith("warnings"):
            assert got[key] == want, key  # the same reports as numpy's own path
            continue
        np.testing.assert_allclose(got[key], want, rtol=0, atol=1e-9, err_msg=key)
