"""The XGBoost reader: a fitted XGBoost model in the one tree form of :mod:`.trees`.

The trees come from the model as it saves itself (``save_raw``: the binary UBJSON
document, or the JSON text where the binary one would not read the same; see
``_learner``); xgboost is imported only to let the model compute its base margin.
"""

import contextlib
import ctypes
import itertools
import json
import math
import os
import re

import numpy as np

from .trees import Ensemble, Tree, float32_less_boundaries


def _is_xgboost(model):
    return type(model).__module__.split(".")[0] == "xgboost"


def _booster_of(model, who="booster_items"):
    if hasattr(model, "get_booster"):
        return model.get_booster(), model
    if hasattr(model, "save_raw") and hasattr(model, "predict"):
        return model, None
    raise ValueError("%s: %s is not a fitted XGBoost model (XGBRegressor, XGBClassifier or "
                     "Booster)" % (who, type(model).__name__))


def _number(text):
    """A number of the model's JSON: a float, or a string such as "5E-1" or "[5E-1]"."""
    if isinstance(text, (int, float)):
        return [float(text)]
    text = str(text).strip()
    if text.startswith("["):
        text = text[1:-1]
    return [float(part) for part in text.split(",") if part.strip()]


# The OpenMP runtimes loaded in the process, as (path, library) pairs: looked up once.
_OMP_RUNTIMES = None
_OMP_PREFIXES = ("libgomp", "libomp", "libiomp")


def _omp_runtimes():
    global _OMP_RUNTIMES
    if _OMP_RUNTIMES is not None:
        return _OMP_RUNTIMES
    found = []
    try:
        with open("/proc/self/maps") as maps:
            paths = {parts[5] for parts in (line.split(None, 5) for line in maps)
                     if len(parts) == 6}
    except OSError:
        paths = set()
    for path in sorted(p.strip() for p in paths):
        if not os.path.basename(path).startswith(_OMP_PREFIXES):
            continue
        try:
            lib = ctypes.CDLL(path, mode=getattr(os, "RTLD_NOLOAD", 0) | os.RTLD_LOCAL)
            get, put = lib.omp_get_max_threads, lib.omp_set_num_threads
        except (OSError, AttributeError):
            continue
        get.restype, get.argtypes = ctypes.c_int, []
        put.restype, put.argtypes = None, [ctypes.c_int]
        found.append((get, put))
    _OMP_RUNTIMES = found
    return found


@contextlib.contextmanager
def _one_omp_thread():
    """XGBoost's own calls on this thread (saving and loading a model, which run an
    OpenMP region over the trees on every core by default) with one OpenMP thread:
    a team of XGBoost's would go on spinning for milliseconds after the call, on the
    cores that the kernels then want.  The limit is the calling thread's own setting
    of every OpenMP runtime loaded, restored afterwards; the booster is not touched."""
    runtimes = _omp_runtimes()
    saved = [get() for get, _ in runtimes]
    for _, put in runtimes:
        put(1)
    try:
        yield
    finally:
        for (_, put), n in zip(runtimes, saved):
            put(n)


# Lists of every tree node that nothing here reads (the base margin's one-tree model
# gets its own): left out before decoding, which halves its time.  Only where a tree's
# key is followed by another (the pattern cannot start inside a string: a quote there
# is escaped); a document that does not decode without them is decoded whole.
_UNREAD = re.compile(rb'"(?:base_weights|loss_changes|parents|sum_hessian)":\[[^\]"]*\],')


_UNREAD_KEYS = ("base_weights", "loss_changes", "parents", "sum_hessian")


def _learner(booster):
    """The model document, as ``json.loads`` gives it for the model saved as JSON
    (without the lists of `_UNREAD_KEYS`).

    The model saved in binary (UBJSON) is read first: saving and decoding it take a
    fraction of the JSON text's time, and its float32 numbers come out exactly.  Only
    the numbers the readers round to float32 may be taken from it (split conditions,
    leaf values); models with other stored floats that are used as they stand (a dart
    model's tree weights, the category labels of xgboost >= 3) are read from the JSON
    text, as is any document the binary decoder does not take."""
    from . import purify  # noqa: F401  (binds the decoder into the package)
    from . import _ubjson_loads as loads

    with _one_omp_thread():
        raw = bytes(booster.save_raw(raw_format="ubj"))
    try:
        doc = loads(raw, _UNREAD_KEYS)
    except ValueError:
        doc = None
    if doc is not None and _binary_read_exact(doc):
        return doc
    with _one_omp_thread():
        raw = bytes(booster.save_raw(raw_format="json"))
    try:
        return json.loads(_UNREAD.sub(b"", raw))
    except ValueError:
        return json.loads(raw)


