"""
Purification of an interaction table
====================================

A table of two features splits into an interaction that averages to zero along
every row and column, plus one effect per feature: ``purifymd`` moves the
average of every row and column onto the two marginal tables until nothing is
left to move.  The figure shows a 2 x 3 table, the pure interaction and the two
effects, which add up to the table again; then the same table weighted by how
many rows of data fall into each cell.

Run ``python examples/purification.py [--out DIR]``; the figure is written as
``purification.png`` into DIR (by default the working directory).
"""

import argparse
import os

import numpy as np

import matplotlib

matplotlib.use("Agg")  # this script only writes files; it never opens a window

import matplotlib.pyplot as plt  # noqa: E402

from velmora.models.xgb2.purify import check_md, purifymd  # noqa: E402

TABLE = np.array([[7.0, 3.0, 5.0],    # rows: the bins of feature a
                  [2.0, 4.0, 6.0]])   # columns: the bins of feature b
COUNTS = np.array([[1.0, 1.0, 2.0],   # rows of data in each cell
                   [3.0, 1.0, 0.0]])


def show(ax, values, title, vmin, vmax, counts=None, xlabel="", ylabel=""):
    values = np.atleast_2d(values)
    ax.imshow(values, cmap="RdBu_r", vmin=vmin, vmax=vmax)
    for (i, j), v in np.ndenumerate(values):
        text = "%g" % (round(float(v), 6) + 0.0)   # + 0.0: no "-0"
        if counts is not None:
            text += "\n(n=%d)" % counts[i, j]
        ax.text(j, i, text, ha="center", va="center", fontsize=10)
    ax.set_title(title, fontsize=10)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)


def decompose(densities, tol):
    marginals, pure = purifymd(TABLE.copy(), [], densities=densities, tol=tol)
    effect_b, effect_a = marginals          # entry k: the table without axis k
    rebuilt = pure + effect_b[None, :] + effect_a[:, None]
    assert np.allclose(rebuilt, TABLE)      # nothing is lost: the parts add up to the table
    return pure, effect_a, effect_b


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").strip().partition("\n")[0])
    parser.add_argument("--out", metavar="DIR", default=".",
                        help="folder for purification.png (default: the working directory)")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)

    fig, axes = plt.subplots(2, 4, figsize=(11, 4.6),
                             gridspec_kw={"width_ratios": [3, 3, 1, 3]})
    for row, (densities, name) in enumerate([(None, "every cell weighs the same"),
                                             (COUNTS, "cells weighed by their counts")]):
        pure, effect_a, effect_b = decompose(densities, tol=1e-12)
        print("%s:" % name.capitalize())
        print("  effect of a (one per row)    ", np.round(effect_a, 6))
        print("  effect of b (one per column) ", np.round(effect_b, 6))
        print("  pure interaction\n", np.round(pure, 6) + 0.0)
        print("  largest weighted row or column average left: %.1e"
              % check_md(pure, densities))
        counts = COUNTS if densities is not None else None
        show(axes[row, 0], TABLE, "table (%s)" % name, -8, 8, counts, "bins of b", "bins of a")
        show(axes[row, 1], pure, "= pure interaction", -8, 8, None, "bins of b", "bins of a")
        show(axes[row, 2], effect_a[:, None], "+ effect of a", -8, 8, None, "", "bins of a")
        show(axes[row, 3], effect_b, "+ effect of b", -8, 8, None, "bins of b")
    fig.suptitle("Purification: table = interaction + effect of a + effect of b")
    fig.tight_layout()
    path = os.path.join(args.out, "purification.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print("figure written to", os.path.abspath(path))


if __name__ == "__main__":
    main()
