"""Encoding of data for the explainer from an interpret EBM's own bins.

``encode`` turns data as the model takes it (a frame or an array) into the
float64 matrix the explainer takes: numeric columns as numbers, a categorical
column as the code of the category the model itself puts each value in (asked
of the model through a copy whose terms are its bin numbers), NaN for a missing
value and the unknown code for a label the model never saw.  The tables it reads
are made once, when the model is adapted (``_category_codes``, ``_encoding_of``).
"""

import copy

import numpy as np


def _level(bins, n_features):
    """interpret's rule: a term of d features uses binning level min(d, levels) - 1."""
    return bins[min(len(bins), n_features) - 1]


def _columns(est, X):
    """The p columns of X in the model's feature order (a frame's columns by
    name when it has all of them, else by position)."""
    p = est.n_features_in_
    if hasattr(X, "iloc") and hasattr(X, "columns"):
        names = list(est.feature_names_in_)
        cols = [str(c) for c in X.columns]
        if cols != names and set(names) <= set(cols):
            X = X[[X.columns[cols.index(n)] for n in names]]
        if X.shape[1] != p:
            raise ValueError("encode: the model has %d features, X has %d columns"
                             % (p, X.shape[1]))
        return X, [X.iloc[:, j] for j in range(p)]
    arr = np.asarray(X) if not isinstance(X, np.ndarray) else X
    if arr.ndim != 2 or arr.shape[1] != p:
        raise ValueError("encode: the model has %d features, X has shape %r" % (p, arr.shape))
    return X, [arr[:, j] for j in range(p)]


def _numeric(col, name):
    """A numeric column as float64, missing values (None, NaN, pd.NA) as NaN."""
    try:
        if hasattr(col, "to_numpy"):
            if isinstance(col.dtype, np.dtype) and col.dtype.kind in "fiub":
                return np.asarray(col, dtype=np.float64)
            return col.to_numpy(dtype=np.float64, na_value=np.nan)
        if col.dtype.kind in "fiub":
            return np.asarray(col, dtype=np.float64)
        import pandas as pd

        return pd.Series(col, dtype=object).to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise ValueError(
            "encode: the numeric feature %r holds values that are not numbers; the model "
            "scores them with its unknown bin, which the explainer's numeric interface cannot "
            "express (convert them to numbers or NaN)" % (name,)) from None


def _model_bins(est, X, features):
    """interpret's own bin number of every row of X for each categorical feature
    and binning level: the model's rule for labels, missing and unseen values.
    Evaluated as term scores of a copy of the model whose terms are the bin
    numbers themselves."""
    ebm = est.ebm
    probe_terms, probe_scores, where = [], [], []
    p = len(ebm.bins_)
    for f in features:
        levels = ebm.bins_[f]
        for d in (1, 2):
            if d == 2 and (len(levels) < 2 or p < 2):
                break
            level = levels[min(len(levels), d) - 1]
            n = max(level.values()) + 2
            if d == 1:
                probe_terms.append((f,))
                probe_scores.append(np.arange(n, dtype=np.float64))
            else:
                g = 0 if f != 0 else 1
                other = _level(ebm.bins_[g], 2)
                m = (max(other.values()) + 2) if isinstance(other, dict) else len(other) + 3
                probe_terms.append((f, g) if f < g else (g, f))
                table = np.repeat(np.arange(n, dtype=np.float64)[:, None], m, axis=1)
                probe_scores.append(table if f < g else table.T.copy())
            where.append((f, d))
    probe = copy.copy(ebm)
    probe.term_features_ = probe_terms
    probe.term_scores_ = probe_scores
    out = probe.eval_terms(X)
    bins = {}
    for t, key in enumerate(where):
        bins[key] = np.asarray(out[:, t]).astype(np.intp)
    return bins


def _encode(est, X):
    categorical = est._encoding
    X, cols = _columns(est, X)
    if not categorical:
        try:
            return np.asarray(X, dtype=np.float64)
        except (TypeError, ValueError):
            pass
    out = np.empty((len(cols[0]) if cols else 0, len(cols)), dtype=np.float64)
    for j, col in enumerate(cols):
        if j not in categorical:
            out[:, j] = _numeric(col, est.feature_names_in_[j])
    if categorical and out.shape[0]:
        bins = _model_bins(est, X, sorted(categorical))
        for f, enc in categorical.items():
            b0 = bins[(f, 1)]
            key = b0 if (f, 2) not in bins else b0 * enc["stride"] + bins[(f, 2)]
            codes = enc["table"][key]
            unknown = enc["unknown_mask"][key]
            if unknown.any():
                fill = np.full(int(unknown.sum()), enc["unknown_code"])
                if enc["numeric"]:
                    # an unseen number stays itself (no category holds it)
                    try:
                        raw = _numeric(cols[f][unknown] if hasattr(cols[f], "iloc")
                                       else np.asarray(cols[f])[unknown], "")
                    except ValueError:
                        raw = None
                    if raw is not None:
                        own = ~np.isnan(raw) & ~np.isin(raw, enc["codes"])
                        fill[own] = raw[own]
                codes = codes.copy()
                codes[unknown] = fill
            if enc["impossible"][key].any():
                raise ValueError("encode: feature %r: interpret puts some rows into a combination "
                                 "of category bins that no label of the model has"
                                 % (est.feature_names_in_[f],))
            out[:, f] = codes
    return out


def _category_codes(labels):
    """The codes of a categorical feature's labels and the code of an unseen one:
    the labels' own numbers when they are finite and distinct numbers ("2.5" is
    2.5), else their positions 0, 1, 2, ...; the unknown code lies below them all."""
    try:
        values = [float(label) for label in labels]
    except (TypeError, ValueError):
        values = None
    if (values is None or not all(np.isfinite(values)) or len(set(values)) != len(values)
            or any(isinstance(label, bool) for label in labels)):
        values, numeric = [float(j) for j in range(len(labels))], False
    else:
        numeric = True
    lowest = min(values)
    unknown = lowest - 1.0 if lowest - 1.0 != lowest else float(np.nextafter(lowest, -np.inf))
    return np.array(values, dtype=np.float64), unknown, numeric


def _unseen_label(labels):
    label = "<unseen>"
    while label in labels:
        label += "_"
    return label


def _encoding_of(ebm, f, labels, codes):
    """The tables ``encode`` reads interpret's bin numbers of feature f with:
    the code of every bin (or pair of bins, when the pair level has its own
    categories), whether it is interpret's unknown bin, and combinations that no
    label has."""
    levels = ebm.bins_[f]
    values, unknown_code, numeric = codes
    level0 = levels[0]
    n0 = max(level0.values()) + 2
    two = len(levels) > 1 and len(ebm.bins_) > 1
    level1 = _level(levels, 2) if two else None
    n1 = max(level1.values()) + 2 if two else 1
    table = np.full(n0 * n1, np.nan)
    impossible = np.ones(n0 * n1, dtype=bool)
    unknown = np.zeros(n0 * n1, dtype=bool)
    impossible[0] = False                       # missing: NaN
    last = (n0 - 1) * n1 + (n1 - 1 if two else 0)
    unknown[last] = True
    impossible[last] = False
    for label, code in zip(labels, values):
        i0 = level0.get(label, n0 - 1)
        key = i0 * n1 + (level1.get(label, n1 - 1) if two else 0)
        if impossible[key]:
            table[key] = code
            impossible[key] = False
    return {"table": table, "unknown_mask": unknown, "impossible": impossible, "stride": n1,
            "unknown_code": unknown_code, "numeric": numeric, "codes": values}
