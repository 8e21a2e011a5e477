"""How the OpenMP runtime of the compiled modules waits between parallel regions.

GNU OpenMP reads its settings from the environment once, when the library is
loaded.  By default its idle threads spin for a long time (about 300 000
polls) before they sleep; on a machine that is busy with other processes
those spinning threads take CPU time from the threads that have work, and
every parallel region ends late.  Unless the user has chosen a wait policy
(OMP_WAIT_POLICY or GOMP_SPINCOUNT in the environment), the runtime is loaded
here, before the compiled modules load it, with a short spin (SPIN_COUNT
polls) and the environment is restored at once.  When the runtime is already
loaded (another library brought it in) nothing changes.
"""

import os
import sys

SPIN_COUNT = "1000"
_RUNTIME = "libgomp.so.1"


def _loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any(os.path.basename(line.rstrip()).startswith(_RUNTIME) for line in maps)
    except OSError:
        return True  # cannot tell: leave the runtime alone


def load_runtime():
    if not sys.platform.startswith("linux"):
        return
    if "OMP_WAIT_POLICY" in os.environ or "GOMP_SPINCOUNT" in os.environ or _loaded():
        return
    import ctypes

    os.environ["GOMP_SPINCOUNT"] = SPIN_COUNT
    try:
        ctypes.CDLL(_RUNTIME)
    except OSError:
        pass  # built without GNU OpenMP
    finally:
        del os.environ["GOMP_SPINCOUNT"]
