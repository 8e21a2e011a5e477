"""The repository's scripts leave environments they did not make alone."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("script", ["scripts/run_tests.sh", "scripts/build_docs.sh"])
def test_refuses_a_folder_it_did_not_make(tmp_path, script):
    venv = tmp_path / "someone_elses_env"
    (venv / "bin").mkdir(parents=True)
    keep = venv / "bin" / "python"
    keep.write_text("not ours\n")
    env = dict(os.environ, VENV=str(venv), PYTHON="/nonexistent/python")
    run = subprocess.run(["bash", str(ROOT / script)], env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 2, run.stderr
    assert "was not made by this script" in run.stderr
    assert keep.read_text() == "not ours\n"
    assert sorted(p.name for p in venv.rglob("*")) == ["bin", "python"]
