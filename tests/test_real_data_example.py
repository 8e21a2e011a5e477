"""The real-data example runs end to end, agrees with interpret and writes its figures."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("interpret")

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
SCRIPT = os.path.join(EXAMPLES, "real_data.py")


def test_runs_agrees_with_interpret_and_writes_figures(tmp_path):
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    proc = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", SCRIPT,
                           "--out", "figures"], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    assert "clinic       codes east -> 0, north -> 1, south -> 2, west -> 3" in text
    rows = re.findall(r"effects = (\S+) log-odds, interpret (\S+);", text)
    assert len(rows) == 3 and all(a == b for a, b in rows)
    assert float(re.search(r"largest gap to interpret's term scores (\S+)", text).group(1)) == 0
    written = sorted(os.listdir(tmp_path / "figures"))
    assert "ebm_effect_clinic.png" in written and "ebm_feature_importance.png" in written
    assert all(os.path.getsize(tmp_path / "figures" / f) > 10000 for f in written)
