#!/usr/bin/env bash
# Type completeness of the installed velmora package, from a user's side:
#   pyright --verifytypes velmora   every public name fully typed (100%; names
#                                   from numpy and matplotlib count as typed)
#   mypy --strict / pyright strict  on tests/typing/user_script.py, which calls
#                                   every public function and method
# and then the script itself runs.  Usage: bash scripts/check_types.sh [VENV]
# (VENV: an environment with velmora installed; default .venv).  pyright comes
# from its Python package with a Node.js wheel (pyright[nodejs]), which bundles
# pyright's JavaScript: nothing is fetched besides the Python packages.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=$(realpath -m "${1:-.venv}")
py="$VENV/bin/python"
"$py" -m pip install -q "pyright[nodejs]" mypy
export PYRIGHT_PYTHON_IGNORE_WARNINGS=1   # no look-up of newer pyright releases
export PATH="$VENV/bin:$PATH"
script=tests/typing/user_script.py
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Run from outside the source tree, so that the installed package is checked.
(cd "$out" && "$VENV/bin/pyright" --pythonpath "$py" --verifytypes velmora --ignoreexternal) > "$out/verify.txt" \
  || { cat "$out/verify.txt"; echo "pyright --verifytypes: types incomplete"; exit 1; }
grep "Type completeness score" "$out/verify.txt"
grep -q "Type completeness score: 100%" "$out/verify.txt"   # (0% when velmora was not found)
"$VENV/bin/pyright" --pythonpath "$py" "$script"
"$py" -m mypy --strict --no-incremental --cache-dir "$out/mypy" --python-executable "$py" "$script"
MPLBACKEND=Agg "$py" "$script"
