"""Models of the velmora toolbox."""

from ._openmp import load_runtime as _load_runtime

_load_runtime()
del _load_runtime
