"""The quickstart example runs end to end, prints its results and writes its figures."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
SCRIPT = os.path.join(EXAMPLES, "quickstart.py")


def run(args, cwd):
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    return subprocess.run([sys.executable] + args, cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def quickstart(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("quickstart")
    proc = run([SCRIPT, "--out", "figures"], cwd)
    return proc, cwd / "figures"


def test_runs_and_prints_its_results(quickstart):
    proc, out_dir = quickstart
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    for line in ["Main effects by importance:", "Interactions by importance:",
                 "Features by importance", "Shape functions of the top main effects:",
                 "One flat:", "Purifying a two-feature model",
                 "variance of main effect b on the data"]:
        assert line in text
    # The local explanation adds up to the model's prediction.
    total, predicted = re.search(r"sum\s+(\S+)\s+\(the model predicts (\S+);", text).groups()
    assert float(total) == pytest.approx(float(predicted), abs=0.01)
    # Purification moves variance out of the table and leaves the predictions alone.
    before, after = map(float, re.search(
        r"variance of the a x b cells \(by counts\)\s+(\S+)\s+(\S+)", text).groups())
    assert after < 0.1 * before
    change = float(re.search(r"largest change (\S+)", text).group(1))
    assert change < 1e-9
    assert "figures written to %s" % os.path.abspath(str(out_dir)) in text


def test_writes_the_figures_it_lists(quickstart):
    import matplotlib.image as mpimg

    proc, out_dir = quickstart
    assert proc.returncode == 0, proc.stderr
    listed = re.findall(r"^  (\S+\.png)$", proc.stdout, flags=re.M)
    assert sorted(listed) == sorted(os.listdir(str(out_dir)))
    assert {"feature_importance.png", "effect_importance.png",
            "interaction_age_x_size.png"} <= set(listed)
    assert sum(name.startswith("main_effect_") for name in listed) == 3
    for name in listed:
        img = mpimg.imread(str(out_dir / name))[..., :3]
        assert img.shape[0] > 100 and img.shape[1] > 100
        assert np.ptp(img) > 0.5, name  # not a blank canvas


def test_default_output_folder_is_new(tmp_path):
    # Without --out the figures go into a folder that did not exist yet.
    (tmp_path / "quickstart_out").mkdir()
    (tmp_path / "quickstart_out" / "keep.txt").write_text("mine")
    code = ("import sys; sys.path.insert(0, %r); import quickstart; "
            "print(quickstart.new_output_dir()); print(quickstart.new_output_dir())" % EXAMPLES)
    proc = run(["-c", code], tmp_path)
    assert proc.returncode == 0, proc.stderr
    # (the last lines: an editable install may report its rebuild first)
    assert proc.stdout.split()[-2:] == ["quickstart_out-2", "quickstart_out-3"]
    assert sorted(os.listdir(str(tmp_path))) == ["quickstart_out", "quickstart_out-2",
                                                 "quickstart_out-3"]
    assert os.listdir(str(tmp_path / "quickstart_out")) == ["keep.txt"]
