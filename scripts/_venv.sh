# The virtual environment a script of this folder makes for itself: sourced by
# run_tests.sh and build_docs.sh.  A script only ever removes or reuses an
# environment it made (marked by a file of its own in it); any other folder at
# that path is refused and left as it is.

# venv_prepare SCRIPT PYTHON VENV MARKER fresh|reuse
#   Refuses (exit 2) an existing VENV without MARKER.  fresh: removes the
#   script's own environment and makes a new one; reuse: makes one only when
#   there is none.
venv_prepare() {
  local script=$1 python=$2 venv=$3 marker="$3/$4" mode=$5
  if [ -e "$venv" ] && [ ! -e "$marker" ]; then
    echo "$script: $venv exists and was not made by this script; it is left alone." >&2
    echo "Set VENV to a path that does not exist (or remove that folder yourself)." >&2
    exit 2
  fi
  if [ "$mode" = fresh ]; then
    rm -rf "$venv"   # only ever one that this script made
  fi
  if [ ! -e "$marker" ]; then
    "$python" -m venv "$venv"
    touch "$marker"
  fi
}

# venv_install VENV PIP_ARGS...: an up-to-date pip, then the packages, quietly.
venv_install() {
  local py="$1/bin/python"
  shift
  "$py" -m pip install -q --upgrade pip
  "$py" -m pip install -q "$@"
}
