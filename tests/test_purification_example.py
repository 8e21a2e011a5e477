"""examples/purification.py: the decomposition it draws adds up, and it writes its figure."""

import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "purification.py"


def test_example_runs_and_writes_its_figure(tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLE), "--out", str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""                         # no warnings either
    assert "[ 0.5 -0.5]" in run.stdout and "[4.5 3.5 5.5]" in run.stdout
    assert "[ 1.3 -1.3]" in run.stdout and "[3.9 3.5 3.7]" in run.stdout
    assert (tmp_path / "purification.png").stat().st_size > 10_000
