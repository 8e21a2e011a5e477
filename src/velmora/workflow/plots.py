"""Plotting helpers of the toolbox's workflows.

Three small matplotlib helpers draw what an explainer's global view holds:

- `PlotEffect` draws a main effect (a global record with "inputs", "outputs"
  and "density") as a step curve, with the feature's histogram beneath;
- `PlotHeatmap` draws a pairwise interaction (a global record with a table in
  "outputs" and its "axis_extent") as a heat map, the right way up;
- `PlotHBar` draws importances as horizontal bars, the largest on top.

Each draws into the Axes it is given, or into a new figure, optionally saves
the figure (``save_path``) and returns the matplotlib Figure.  Figures made
here are ordinary pyplot figures: close them with ``plt.close(fig)`` when
drawing many.

Backend: on Linux without a display (neither DISPLAY nor WAYLAND_DISPLAY set)
and with no backend chosen by the user (no MPLBACKEND, no ``backend`` entry in
a matplotlibrc, no earlier ``matplotlib.use``), importing this module selects
the non-interactive Agg backend, so that figures can be drawn and saved on
servers and in CI.  matplotlib resolves its backend lazily, at the first
figure, so the choice also holds when ``matplotlib.pyplot`` was imported
before this module.
"""

from __future__ import annotations

import os
import sys
from typing import IO, TYPE_CHECKING, Any, Mapping, Optional, Sequence, Tuple, Union

import matplotlib
import numpy as np
from numpy.typing import ArrayLike

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap
    from matplotlib.typing import ColorType

# Where a figure may be saved: a file name, a path or a binary file object.
SavePath = Union[str, "os.PathLike[str]", IO[bytes]]


def _backend_chosen() -> bool:
    """Whether a matplotlib backend has been set explicitly (rc file, env, use())."""
    params = matplotlib.rcParams
    getter = getattr(params, "_get_backend_or_none", None)
    if getter is not None:
        return getter() is not None
    sentinel = getattr(matplotlib.rcsetup, "_auto_backend_sentinel", None)
    return dict.__getitem__(params, "backend") is not sentinel


