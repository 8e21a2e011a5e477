"""The float64 matrix the items take: data frames and matrices encoded for a model."""

import numpy as np


def _is_frame(x):
    return hasattr(x, "columns") and hasattr(x, "dtypes") and hasattr(x, "iloc")


def _column_codes(col, labels, name, by_label):
    """float64 codes of a category column: the labels' positions in the model's order."""
    if by_label:
        index = {}
        for k, label in enumerate(labels):
            index.setdefault(_label_key(label), k)
        cats = list(col.cat.categories)
        lut = np.empty(len(cats) + 1)
        lut[-1] = np.nan
        unseen = []
        for k, label in enumerate(cats):
            code = index.get(_label_key(label))
            if code is None:
                unseen.append(label)
                code = np.nan
            lut[k] = code
        codes = col.cat.codes.to_numpy()
        if unseen:
            present = set(np.unique(codes[codes >= 0]).tolist())
            bad = [lab for k, lab in enumerate(cats) if k in present and np.isnan(lut[k])]
            if bad:
                raise ValueError("encode: column %r holds the categories %r, which the model "
                                 "never saw; it has no score of its own for them, so rows with "
                                 "them are not explained (the model knows %r)"
                                 % (name, bad[:5], list(labels)[:20]))
        return lut[codes]
    # The library takes the frame's own codes.
    codes = col.cat.codes.to_numpy().astype(np.float64)
    codes[codes < 0] = np.nan
    return codes


def _label_key(label):
    if isinstance(label, (bytes, str)):
        return ("s", str(label))
    try:
        return ("n", float(label))
    except (TypeError, ValueError):
        return ("o", str(label))


def _numeric_column(col, name):
    kind = str(col.dtype)
    if kind in ("bool", "boolean"):
        return col.to_numpy(dtype=np.float64, na_value=np.nan)
    try:
        return col.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise ValueError("encode: column %r (dtype %s) holds values that are not numbers; give "
                         "categorical data as a 'category' column, as XGBoost takes it"
                         % (name, kind)) from None


def _encode_frame(ens, x):
    names = ens.feature_names
    out = np.empty((x.shape[0], len(names)))
    for f, name in enumerate(names):
        col = x.iloc[:, f]
        if str(col.dtype) == "category":
            if f not in ens.categories:
                raise ValueError("encode: column %r is a category column, but the model treats "
                                 "feature %r as numerical" % (str(x.columns[f]), name))
            out[:, f] = _column_codes(col, ens.categories[f], name, not ens.frame_codes)
        else:
            out[:, f] = _numeric_column(col, name)
    return out


def _as_matrix(x, p, who):
    try:
        arr = np.asarray(x, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError("%s: x must hold numbers: %s" % (who, exc)) from None
    if arr.ndim != 2:
        raise ValueError("%s: x must be a data matrix (2 dimensions), not of shape %r"
                         % (who, arr.shape))
    if arr.shape[1] != p:
        raise ValueError("%s: x has %d columns, the model %d features" % (who, arr.shape[1], p))
    return arr


def _encode(ens, x, who="encode"):
    if ens.encoder is not None:
        return _as_matrix(ens.encoder(x), ens.n_features, who)
    if _is_frame(x):
        if x.shape[1] != ens.n_features:
            raise ValueError("%s: x has %d columns, the model %d features"
                             % (who, x.shape[1], ens.n_features))
        return _encode_frame(ens, x)
    return _as_matrix(x, ens.n_features, who)
