"""The real-data example runs end to end, agrees with interpret and writes its figures."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("interpret")

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
SCRIPT = os.path.join(EXAMPLES, "real_data.py")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """(standard output, folder of the figures) of one run of the example."""
    tmp_path = tmp_path_factory.mktemp("real_data")
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    proc = subprocess.run([sys.executable, SCRIPT, "--out", "figures"], cwd=str(tmp_path),
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, tmp_path


def test_runs_agrees_with_interpret_and_writes_figures(run):
    text, tmp_path = run
    assert "clinic       codes east -> 0, north -> 1, south -> 2, west -> 3" in text
    rows = re.findall(r"effects = (\S+) log-odds, interpret (\S+);", text)
    assert len(rows) == 3 and all(a == b for a, b in rows)
    assert float(re.search(r"largest gap to interpret's term scores (\S+)", text).group(1)) == 0
    written = sorted(os.listdir(tmp_path / "figures"))
    assert "ebm_effect_clinic.png" in written and "ebm_feature_importance.png" in written
    assert all(os.path.getsize(tmp_path / "figures" / f) > 10000 for f in written)


def test_xgboost_half_agrees_with_xgboost(run):
    pytest.importorskip("xgboost")
    text, tmp_path = run
    text = text.split("An XGBoost model of depth 2")[1]
    assert float(re.search(r"largest change by purification\s+(\S+)", text).group(1)) < 1e-9
    assert float(re.search(r"largest difference to XGBoost's margin\s+(\S+)", text).group(1)) < 1e-4
    rows = re.findall(r"effects = (\S+) log-odds, XGBoost (\S+)", text)
    assert len(rows) == 3 and all(abs(float(a) - float(b)) < 1e-4 for a, b in rows)
    assert "A clinic the model never saw" in text
    written = os.listdir(tmp_path / "figures")
    assert "xgb_effect_clinic.png" in written and "xgb_effect_texture.png" in written
