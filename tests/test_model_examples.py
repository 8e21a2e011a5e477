"""The examples on real models run end to end, print their results and write their figures.

Each script of SCRIPTS runs once, in a folder of its own, as a user runs it (no
MPLBACKEND set), and must exit with success; the tests then read what it
printed and drew.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# script -> (the libraries it needs, extra environment of its run)
SCRIPTS = {
    "real_data": (("interpret",), {}),
    "real_models": (("interpret", "xgboost"), {}),
    "one_explainer": (("interpret", "xgboost", "lightgbm"), {"OMP_NUM_THREADS": "1"}),
}


@pytest.fixture(scope="module")
def _runs():
    return {}


@pytest.fixture
def run(request, _runs, tmp_path_factory):
    """(finished process, folder of the figures) of the one run of the script named
    by the test's parameter."""
    name = request.param
    needs, extra = SCRIPTS[name]
    for library in needs:
        pytest.importorskip(library)
    if name not in _runs:
        cwd = tmp_path_factory.mktemp(name)
        env = dict(os.environ, **extra)
        env.pop("MPLBACKEND", None)
        proc = subprocess.run([sys.executable, str(EXAMPLES / (name + ".py")), "--out", "figures"],
                              cwd=str(cwd), env=env, capture_output=True, text=True, timeout=600)
        _runs[name] = proc, cwd / "figures"
    proc, out_dir = _runs[name]
    assert proc.returncode == 0, proc.stderr
    return proc, out_dir


def script(name):
    return pytest.mark.parametrize("run", [name], indirect=True)


def listed_figures(proc):
    """The figures the script says it wrote, one per line after two spaces."""
    return re.findall(r"^  (\S+\.png)$", proc.stdout, flags=re.M)


def check_drawn(out_dir, name):
    """The image holds more than a blank canvas; its (height, width)."""
    import matplotlib.image as mpimg

    img = mpimg.imread(str(out_dir / name))[..., :3]
    assert np.ptp(img) > 0.5, name
    return img.shape[:2]


@pytest.mark.parametrize("run", list(SCRIPTS), indirect=True)
def test_runs_to_the_end(run):
    proc, out_dir = run
    assert proc.returncode == 0, proc.stderr
    assert os.listdir(str(out_dir))


# -- examples/real_data.py ----------------------------------------------------

@script("real_data")
def test_real_data_agrees_with_interpret_and_writes_figures(run):
    proc, out_dir = run
    text = proc.stdout
    assert "clinic       codes east -> 0, north -> 1, south -> 2, west -> 3" in text
    rows = re.findall(r"effects = (\S+) log-odds, interpret (\S+);", text)
    assert len(rows) == 3 and all(a == b for a, b in rows)
    assert float(re.search(r"largest gap to interpret's term scores (\S+)", text).group(1)) == 0
    written = sorted(os.listdir(out_dir))
    assert "ebm_effect_clinic.png" in written and "ebm_feature_importance.png" in written
    assert all(os.path.getsize(out_dir / f) > 10000 for f in written)


@script("real_data")
def test_real_data_xgboost_half_agrees_with_xgboost(run):
    pytest.importorskip("xgboost")
    proc, out_dir = run
    text = proc.stdout.split("An XGBoost model of depth 2")[1]
    assert float(re.search(r"largest change by purification\s+(\S+)", text).group(1)) < 1e-9
    assert float(re.search(r"largest difference to XGBoost's margin\s+(\S+)", text).group(1)) < 1e-4
    rows = re.findall(r"effects = (\S+) log-odds, XGBoost (\S+)", text)
    assert len(rows) == 3 and all(abs(float(a) - float(b)) < 1e-4 for a, b in rows)
    assert "A clinic the model never saw" in text
    written = os.listdir(out_dir)
    assert "xgb_effect_clinic.png" in written and "xgb_effect_texture.png" in written


# -- examples/real_models.py --------------------------------------------------

@script("real_models")
def test_real_models_prints_its_results(run):
    proc, out_dir = run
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


@script("real_models")
def test_real_models_writes_the_figures_it_lists(run):
    proc, out_dir = run
    listed = listed_figures(proc)
    assert sorted(listed) == sorted(os.listdir(str(out_dir)))
    assert {"ebm_feature_importance.png", "ebm_effect_importance.png"} <= set(listed)
    assert sum(name.startswith("ebm_main_") for name in listed) == 3
    assert sum(name.startswith("xgb_main_") for name in listed) == 3
    assert sum(name.startswith("xgb_interaction_") for name in listed) == 2
    for name in listed:
        height, width = check_drawn(out_dir, name)
        assert height > 100 and width > 100


# -- examples/one_explainer.py ------------------------------------------------

@script("one_explainer")
def test_one_explainer_explains_every_model_to_its_raw_score(run):
    proc, _ = run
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


@script("one_explainer")
def test_one_explainer_shap_comparison_and_additivity(run):
    proc, _ = run
    found = re.findall(r"^(XGBoost|LightGBM)\s+RMS difference (\S+), largest (\S+) \(RMS of SHAP "
                       r"values (\S+)\); additivity gap: ours (\S+), TreeSHAP (\S+)$",
                       proc.stdout, re.M)
    assert [f[0] for f in found] == ["XGBoost", "LightGBM"]
    for name, rms, largest, scale, ours, shap in found:
        assert 0 < float(rms) <= float(largest) and float(scale) > 0
        bound = 1e-3 if name == "XGBoost" else 1e-9
        assert float(ours) < bound and float(shap) < bound


@script("one_explainer")
def test_one_explainer_writes_the_figures_it_lists(run):
    proc, out_dir = run
    listed = listed_figures(proc)
    assert len(listed) == 3 and sorted(listed) == sorted(os.listdir(str(out_dir)))
    for name in listed:
        height, width = check_drawn(out_dir, name)
        assert width > 2 * height, name
