"""Literal numpy rendering of the purification functions, used as the reference
of the C++ module in the tests and the benchmark.

Every fibre is visited one at a time with ``np.ndenumerate`` and averaged with
``np.average``; nothing here is optimised.  ``purifymd`` carries the stopping
rule of the module: besides ``m < tol`` it stops once the measure has reached
no new minimum for ``STALL_SWEEPS`` consecutive sweeps, with a RuntimeWarning
when ``tol`` is positive.
"""

import warnings

import numpy as np

STALL_SWEEPS = 50


def fibre_index(p, i):
    """Index of fibre (i, p): the components of p with a full slice at place i."""
    idx = list(p)
    idx.insert(i, slice(None))
    return tuple(idx)


def zero_marginals(mat):
    out = []
    for i in range(mat.ndim):
        idx = [slice(None)] * mat.ndim
        idx[i] = 0
        out.append(np.zeros_like(mat[tuple(idx)]))
    return out


def fibre_average(mat, densities, idx):
    if densities is not None:
        w = densities[idx]
        if np.sum(w) > 0:
            return np.average(mat[idx], weights=w)
    return np.average(mat[idx])


def purifymd_once(mat, marg_int_list, densities=None):
    if len(marg_int_list) == 0:
        marg_int_list = zero_marginals(mat)
    for i, T in enumerate(marg_int_list):
        for p, _ in np.ndenumerate(T):
            idx = fibre_index(p, i)
            a = fibre_average(mat, densities, idx)
            T[p] += a
            mat[idx] -= a
    return marg_int_list, mat


def check_md(mat, densities=None):
    marg_int_list = zero_marginals(mat)
    measure = -np.inf
    for i, T in enumerate(marg_int_list):
        for p, _ in np.ndenumerate(T):
            idx = fibre_index(p, i)
            T[p] += fibre_average(mat, densities, idx)
        v = np.max(np.abs(T))
        if v > measure:
            measure = v
    return measure


def purifymd(mat, marg_int_list, densities=None, tol=1e-5, verbose=False):
    if densities is None:
        densities = np.ones_like(mat)
    marg_int_list = zero_marginals(mat)
    best = None
    stall = 0
    sweeps = 0
    while True:
        m = check_md(mat, densities)
        if verbose:
            print(float(m))
        if m < tol:
            break
        if best is None or m < best:
            best, stall = m, 0
        else:
            stall += 1
            if stall >= STALL_SWEEPS:
                if tol > 0:
                    warnings.warn(
                        "purifymd stopped after %d sweeps: the purity measure %s has reached "
                        "no new minimum in %d consecutive sweeps and is still not below tol=%s"
                        % (sweeps, m, STALL_SWEEPS, tol),
                        RuntimeWarning,
                    )
                break
        marg_int_list, mat = purifymd_once(mat, marg_int_list, densities)
        sweeps += 1
    return marg_int_list, mat