def _binary_read_exact(doc):
    """True when every float of `doc` that the readers use as it stands is a float32
    that they round to float32 (so the binary document reads as the JSON text does)."""
    try:
        gb = doc["learner"]["gradient_booster"]
        if gb.get("name") != "gbtree":
            return False
        cats = gb["model"].get("cats")
        return not (isinstance(cats, dict) and cats.get("enc"))
    except (KeyError, TypeError, AttributeError):
        return False


def _tree_body(gb):
    kind = gb["name"]
    if kind == "gbtree":
        return gb["model"], None
    if kind == "dart":
        return gb["gbtree"]["model"], [float(w) for w in gb["weight_drop"]]
    raise ValueError("booster_items: a %r booster has no trees" % kind)


def _copied_along_trees(doc):
    """A copy of the model document in which the dictionaries on the way to the trees
    (learner, booster, tree body, its parameters) are new, everything else shared."""
    doc = dict(doc)
    learner = doc["learner"] = dict(doc["learner"])
    gb = learner["gradient_booster"] = dict(learner["gradient_booster"])
    holder = gb
    if gb["name"] == "dart":
        holder = gb["gbtree"] = dict(gb["gbtree"])
    if "model" in holder:
        body = holder["model"] = dict(holder["model"])
        if "gbtree_model_param" in body:
            body["gbtree_model_param"] = dict(body["gbtree_model_param"])
    return doc


def _xgb_base_margin(booster, doc):
    """The model's margin for a row whose trees all give 0, computed by XGBoost itself:
    the model cut down to one tree whose leaves are all 0 predicts it, whatever the
    objective.  (A model without trees predicts the stored base score unconverted.)"""
    import xgboost

    doc = _copied_along_trees(doc)
    gb = doc["learner"]["gradient_booster"]
    body, _ = _tree_body(gb)
    if not body["trees"]:
        raise ValueError("booster_items: the model has no trees")
    tree = dict(body["trees"][0])
    tree.update(left_children=[-1], right_children=[-1], parents=[2147483647],
                split_indices=[0], split_conditions=[0.0], split_type=[0], default_left=[0],
                base_weights=[0.0], loss_changes=[0.0], sum_hessian=[0.0],
                categories=[], categories_nodes=[], categories_segments=[], categories_sizes=[])
    tree["tree_param"] = dict(tree["tree_param"], num_nodes="1")
    body["trees"] = [tree]
    body["tree_info"] = body["tree_info"][:1]
    if "iteration_indptr" in body:
        body["iteration_indptr"] = [0, 1]
    body["gbtree_model_param"]["num_trees"] = "1"
    body["gbtree_model_param"]["num_parallel_tree"] = "1"
    if gb["name"] == "dart":
        gb["weight_drop"] = [1.0]
    # One row: one thread (XGBoost's own thread team costs more than the row,
    # and on a busy machine far more).
    p = booster.num_features()
    with _one_omp_thread():
        empty = xgboost.Booster(params={"nthread": 1},
                                model_file=bytearray(json.dumps(doc).encode()))
        row = xgboost.DMatrix(np.full((1, p), np.nan), feature_names=booster.feature_names,
                              feature_types=booster.feature_types, enable_categorical=True,
                              nthread=1)
        margin = empty.predict(row, output_margin=True)
    return float(np.asarray(margin, dtype=np.float32).reshape(-1)[0])


