"""The one-explainer example runs end to end, prints its results and writes its figures."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

for library in ("interpret", "xgboost", "lightgbm"):
    pytest.importorskip(library)

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                      "one_explainer.py")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("one_explainer")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env.pop("MPLBACKEND", None)
    proc = subprocess.run([sys.executable, SCRIPT, "--out", "figures"], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=600)
    return proc, cwd / "figures"


def test_every_model_is_explained_to_its_raw_score(run):
    proc, _ = run
    assert proc.returncode == 0, proc.stderr
    lines = {m.group(1): m for m in re.finditer(
        r"^(EBM \(interpret\)|XGBoost|LightGBM|scikit-learn)\s+(\d+) main effects, (\d+) pairs; "
        r"top features: (.+); largest gap to the model's raw score (\S+)$", proc.stdout, re.M)}
    assert set(lines) == {"EBM (interpret)", "XGBoost", "LightGBM", "scikit-learn"}
    for name, m in lines.items():
        assert int(m.group(2)) == 10
        # XGBoost sums its leaves in float32 (margins near 150 here)
        assert float(m.group(5)) < (1e-3 if name == "XGBoost" else 1e-9), name
    # the models are given data as they were fitted on it (a frame with their column names)
    assert "valid feature names" not in proc.stderr, proc.stderr


def test_shap_comparison_and_additivity(run):
    proc, _ = run
    assert proc.returncode == 0, proc.stderr
    found = re.findall(r"^(XGBoost|LightGBM)\s+RMS difference (\S+), largest (\S+) \(RMS of SHAP "
                       r"values (\S+)\); additivity gap: ours (\S+), TreeSHAP (\S+)$",
                       proc.stdout, re.M)
    assert [f[0] for f in found] == ["XGBoost", "LightGBM"]
    for name, rms, largest, scale, ours, shap in found:
        assert 0 < float(rms) <= float(largest) and float(scale) > 0
        bound = 1e-3 if name == "XGBoost" else 1e-9
        assert float(ours) < bound and float(shap) < bound


def test_writes_the_figures_it_lists(run):
    import matplotlib.image as mpimg

    proc, out_dir = run
    assert proc.returncode == 0, proc.stderr
    listed = re.findall(r"^  (\S+\.png)$", proc.stdout, flags=re.M)
    assert len(listed) == 3 and sorted(listed) == sorted(os.listdir(str(out_dir)))
    for name in listed:
        img = mpimg.imread(str(out_dir / name))[..., :3]
        assert img.shape[1] > 2 * img.shape[0] and np.ptp(img) > 0.5, name
