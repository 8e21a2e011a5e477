"""Probe rows for boosted-tree models: where a wrong boundary, missing direction or
category code would show."""

import numpy as np
import pandas as pd


def probe_rows(ens, z, seed=1):
    """The encoded rows, and rows that put one column on a threshold, one float64 step
    beside it, at 0 and LightGBM's zero threshold, NaN, far away or infinite; category
    columns get codes, non-integer and negative values, and codes the model never saw."""
    rng = np.random.default_rng(seed)
    blocks = [z]
    for tree in ens.trees:
        for node in np.flatnonzero(tree.left >= 0):
            if tree.category_left[node] is not None:
                continue
            f, b = int(tree.feature[node]), float(tree.threshold[node])
            t = np.nextafter(b, -np.inf)
            block = z[rng.integers(len(z), size=4)].copy()
            with np.errstate(over="ignore"):    # the step above the largest float64: inf
                block[:, f] = [t, b, np.nextafter(t, -np.inf), np.nextafter(b, np.inf)]
            blocks.append(block)
    for f in range(z.shape[1]):
        if f in ens.categories:
            vals = [np.nan, -1.0, -0.5, 0.0, 0.5, 2.7, 1.0, len(ens.categories[f]) + 3.0]
        else:
            vals = [np.nan, np.inf, -np.inf, 1e6, -1e6, 1e39, -1e39, 0.0, -0.0, 1e-36, -1e-35,
                    float(np.float32(1e-35)), -float(np.float32(1e-35))]
        block = z[rng.integers(len(z), size=len(vals))].copy()
        block[:, f] = vals
        blocks.append(block)
    return np.vstack(blocks)


def training_data(n, seed=0):
    """(X, y, frame): four features, one with missing values, one of category codes 0..4
    (the frame's 'c', with labels and missing labels), one with many zeros (LightGBM's
    zero bin); y mixes a main effect, a product with the missing column, category steps
    and a pair."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[rng.random(n) < 0.15, 1] = np.nan
    X[rng.random(n) < 0.1, 3] = 0.0
    X[:, 2] = rng.integers(0, 5, n)
    y = (X[:, 0] + np.nan_to_num(X[:, 1], nan=2.0) * (X[:, 3] < 0.3) + (X[:, 3] == 0)
         + 3 * (X[:, 2] == 1) - 2 * (X[:, 2] == 4) + X[:, 0] * X[:, 3]
         + rng.normal(0, 0.1, n))
    frame = pd.DataFrame({"a": X[:, 0], "b": X[:, 1],
                          "c": pd.Categorical(np.array(list("vwxyz"))[X[:, 2].astype(int)]),
                          "d": X[:, 3]})
    frame.loc[rng.random(n) < 0.1, "c"] = np.nan
    return X, y, frame
