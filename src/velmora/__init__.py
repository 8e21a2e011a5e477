"""velmora: an interpretable machine-learning toolbox (native core)."""

__version__ = "0.1.0"
