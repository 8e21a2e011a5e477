"""xgb2 models; effect purification lives in the compiled ``purify`` module."""

# The type of the purification driver's per-parent worker.  The compiled
# ``purify`` module creates it when it loads and stores it here; it is not
# part of that module's namespace.
_parallel_purify_type = None
# The type of the driver's task over a batch of parents (likewise).
_purify_batch_type = None
_stop_all_tasks = None
_release_memory = None
_use_mapped_memory = None
# The native pass of ``boosters.contributions`` (likewise).
_contributions = None
# Cell counts of the rows of a data matrix on many grids at once (likewise).
_cell_counts = None
# Many tables purified at once, for ``boosters.purify_booster`` (likewise).
_purify_tables = None
# Leaf boxes added into the item tables, for the builder of ``boosters`` (likewise).
_fill_tables = None
# Equal neighbouring cells of those tables joined (likewise).
_join_cells = None
# The tables of purify_booster's folds, spread and added up (likewise).
_spread_sums = None
# An XGBoost model saved as UBJSON decoded into json.loads's objects (likewise).
_ubjson_loads = None


def _rebuild_parallel_purify(tol, call=None):
    """Rebuild a pickled worker of ``purify.purify_interactions`` (tolerance ``tol``).

    Process-based and distributed joblib backends unpickle the worker through
    this function in their own interpreter, where the compiled module may not
    have been imported yet.
    """
    from . import purify  # noqa: F401  (loading it sets _parallel_purify_type)

    return _parallel_purify_type(tol, call)


def _rebuild_purify_batch(tol, call=None):
    """Rebuild a pickled batch task of ``purify.purify_interactions`` (see above)."""
    from . import purify  # noqa: F401

    return _purify_batch_type(tol, call)
