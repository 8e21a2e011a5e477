#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html (open docs/_build/html/index.html).
#   PYTHON  interpreter to use (default: python3; Python 3.11 or newer for the site's tools)
#   VENV    the build's own virtual environment (default: .venv-docs). It is created here;
#           an existing folder is used only if this script made it (it holds the marker
#           file .velmora-docs-venv), anything else there is refused.
# The package and the requirements in docs/requirements.txt come from the package registry;
# nothing else is fetched (no intersphinx inventories). The gallery runs every example of
# examples/ and shows what it printed and drew; warnings are errors, in Sphinx as in the
# examples.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
VENV=$(realpath -m "${VENV:-.venv-docs}")
source scripts/_venv.sh
venv_prepare build_docs.sh "$PYTHON" "$VENV" .velmora-docs-venv reuse
venv_install "$VENV" . -r docs/requirements.txt
py="$VENV/bin/python"
rm -rf docs/_build docs/api docs/auto_examples docs/sg_execution_times.rst
# Run from docs/ with the installed package only: the source tree's src/ is not importable.
MPLBACKEND=Agg "$py" -m sphinx -W --keep-going -b html docs docs/_build/html
"$py" docs/check_api.py docs/_build/html/objects.inv
echo "Documentation: $(pwd)/docs/_build/html/index.html"