def _headless(environ: Optional[Mapping[str, str]] = None,
              platform: Optional[str] = None) -> bool:
    """Whether this process has no display to open windows on."""
    environ = os.environ if environ is None else environ
    platform = sys.platform if platform is None else platform
    if platform.startswith(("win", "darwin", "cygwin")):
        return False  # those have a display without any environment variable
    return not (environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"))


def _choose_backend() -> None:
    if os.environ.get("MPLBACKEND") or _backend_chosen():
        return
    if _headless():
        matplotlib.use("Agg")


_choose_backend()

import matplotlib.pyplot as plt  # noqa: E402  (after the backend choice)
from matplotlib.figure import Figure, SubFigure  # noqa: E402
from mpl_toolkits.axes_grid1 import make_axes_locatable  # noqa: E402

__all__ = ["PlotEffect", "PlotHeatmap", "PlotHBar"]


# ---------------------------------------------------------------------------
# Shared pieces
# ---------------------------------------------------------------------------

def _new_axes(figsize: Tuple[float, float]) -> "Tuple[Figure, Axes]":
    fig, ax = plt.subplots(figsize=figsize)
    return fig, ax


def _figure_of(ax: "Axes") -> Figure:
    """The figure that ``ax`` is drawn in (the whole figure for a subfigure's Axes)."""
    fig = ax.figure
    return fig.figure if isinstance(fig, SubFigure) else fig


def _finish(fig: Figure, created: bool, save_path: Optional[SavePath], dpi: float) -> Figure:
    if created:
        fig.tight_layout()
    if save_path is not None:
        fig.savefig(save_path, dpi=dpi, bbox_inches="tight")
    return fig


def _title(name: object, importance: Any) -> str:
    if importance is None:
        return str(name)
    try:
        return "%s (importance %.3g)" % (name, float(importance))
    except (TypeError, ValueError):
        return str(name)


def _label(value: float) -> str:
    """Tick label of a category value: 3.0 -> '3', 2.5 -> '2.5'."""
    return "%.10g" % value


# ---------------------------------------------------------------------------
# Main effects
# ---------------------------------------------------------------------------

def _draw_density(ax: "Axes", density: Mapping[str, Any],
                  positions: Optional["np.ndarray[Any, Any]"] = None) -> None:
    """Draw a density record {"names", "scores"} as bars on ``ax``.

    Numerical feature: "names" are histogram edges, one more than "scores".
    Categorical feature: "names" are the category labels, one per score; the
    bars are drawn at ``positions`` (the category slots of the effect above).
    """
    scores = np.asarray(density["scores"], dtype=float).ravel()
    names = np.asarray(density["names"]).ravel()
    if positions is not None:
        if len(scores) != len(positions):
            raise ValueError(
                "density has %d counts for %d categories" % (len(scores), len(positions)))
        ax.bar(positions, scores, width=0.8, color="0.6")
    elif len(names) == len(scores) + 1:
        edges = names.astype(float)
        left, right = edges[:-1], edges[1:]
        keep = np.isfinite(left) & np.isfinite(right)
        ax.bar(left[keep], scores[keep], width=(right - left)[keep], align="edge",
               color="0.6", edgecolor="white", linewidth=0.5)
    elif len(names) == len(scores):
        centres = names.astype(float)
        gaps = np.diff(np.unique(centres))
        width = 0.8 * gaps.min() if gaps.size else 0.8
        ax.bar(centres, scores, width=width, color="0.6")
    else:
        raise ValueError(
            "density 'names' must be histogram edges (one more than 'scores') or "
            "one label per score; got %d names for %d scores" % (len(names), len(scores)))
    ax.set_ylabel("Count")


def PlotEffect(record: Mapping[str, Any], ax: Optional["Axes"] = None, *,
               title: Optional[str] = None, color: "ColorType" = "C0",
               show_density: bool = True, save_path: Optional[SavePath] = None,
               dpi: float = 150) -> Figure:
    """Draw a main effect from its global record.

    Parameters
    ----------
    record : dict
        A main-effect global record: "type" ("numerical" or "categorical"),
        "fidx", "feature_name", "inputs" (the grid), "outputs" (the effect on
        the grid), optionally "importance" and "density" ({"names": histogram
        edges or category labels, "scores": counts}).
    ax : matplotlib Axes, optional
        Axes to draw the effect into; the histogram is put in a new Axes carved
        off beneath it.  By default a new figure is made.
    title : str, optional
        Title of the plot; by default the feature name and its importance.
    color : matplotlib colour, optional
        Colour of the effect curve (or bars).
    show_density : bool, optional
        Draw the density beneath the effect (when the record has one).
    save_path : str, path or file object, optional
        Where to save the figure (format from the file name, PNG by default).
    dpi : float, optional
        Resolution used when saving.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn into.

    A numerical effect is drawn as a step curve: each grid value is held up to
    the next grid point.  A categorical effect is drawn as one bar per
    category; its "outputs" entry j belongs to the j-th smallest category value
    (so does the density), and the bars are laid out in that order.
    """
    created = ax is None
    if created:
        fig, ax = _new_axes((6.4, 4.8))
    else:
        fig = _figure_of(ax)
    name = record.get("feature_name", "feature %s" % (record.get("fidx"),))
    inputs = np.asarray(record["inputs"], dtype=float).ravel()
    outputs = np.asarray(record["outputs"], dtype=float).ravel()
    categorical = record.get("type") == "categorical"
    density = record.get("density") if show_density else None

    if len(inputs) != len(outputs):
        raise ValueError("record has %d inputs for %d outputs" % (len(inputs), len(outputs)))

    ax_hist = None
    if density is not None:
        divider = make_axes_locatable(ax)
        ax_hist = divider.append_axes("bottom", size="30%", pad=0.08, sharex=ax)

    if categorical:
        categories = np.sort(inputs)
        positions = np.arange(len(categories))
        ax.bar(positions, outputs, width=0.6, color=color)
        ax.set_xticks(positions)
        ax.set_xticklabels([_label(c) for c in categories])
    else:
        positions = None
        ax.step(inputs, outputs, where="post", color=color, linewidth=1.8)
    ax.axhline(0.0, color="0.5", linewidth=0.8, linestyle="--", zorder=0)
    ax.set_ylabel("Effect")
    ax.set_title(title if title is not None else _title(name, record.get("importance")))

    if ax_hist is not None:
        _draw_density(ax_hist, density, positions)
        ax.tick_params(axis="x", labelbottom=False)
        ax_hist.set_xlabel(str(name))
    else:
        ax.set_xlabel(str(name))
    return _finish(fig, created, save_path, dpi)


# ---------------------------------------------------------------------------
# Interactions
# ---------------------------------------------------------------------------

def _category_axis(values: ArrayLike, size: int, what: str) -> "np.ndarray[Any, Any]":
    values = np.asarray(values, dtype=float).ravel()
    if len(values) != size:
        raise ValueError("%s has %d values for an axis of %d cells" % (what, len(values), size))
    return values


def PlotHeatmap(record: Mapping[str, Any], ax: Optional["Axes"] = None, *,
                categories1: Optional[ArrayLike] = None,
                categories2: Optional[ArrayLike] = None,
                cmap: "Union[str, Colormap]" = "RdBu_r", symmetric: bool = True,
                colorbar: bool = True, title: Optional[str] = None,
                save_path: Optional[SavePath] = None, dpi: float = 150) -> Figure:
    """Draw a pairwise interaction from its global record as a heat map.

    Parameters
    ----------
    record : dict
        An interaction global record: "feature_name1", "feature_name2",
        "outputs" (array of shape (m2, m1); row 0 belongs to the highest value
        of the second feature, column 0 to the lowest value of the first),
        "axis_extent" ([x1 min, x1 max, x2 min, x2 max]) and optionally
        "importance".
    ax : matplotlib Axes, optional
        Axes to draw into; by default a new figure is made.
    categories1, categories2 : sequence of numbers, optional
        For a categorical feature, its category values in the order of the
        axis grid the record was evaluated on (the order of the estimator's
        category mapping, ``[float(k) for k in col_mapping_[f]]``).  That axis
        is then drawn with one cell per category, in ascending order of value
        and labelled with the values.  Without them an axis is taken to be an
        evenly spaced ascending grid spanning its "axis_extent", as the grid of
        a numerical feature is; a categorical axis whose mapping is not in
        ascending order, or whose values are unevenly spaced, needs them to be
        drawn right.
    cmap : str or matplotlib Colormap, optional
        Colour map; by default a diverging one.
    symmetric : bool, optional
        Centre the colour scale on zero (limits at plus and minus the largest
        absolute value), which suits a diverging colour map.
    colorbar : bool, optional
        Add a colour bar.
    title : str, optional
        Title; by default "<name1> x <name2>" and the importance.
    save_path : str, path or file object, optional
        Where to save the figure.
    dpi : float, optional
        Resolution used when saving.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn into.

    The first feature runs along the horizontal axis and the second along the
    vertical one, its highest value at the top.
    """
    created = ax is None
    if created:
        fig, ax = _new_axes((6.4, 4.8))
    else:
        fig = _figure_of(ax)
    table = np.asarray(record["outputs"], dtype=float)
    if table.ndim != 2:
        raise ValueError("interaction outputs must be a 2-D table, got shape %r" % (table.shape,))
    m2, m1 = table.shape
    x1min, x1max, x2min, x2max = (float(v) for v in record["axis_extent"])
    ticks1 = ticks2 = None
    if categories1 is not None:
        # Column c holds grid point c: put the columns in ascending order.
        values = _category_axis(categories1, m1, "categories1")
        order = np.argsort(values, kind="stable")
        table = table[:, order]
        ticks1 = values[order]
        x1min, x1max = -0.5, m1 - 0.5
    if categories2 is not None:
        # Row r holds grid point m2 - 1 - r: put the rows in descending order,
        # the highest value on top.
        values = _category_axis(categories2, m2, "categories2")[::-1]
        order = np.argsort(-values, kind="stable")
        table = table[order]
        ticks2 = values[order][::-1]  # bottom to top
        x2min, x2max = -0.5, m2 - 0.5
    # A feature with a single value has an empty range: give it a unit width.
    if x1min == x1max:
        x1min, x1max = x1min - 0.5, x1max + 0.5
    if x2min == x2max:
        x2min, x2max = x2min - 0.5, x2max + 0.5

    vmin = vmax = None
    if symmetric:
        finite = np.abs(table[np.isfinite(table)])
        lim = float(finite.max()) if finite.size else 0.0
        lim = lim if lim > 0 else 1.0
        vmin, vmax = -lim, lim
    image = ax.imshow(table, extent=[x1min, x1max, x2min, x2max], origin="upper",
                      aspect="auto", interpolation="nearest", cmap=cmap, vmin=vmin, vmax=vmax)
    name1 = str(record.get("feature_name1", "feature 1"))
    name2 = str(record.get("feature_name2", "feature 2"))
    if ticks1 is not None:
        ax.set_xticks(np.arange(m1))
        ax.set_xticklabels([_label(v) for v in ticks1])
    if ticks2 is not None:
        ax.set_yticks(np.arange(m2))
        ax.set_yticklabels([_label(v) for v in ticks2])
    ax.set_xlabel(name1)
    ax.set_ylabel(name2)
    ax.set_title(title if title is not None
                 else _title("%s x %s" % (name1, name2), record.get("importance")))
    if colorbar:
        fig.colorbar(image, ax=ax, label="Effect")
    return _finish(fig, created, save_path, dpi)


# ---------------------------------------------------------------------------
# Importances
# ---------------------------------------------------------------------------

def PlotHBar(importances: Union[Mapping[Any, float], ArrayLike],
             names: Optional[Sequence[str]] = None, ax: Optional["Axes"] = None, *,
             top_n: Optional[int] = None, title: Optional[str] = None,
             xlabel: str = "Importance", color: "ColorType" = "C0",
             save_path: Optional[SavePath] = None, dpi: float = 150) -> Figure:
    """Draw importances as horizontal bars, the largest on top.

    Parameters
    ----------
    importances : mapping or sequence of numbers
        A mapping name -> importance, or a sequence of importances (then
        ``names`` gives their names, by default their positions).
    names : sequence of str, optional
        Names of the importances when ``importances`` is a sequence, for
        example the "feature_names" and "feature_importance" (or
        "effect_names" and "effect_importance") of an explainer's global
        summary.
    ax : matplotlib Axes, optional
        Axes to draw into; by default a new figure sized to the bars.
    top_n : int, optional
        Draw only the ``top_n`` largest importances.
    title : str, optional
        Title of the plot.
    xlabel : str, optional
        Label of the value axis.
    color : matplotlib colour, optional
        Colour of the bars.
    save_path : str, path or file object, optional
        Where to save the figure.
    dpi : float, optional
        Resolution used when saving.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn into.

    Bars are sorted by decreasing importance; NaN importances (which an
    explainer reports for fewer than two samples) come last, drawn empty and
    labelled "nan".  Equal importances keep their given order.
    """
    if hasattr(importances, "keys"):
        if names is not None:
            raise TypeError("names must not be given with a mapping of importances")
        names = [str(k) for k in importances.keys()]
        values = np.asarray([importances[k] for k in importances.keys()], dtype=float)
    else:
        values = np.asarray(importances, dtype=float).ravel()
        if names is None:
            names = [str(i) for i in range(len(values))]
        else:
            names = [str(n) for n in names]
        if len(names) != len(values):
            raise ValueError("%d names for %d importances" % (len(names), len(values)))

    # Decreasing order, NaN last; a stable sort keeps ties in their given order.
    key = np.where(np.isnan(values), np.inf, -values)
    order = np.argsort(key, kind="stable")
    if top_n is not None:
        order = order[: max(int(top_n), 0)]
    values = values[order]
    names = [names[i] for i in order]
    n = len(values)

    created = ax is None
    if created:
        fig, ax = _new_axes((6.4, max(2.0, 0.35 * n + 1.2)))
    else:
        fig = _figure_of(ax)
    ypos = np.arange(n)[::-1]  # first (largest) bar at the top
    bars = ax.barh(ypos, np.nan_to_num(values, nan=0.0), height=0.7, color=color)
    ax.set_yticks(ypos)
    ax.set_yticklabels(names)
    ax.set_xlabel(xlabel)
    if n:
        ax.bar_label(bars, labels=["%.3g" % v for v in values], padding=3, fontsize="small")
        ax.set_ylim(-0.6, n - 0.4)
        finite = values[np.isfinite(values)]
        if finite.size and finite.max() > 0:
            ax.set_xlim(min(0.0, float(finite.min()) * 1.15), float(finite.max()) * 1.15)
    if title is not None:
        ax.set_title(title)
    return _finish(fig, created, save_path, dpi)