def _xgb_stored_categories(body, p):
    """{feature: labels in code order} from the model's own category encoding (xgboost >= 3)."""
    cats = body.get("cats")
    if not cats or not cats.get("enc"):
        return None
    out = {}
    for f, enc in enumerate(cats["enc"][:p]):
        values = enc.get("values", [])
        if "offsets" in enc:
            offsets = enc["offsets"]
            if len(offsets) < 2:
                continue
            raw = bytes(values)
            out[f] = [raw[offsets[i]:offsets[i + 1]].decode("utf-8")
                      for i in range(len(offsets) - 1)]
        elif values:
            out[f] = [v for v in values]
    return out


def _frame_categories(x_frame, names):
    """{feature: the frame's category labels} of the category columns of a DataFrame."""
    out = {}
    if x_frame is None:
        return out
    for f, name in enumerate(names):
        col = x_frame[name] if name in x_frame.columns else x_frame.iloc[:, f]
        if str(col.dtype) == "category":
            out[f] = list(col.cat.categories)
    return out


def _whole(trees, key, size, dtype):
    """The lists ``key`` of all trees end to end as one array (absent or empty: zeros)."""
    parts = [t.get(key) or () for t in trees]
    lengths = list(map(len, parts))
    if lengths == size:
        return np.fromiter(itertools.chain.from_iterable(parts), dtype=dtype, count=sum(size))
    for k, (m, n) in enumerate(zip(lengths, size)):
        if m not in (0, n) or (m == 0 and key == "split_conditions"):
            raise ValueError("booster_items: tree %d of the model has %d %s for %d nodes"
                             % (k, m, key, n))
    return np.concatenate([np.asarray(part, dtype=dtype) if len(part) else np.zeros(n, dtype)
                           for part, n in zip(parts, size)])


def _xgb_trees(trees, weights, categorical, names):
    """The trees in the tree form, read from the model's lists for all trees at once."""
    sizes = [len(t["left_children"]) for t in trees]
    left = _whole(trees, "left_children", sizes, np.int64)
    right = _whole(trees, "right_children", sizes, np.int64)
    feature = _whole(trees, "split_indices", sizes, np.int64)
    cond = _whole(trees, "split_conditions", sizes, np.float32)
    default_left = _whole(trees, "default_left", sizes, bool)
    by_category = _whole(trees, "split_type", sizes, np.int64) != 0
    size = np.array(sizes, dtype=np.intp)
    leaf = left < 0
    feature = np.where(leaf, -1, feature)
    # the boundaries of all conditions in one pass (leaf values included: unused)
    threshold = np.where(leaf | by_category, 0.0, float32_less_boundaries(cond))
    value = np.where(leaf, cond.astype(np.float64) * np.repeat(
        np.asarray(weights, dtype=np.float64), size), 0.0)
    unknown_left = ~leaf & by_category
    missing_left = default_left & ~leaf
    left = np.where(leaf, -1, left)
    right = np.where(leaf, -1, right)
    start = np.concatenate([[0], np.cumsum(size)]).astype(np.intp)
    category_left = [None] * int(start[-1])
    for k in np.unique(np.searchsorted(start, np.flatnonzero(unknown_left), side="right") - 1):
        tree, base = trees[int(k)], int(start[k])
        cat_values = tree.get("categories") or []
        right_sets = {int(node): set(int(c) for c in cat_values[int(s):int(s) + int(n)])
                      for node, s, n in zip(tree.get("categories_nodes") or [],
                                            tree.get("categories_segments") or [],
                                            tree.get("categories_sizes") or [])}
        for node in np.flatnonzero(unknown_left[base:start[k + 1]]):
            f = int(feature[base + node])
            if f not in categorical:
                raise ValueError("booster_items: the model splits feature %r by categories, "
                                 "but the categories of that feature are not known (fit on a "
                                 "DataFrame with a 'category' column, or pass one)" % names[f])
            # XGBoost sends the codes of the node's set right, every other code left,
            # and so any value that is no code of the feature.
            category_left[base + node] = frozenset(
                c for c in range(len(categorical[f])) if c not in right_sets.get(int(node), ()))
    return [Tree(feature=feature[a:b], threshold=threshold[a:b], left=left[a:b],
                 right=right[a:b], missing_left=missing_left[a:b],
                 category_left=category_left[a:b], unknown_left=unknown_left[a:b],
                 value=value[a:b])
            for a, b in zip(start[:-1].tolist(), start[1:].tolist())]


