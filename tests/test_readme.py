"""The README's first snippet runs as written and says what it shows."""

import re
from pathlib import Path

import numpy as np
import pytest

README = Path(__file__).resolve().parent.parent / "README.md"


def test_first_snippet_runs_and_adds_up(capsys):
    pytest.importorskip("interpret")
    snippet = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
    scope = {}
    exec(compile(snippet, str(README), "exec"), scope)
    local, ebm, X = scope["local"], scope["ebm"], scope["X"]
    assert local["effect_names"][0] == "Intercept"
    np.testing.assert_allclose(local["scores"][0].sum(), ebm.predict(X.iloc[:1])[0], rtol=1e-12)
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == len(local["effect_names"]) + 1


def test_links_and_picture_exist():
    text = README.read_text()
    targets = re.findall(r"\]\(([^)#]+)\)", text)
    assert any(t.endswith(".png") for t in targets)
    missing = [t for t in targets if "://" not in t and not (README.parent / t).is_file()]
    assert missing == []
