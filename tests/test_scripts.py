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


# A stand-in interpreter: "-m venv DIR" makes DIR/bin/python (a copy of itself); any
# other call is logged and fails, so that a script stops at its first pip step.
STUB = """#!/bin/sh
echo "$0 $*" >> "%s"
if [ "$1 $2" = "-m venv" ]; then mkdir -p "$3/bin"; cp "$0" "$3/bin/python"; exit 0; fi
exit 1
"""


@pytest.mark.parametrize("script, marker, fresh", [
    ("scripts/run_tests.sh", ".velmora-test-venv", True),
    ("scripts/build_docs.sh", ".velmora-docs-venv", False),
])
def test_remakes_or_reuses_its_own_environment(tmp_path, script, marker, fresh):
    log = tmp_path / "calls.txt"
    python = tmp_path / "python"
    python.write_text(STUB % log)
    python.chmod(0o755)
    venv = tmp_path / "env"
    (venv / "bin").mkdir(parents=True)
    (venv / marker).touch()
    (venv / "stale").write_text("from an earlier run\n")
    (venv / "bin" / "python").write_bytes(python.read_bytes())
    (venv / "bin" / "python").chmod(0o755)
    env = dict(os.environ, VENV=str(venv), PYTHON=str(python))
    run = subprocess.run(["bash", str(ROOT / script)], env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 1, run.stderr          # the stand-in's pip fails
    pip = "%s/bin/python -m pip install -q --upgrade pip" % venv
    made = ["%s -m venv %s" % (python, venv)] if fresh else []
    assert log.read_text().splitlines() == made + [pip]
    assert (venv / "stale").exists() is not fresh
    assert (venv / marker).exists()