def _xgb_names(booster, x_columns, feature_names, p):
    if feature_names is not None:
        names = [str(n) for n in feature_names]
    elif booster.feature_names is not None:
        names = list(booster.feature_names)
        if x_columns is not None and [str(c) for c in x_columns] != names:
            raise ValueError("booster_items: the data's columns %r are not the model's features %r"
                             % (list(x_columns), names))
    elif x_columns is not None:
        names = [str(c) for c in x_columns]
    else:
        names = ["f%d" % f for f in range(p)]
    if len(names) != p:
        raise ValueError("booster_items: %d feature names for %d features" % (len(names), p))
    if len(set(names)) != len(names):
        raise ValueError("booster_items: the feature names %r are not distinct" % (names,))
    return names


def _xgb_categories(booster, body, names, x_frame):
    p = len(names)
    types = list(booster.feature_types or ["float"] * p)
    stored = _xgb_stored_categories(body, p)
    frame_codes = stored is None
    frame = _frame_categories(x_frame, names)
    out = {}
    top = {}
    for tree in body["trees"]:
        cats = tree.get("categories") or []
        for node, start, size in zip(tree.get("categories_nodes") or [],
                                     tree.get("categories_segments") or [],
                                     tree.get("categories_sizes") or []):
            f = int(tree["split_indices"][int(node)])
            for c in cats[int(start):int(start) + int(size)]:
                top[f] = max(top.get(f, -1), int(c))
    for f, kind in enumerate(types):
        if kind != "c":
            continue
        if stored is not None and f in stored:
            out[f] = list(stored[f])
        else:
            # The frame's labels, else the codes the trees use standing for themselves;
            # codes beyond the frame's labels (the trees know more) keep their number.
            labels = list(frame.get(f, []))
            out[f] = labels + list(range(len(labels), top.get(f, -1) + 1))
    return out, frame_codes


def _read_xgboost(model, x_frame=None, feature_names=None):
    booster, sk = _booster_of(model)
    doc = _learner(booster)
    learner = doc["learner"]
    param = learner["learner_model_param"]
    for key in ("num_class", "num_target"):
        if int(_number(param.get(key, "0"))[0]) > 1:
            raise ValueError("booster_items: the model has %s = %s; only regressors and binary "
                             "classifiers (one output) are supported" % (key, param[key]))
    if sk is not None:
        missing = getattr(sk, "missing", np.nan)
        if missing is not None and not (isinstance(missing, float) and math.isnan(missing)):
            raise ValueError("booster_items: the model treats %r as missing; only NaN is "
                             "supported" % (missing,))
    body, weights = _tree_body(learner["gradient_booster"])
    trees = body["trees"]
    if weights is None:
        weights = [1.0] * len(trees)
    # The sklearn models predict with the trees up to their best iteration when
    # early stopping kept one.
    n_used = len(trees)
    best = None
    if sk is not None:
        try:
            best = sk.best_iteration
        except AttributeError:
            best = None
    if best is not None:
        indptr = body.get("iteration_indptr")
        if indptr is not None:
            n_used = int(indptr[min(int(best) + 1, len(indptr) - 1)])
        else:
            per = int(_number(body["gbtree_model_param"].get("num_parallel_tree", "1"))[0])
            n_used = min(len(trees), (int(best) + 1) * per)
    p = booster.num_features()
    columns = None if x_frame is None else list(x_frame.columns)
    names = _xgb_names(booster, columns, feature_names, p)
    categories, frame_codes = _xgb_categories(booster, body, names, x_frame)
    forms = _xgb_trees(trees[:n_used], weights[:n_used], categories, names)
    # Codes are float32(x) truncated towards zero; negative values are no code.
    edges = {f: float32_less_boundaries(np.arange(len(c) + 1, dtype=np.float32))
             for f, c in categories.items()}
    return Ensemble(trees=forms, base_score=_xgb_base_margin(booster, doc), n_features=p,
                    feature_names=names, categories=categories, float32_sums=True,
                    library="xgboost", category_edges=edges, frame_codes=frame_codes)
