"""The self-contained snippets of the README and of Getting started run as written."""

import re
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
GETTING_STARTED = ROOT / "docs" / "getting_started.md"


def snippets(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(), re.S)


def run(path, index, capsys):
    scope = {}
    exec(compile(snippets(path)[index], str(path), "exec"), scope)
    return scope, capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("path", [README, GETTING_STARTED], ids=["README", "getting_started"])
def test_ebm_snippet_adds_up_to_the_model(path, capsys):
    pytest.importorskip("interpret")
    scope, printed = run(path, 0, capsys)
    local, ebm, X = scope["local"], scope["ebm"], scope["X"]
    assert local["effect_names"][0] == "Intercept"
    np.testing.assert_allclose(local["scores"][0].sum(), ebm.predict(X.iloc[:1])[0], rtol=1e-12)
    assert len(printed) == len(local["effect_names"]) + 1


def test_booster_snippet_matches_the_margin(capsys):
    pytest.importorskip("xgboost")
    scope, printed = run(GETTING_STARTED, 1, capsys)
    assert float(printed[0]) < 1e-3                 # float32 rounding of XGBoost's sums
    assert len(printed) == 6
    # Effects purified on X average to zero over X: the intercept is the mean margin.
    assert scope["intercept"] == pytest.approx(scope["margin"].mean(), abs=1e-6)


def test_readme_links_and_picture_exist():
    targets = re.findall(r"\]\(([^)#]+)\)", README.read_text())
    assert any(t.endswith(".png") for t in targets)
    missing = [t for t in targets if "://" not in t and not (README.parent / t).is_file()]
    assert missing == []
