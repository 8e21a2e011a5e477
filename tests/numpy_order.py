"""Pure-Python model of the order in which numpy adds up a one-dimensional
float64 run, as ``np.add.reduce`` (``arr.sum()``, ``np.sum``, ``np.mean``,
``np.average``) does it on a fibre of a value or density table.

What numpy does (``DOUBLE_add`` in its reduce mode, with ``pairwise_sum`` from
its loop utilities), checked bit for bit against numpy 1.26 and 2.x by
``test_numpy_order.py``:

* The reduction starts from the identity +0.0, not from the first element, and
  adds the pairwise sum of the run to it: ``0.0 + pairwise(run)``.  The result
  is therefore never -0.0 (a run of negative zeros sums to +0.0).
* ``pairwise(a)`` of n elements:
    - n < 8: sequential, ``((s + a0) + a1) + ...`` from a zero ``s`` (its sign
      never shows, as the identity +0.0 is added in front);
    - 8 <= n <= 128: eight running sums r0..r7 seeded with a0..a7, element
      8k + j added to r_j for every full group of eight, combined as
      ``((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7))``, then the
      remaining n % 8 elements added one by one;
    - n > 128: split at n2 = n // 2 rounded down to a multiple of 8,
      ``pairwise(a[:n2]) + pairwise(a[n2:])``.
* The run is taken in the order of the view (a negative stride is not turned
  around), whatever its stride.
* numpy 1.x hands the inner loop at most ``np.getbufsize()`` elements at a
  time, even for a contiguous run, so a longer run is summed as
  ``((0.0 + pairwise(c0)) + pairwise(c1)) + ...`` over chunks of that size.
  numpy 2.x (2.3 on) passes a float64 run that needs no cast in one piece.
  ``chunked()`` tells which of the two the installed numpy does, by a probe.

``mean`` / ``weighted_mean`` follow ``np.average``: ``sum(x) / n`` without
weights; with weights ``sum(x * w) / sum(w)`` where ``x * w`` is a new
(contiguous) array of products and both sums are reductions as above.
"""

import numpy as np

PW_BLOCK = 128
UNROLL = 8


def pairwise(a, lo=0, n=None):
    """numpy's pairwise sum of ``a[lo:lo + n]`` (a sequence of Python floats)."""
    if n is None:
        n = len(a) - lo
    if n < UNROLL:
        res = -0.0
        for i in range(n):
            res += a[lo + i]
        return res
    if n <= PW_BLOCK:
        r = [a[lo + j] for j in range(UNROLL)]
        i = UNROLL
        full = n - n % UNROLL
        while i < full:
            for j in range(UNROLL):
                r[j] += a[lo + i + j]
            i += UNROLL
        res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]))
        while i < n:
            res += a[lo + i]
            i += 1
        return res
    n2 = n // 2
    n2 -= n2 % UNROLL
    return pairwise(a, lo, n2) + pairwise(a, lo + n2, n - n2)


_CHUNKED = None


def chunked():
    """True when the installed numpy reduces a long float64 run in chunks of
    ``np.getbufsize()`` elements (numpy 1.x), False when in one piece."""
    global _CHUNKED
    if _CHUNKED is None:
        n = 8200
        probe = np.zeros(n)
        # chunks of 8192: (1e16 - 1e16) + 1 == 1; in one piece the 1.0 meets
        # -1e16 first and is rounded away.
        probe[0], probe[8191], probe[8192] = 1e16, -1e16, 1.0
        with np.errstate(all="ignore"):
            old = np.setbufsize(8192)
            try:
                _CHUNKED = bool(probe.sum() == 1.0)
            finally:
                np.setbufsize(old)
    return _CHUNKED


def reduce_add(values, bufsize=None):
    """``np.add.reduce`` of a 1-D float64 run holding ``values`` in view order."""
    a = [float(v) for v in values]
    n = len(a)
    step = n if not chunked() else (bufsize or np.getbufsize())
    res = 0.0
    for s in range(0, n, max(step, 1)):
        res += pairwise(a, s, min(step, n - s))
    return res


def mean(x):
    """``np.average(x)`` (``x.mean()``) of a 1-D float64 run."""
    return reduce_add(x) / len(x)


def weight_sum(w):
    """``np.sum(w)`` / ``w.sum()`` of a 1-D float64 run of weights."""
    return reduce_add(w)


def weighted_mean(x, w):
    """``np.average(x, weights=w)`` of 1-D float64 runs, for a weight sum != 0."""
    return reduce_add([float(a) * float(b) for a, b in zip(x, w)]) / weight_sum(w)


def fibre_average(x, w=None):
    """The fibre average of the purification functions: the weighted mean when
    the weights sum to more than 0, else the plain mean."""
    if w is not None and weight_sum(w) > 0:
        return weighted_mean(x, w)
    return mean(x)
