"""The real-models example runs end to end, prints its results and writes its figures."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("interpret")
pytest.importorskip("xgboost")

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
SCRIPT = os.path.join(EXAMPLES, "real_models.py")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("real_models")
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    proc = subprocess.run([sys.executable, SCRIPT, "--out", "figures"], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=600)
    return proc, cwd / "figures"


def test_runs_and_prints_its_results(run):
    proc, out_dir = run
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    for line in ["An interpret Explainable Boosting Machine", "Effects by importance:",
                 "Patient 0, effect by effect:", "A purified XGBoost model of depth 2",
                 "Main effects by importance", "Strongest interactions:"]:
        assert line in text
    total, predicted = re.search(r"sum\s+(\S+)\s+\(the EBM predicts (\S+);", text).groups()
    assert float(total) == pytest.approx(float(predicted), abs=0.01)
    assert float(re.search(r"largest gap (\S+)", text).group(1)) < 1e-9
    assert float(re.search(r"largest change by purification\s+(\S+)", text).group(1)) < 1e-9
    assert float(re.search(r"difference to XGBoost's margin\s+(\S+)", text).group(1)) < 1e-2
    assert "figures written to %s" % os.path.abspath(str(out_dir)) in text


def test_writes_the_figures_it_lists(run):
    import matplotlib.image as mpimg

    proc, out_dir = run
    assert proc.returncode == 0, proc.stderr
    listed = re.findall(r"^  (\S+\.png)$", proc.stdout, flags=re.M)
    assert sorted(listed) == sorted(os.listdir(str(out_dir)))
    assert {"ebm_feature_importance.png", "ebm_effect_importance.png"} <= set(listed)
    assert sum(name.startswith("ebm_main_") for name in listed) == 3
    assert sum(name.startswith("xgb_main_") for name in listed) == 3
    assert sum(name.startswith("xgb_interaction_") for name in listed) == 2
    for name in listed:
        img = mpimg.imread(str(out_dir / name))[..., :3]
        assert img.shape[0] > 100 and img.shape[1] > 100
        assert np.ptp(img) > 0.5, name
