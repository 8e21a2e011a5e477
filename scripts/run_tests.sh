#!/usr/bin/env bash
# Builds velmora into a fresh virtual environment and runs the test suite.
#   PYTHON       interpreter to use (default: python3)
#   VENV         where to create the environment (default: .venv-tests). The script only
#                ever removes an environment it made itself (marked by the file
#                .velmora-test-venv); any other existing folder there is refused.
#   CONSTRAINTS  optional pip constraints file (pins numpy, scikit-learn, ...)
#   PYTEST_ARGS  extra arguments for pytest
#   TEST_PRELOAD libraries to preload into the test run only (sanitizer runtimes)
#   TYPE_CHECK   1: also check the installed package's types (scripts/check_types.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
VENV=$(realpath -m "${VENV:-.venv-tests}")
source scripts/_venv.sh
venv_prepare run_tests.sh "$PYTHON" "$VENV" .velmora-test-venv fresh   # a fresh one every run
pip_args=()
if [ -n "${CONSTRAINTS:-}" ]; then pip_args+=(-c "$CONSTRAINTS"); fi
venv_install "$VENV" "${pip_args[@]}" ".[test]"
if [ "${TYPE_CHECK:-0}" = 1 ]; then bash scripts/check_types.sh "$VENV"; fi
if [ -n "${TEST_PRELOAD:-}" ]; then export LD_PRELOAD="$TEST_PRELOAD"; fi
# pytest exits 5 when it collects nothing; that is a failure here too.
exec "$VENV/bin/python" -m pytest -p no:cacheprovider ${PYTEST_ARGS:-} tests
