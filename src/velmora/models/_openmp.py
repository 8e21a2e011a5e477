"""How the OpenMP runtime of the compiled modules waits between parallel regions.

By default the idle threads of an OpenMP runtime spin for a long time before
they sleep: GNU OpenMP (libgomp) about 300 000 polls, LLVM's (libomp) 200 ms.
On a machine that is busy with other processes those spinning threads take
CPU time from the threads that have work, and every parallel region ends
late.  Unless the user has chosen a wait policy, the runtime that the build
linked (``_build_config.OPENMP_RUNTIME``) is loaded here, before the compiled
modules load it, with a short spin:

- libgomp reads its settings once, when it is loaded: it is loaded with
  GOMP_SPINCOUNT=SPIN_COUNT in the environment, and the environment is
  restored at once (user's choice: OMP_WAIT_POLICY or GOMP_SPINCOUNT);
- libomp reads them when it first runs: it is given KMP_BLOCKTIME=0 (sleep
  as soon as the team's work is done) through its own ``kmp_set_defaults``,
  which leaves the environment alone (user's choice: OMP_WAIT_POLICY or
  KMP_BLOCKTIME).

When the runtime is already loaded (another library brought it in) nothing
changes.
"""

import os
import sys

SPIN_COUNT = "1000"

try:
    from ._build_config import OPENMP_RUNTIME
except ImportError:  # a source tree that was never built
    OPENMP_RUNTIME = ""

# Per runtime family: the variables by which the user chose a wait policy.
_USER_CHOICE = {
    "libgomp": ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT"),
    "libomp": ("OMP_WAIT_POLICY", "KMP_BLOCKTIME"),
}


def _family(runtime):
    return runtime.split(".so", 1)[0]


def _loaded(runtime):
    family = _family(runtime) + ".so"
    try:
        with open("/proc/self/maps") as maps:
            return any(os.path.basename(line.rstrip()).startswith(family) for line in maps)
    except OSError:
        return True  # cannot tell: leave the runtime alone


def load_runtime(runtime=None):
    runtime = OPENMP_RUNTIME if runtime is None else runtime
    family = _family(runtime)
    if not sys.platform.startswith("linux") or family not in _USER_CHOICE:
        return
    if any(name in os.environ for name in _USER_CHOICE[family]) or _loaded(runtime):
        return
    import ctypes

    if family == "libgomp":
        os.environ["GOMP_SPINCOUNT"] = SPIN_COUNT
        try:
            ctypes.CDLL(runtime)
        except OSError:
            pass  # the modules will report the missing runtime themselves
        finally:
            del os.environ["GOMP_SPINCOUNT"]
        return
    try:
        lib = ctypes.CDLL(runtime)
        lib.kmp_set_defaults(b"KMP_BLOCKTIME=0")
    except (OSError, AttributeError):
        pass
