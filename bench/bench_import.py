"""Import time of the package's modules, after numpy, in fresh interpreters.

Each module is imported in a new interpreter that has already imported numpy
(the time of numpy itself is not counted), five times; the best is printed,
with the heavy libraries that the import brought in.  Run it with every
interpreter of interest, for instance Python 3.9 with numpy 1.x and 3.11:

    python bench/bench_import.py [--repeat 5] [--python PATH ...]

The explanation module binds matplotlib.pyplot, pandas, matplotlib.gridspec
and scikit-learn's is_classifier when it loads, so its time is mostly theirs;
the "of which" column gives the time of those imports on their own (measured
the same way), "rest" the time of importing the module after them, in the same
interpreter.
"""

import argparse
import subprocess
import sys

from common import machine_line

MODULES = [
    "velmora.models.ebm.termview",
    "velmora.models.xgb2.purify",
    "velmora.models.ebm.adapters",
    "velmora.models.xgb2.boosters",
    "velmora.models.xgb2.utils",
    "velmora.workflow.plots",
]
# What the explanation module binds at load, imported on its own.
BOUND = "import matplotlib.pyplot, pandas, matplotlib.gridspec, sklearn.base"
HEAVY = ["matplotlib", "pandas", "sklearn", "scipy", "joblib", "interpret", "xgboost"]

PROBE = r"""
import sys, time
import numpy
exec(sys.argv[3])                      # imported first, not timed
t = time.perf_counter()
exec(sys.argv[1])
dt = time.perf_counter() - t
heavy = [m for m in sys.argv[2].split(",") if m in sys.modules]
print(dt, ",".join(heavy))
"""


def best(python, statement, repeat, before="pass"):
    times, heavy = [], ""
    for _ in range(repeat):
        out = subprocess.run([python, "-c", PROBE, statement, ",".join(HEAVY), before],
                             capture_output=True, text=True, check=True).stdout.split()
        times.append(float(out[0]))
        heavy = out[1] if len(out) > 1 else ""
    return min(times), heavy


def describe(python):
    code = ("import sys, numpy; print('Python %d.%d.%d' % sys.version_info[:3], "
            "'numpy', numpy.__version__)")
    return subprocess.run([python, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--python", nargs="+", default=[sys.executable],
                        help="interpreters to measure (default: this one)")
    args = parser.parse_args()
    print(machine_line())
    for python in args.python:
        print("\n%s (%s), best of %d, after numpy" % (describe(python), python, args.repeat))
        bound, _ = best(python, BOUND, args.repeat)
        print("  %-30s %8s %9s %8s  %s" % ("module", "import", "of which", "rest", "heavy imports"))
        for module in MODULES:
            t, heavy = best(python, "import " + module, args.repeat)
            if module.endswith("termview"):
                rest, _ = best(python, "import " + module, args.repeat, before=BOUND)
                print("  %-30s %6.3f s %7.3f s %6.3f s  %s" % (module, t, bound, rest, heavy or "-"))
            else:
                print("  %-30s %6.3f s %9s %8s  %s" % (module, t, "", "", heavy or "-"))


if __name__ == "__main__":
    main()
