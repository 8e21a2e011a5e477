"""bench/bench_peers.py runs end to end (--quick, small sizes): judged by its exit status."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "bench_peers.py")


def test_bench_peers_quick_runs():
    pytest.importorskip("xgboost")
    pytest.importorskip("threadpoolctl")
    proc = subprocess.run([sys.executable, BENCH, "--quick", "--only", "xgb2", "xgb2-inter",
                           "e2e2", "purify2"],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "load average" in proc.stdout and "contributions, depth 2" in proc.stdout
