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
from matplotlib.ticker import MaxNLocator  # noqa: E402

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
               show_density: bool = True, unit: Optional[str] = None,
               show_missing: Optional[bool] = None, save_path: Optional[SavePath] = None,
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
    unit : str, optional
        Unit of the scores, shown on the score axis ("Effect (log-odds)"); by
        default the record's "unit" (the explainer's records of a classifier
        say "log-odds", of a log-link model "log link").
    show_missing : bool, optional
        Draw the score of a missing value as a bar of its own, "missing".  By
        default it is drawn when the record has a "missing_output" that is not
        0, that is when the model scores missing values.
    save_path : str, path or file object, optional
        Where to save the figure (format from the file name, PNG by default).
    dpi : float, optional
        Resolution used when saving.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn into.

    A numerical effect is drawn as a step curve: each grid value is held up to
    the next grid point; a feature whose grid runs between two integers a few
    apart (a count, a flag) gets integer ticks.  A categorical effect is drawn as
    one bar per category; its "outputs" entry j belongs to the j-th smallest
    category value (so does the density), and the bars are laid out in that
    order, labelled with the record's "labels" (the model's own category
    labels, listed in the order of "inputs") when it has them, else with the
    category values.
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

    missing = _missing_score(record, show_missing)
    divider = make_axes_locatable(ax) if density is not None or missing is not None else None
    ax_side = None
    if missing is not None and not categorical:
        ax_side = divider.append_axes("right", size="9%", pad=0.12, sharey=ax)
    ax_hist = None
    if density is not None:
        ax_hist = divider.append_axes("bottom", size="30%", pad=0.08, sharex=ax)

    if categorical:
        order = np.argsort(inputs, kind="stable")
        labels = _category_labels(record.get("labels"), inputs, order)
        positions = np.arange(len(inputs))
        ax.bar(positions, outputs, width=0.6, color=color)
        ticks, names = list(positions), labels
        if missing is not None:
            ax.bar([len(inputs)], [missing], width=0.6, color="0.75", edgecolor=color,
                   hatch="//")
            ticks, names = ticks + [len(inputs)], names + ["missing"]
        ax.set_xticks(ticks)
        ax.set_xticklabels(names)
    else:
        positions = None
        ax.step(inputs, outputs, where="post", color=color, linewidth=1.8)
        if _integer_grid(inputs):
            ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        if ax_side is not None:
            _draw_missing_beside(ax_side, missing, color)
    ax.axhline(0.0, color="0.5", linewidth=0.8, linestyle="--", zorder=0)
    ax.set_ylabel(_score_label(unit if unit is not None else record.get("unit")))
    ax.set_title(title if title is not None else _title(name, record.get("importance")))

    if ax_hist is not None:
        _draw_density(ax_hist, density, positions)
        ax.tick_params(axis="x", labelbottom=False)
        if categorical:
            ax_hist.set_xticks(ticks)
            ax_hist.set_xticklabels(names)
        ax_hist.set_xlabel(str(name))
    else:
        ax.set_xlabel(str(name))
    return _finish(fig, created, save_path, dpi)


def _score_label(unit: Optional[str]) -> str:
    return "Effect" if not unit else "Effect (%s)" % unit


def _missing_score(record: Mapping[str, Any], show: Optional[bool]) -> Optional[float]:
    """The score of a missing value, when it is to be drawn."""
    value = record.get("missing_output")
    if show is False or value is None:
        return None
    value = float(value)
    if show is None and (value == 0.0 or not np.isfinite(value)):
        return None
    return value


def _category_labels(labels: Any, inputs: "np.ndarray[Any, Any]",
                     order: "np.ndarray[Any, Any]") -> "list[str]":
    """Tick labels of the categories in ascending order of value."""
    if labels is not None and len(labels) == len(inputs):
        return [str(labels[i]) for i in order]
    return [_label(v) for v in inputs[order]]


def _integer_grid(inputs: "np.ndarray[Any, Any]") -> bool:
    """A grid from one integer to another at most 20 apart (a count or a flag)."""
    if inputs.size < 2 or not np.all(np.isfinite(inputs[[0, -1]])):
        return False
    lo, hi = float(inputs[0]), float(inputs[-1])
    return lo.is_integer() and hi.is_integer() and 0 < hi - lo <= 20


def _draw_missing_beside(side: "Axes", value: float, color: "ColorType") -> None:
    """The score of a missing value as one bar in the narrow Axes ``side``."""
    side.bar([0], [value], width=0.6, color="0.75", edgecolor=color, hatch="//")
    side.axhline(0.0, color="0.5", linewidth=0.8, linestyle="--", zorder=0)
    side.set_xlim(-0.6, 0.6)
    side.set_xticks([0])
    side.set_xticklabels(["missing"])
    side.tick_params(axis="y", labelleft=False)


# ---------------------------------------------------------------------------
# Interactions
# ---------------------------------------------------------------------------

def _category_axis(values: ArrayLike, size: int, what: str) -> "np.ndarray[Any, Any]":
    values = np.asarray(values, dtype=float).ravel()
    if len(values) != size:
        raise ValueError("%s has %d values for an axis of %d cells" % (what, len(values), size))
    return values


def _checked_labels(labels: Optional[Sequence[str]], size: int,
                    what: str) -> Optional[Sequence[str]]:
    if labels is not None and len(labels) != size:
        raise ValueError("%s has %d labels for an axis of %d cells" % (what, len(labels), size))
    return labels


def PlotHeatmap(record: Mapping[str, Any], ax: Optional["Axes"] = None, *,
                categories1: Optional[ArrayLike] = None,
                categories2: Optional[ArrayLike] = None,
                labels1: Optional[Sequence[str]] = None,
                labels2: Optional[Sequence[str]] = None,
                cmap: "Union[str, Colormap]" = "RdBu_r", symmetric: bool = True,
                colorbar: bool = True, unit: Optional[str] = None,
                show_missing: Optional[bool] = None, title: Optional[str] = None,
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
        drawn right.  By default the record's "categories1" / "categories2"
        (which the explainer's records of a categorical axis carry when the
        estimator names its categories).
    labels1, labels2 : sequence of str, optional
        Tick labels of a categorical axis, one per category in the order of
        ``categories1`` / ``categories2``; by default the record's "labels1" /
        "labels2", else the category values.
    cmap : str or matplotlib Colormap, optional
        Colour map; by default a diverging one.
    symmetric : bool, optional
        Centre the colour scale on zero (limits at plus and minus the largest
        absolute value), which suits a diverging colour map.
    colorbar : bool, optional
        Add a colour bar.
    unit : str, optional
        Unit of the scores, shown with the colour bar; by default the
        record's "unit".
    show_missing : bool, optional
        Draw the scores of a missing value of either feature as a strip of
        cells: "missing_output1" (the first feature missing, one score per row)
        beside the table and "missing_output2" (the second feature missing, one
        per column) beneath it.  By default they are drawn when the record has
        them and one of them is not 0.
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
    miss1, miss2 = record.get("missing_output1"), record.get("missing_output2")
    if miss1 is not None and miss2 is not None:
        miss1 = np.asarray(miss1, dtype=float).ravel()
        miss2 = np.asarray(miss2, dtype=float).ravel()
        if miss1.size != m2 or miss2.size != m1:
            raise ValueError("missing outputs have %d and %d scores for a table of shape %r"
                             % (miss1.size, miss2.size, table.shape))
        if show_missing is False:
            miss1 = miss2 = None
        elif show_missing is None:      # only the strips the model scores
            miss1 = miss1 if np.any(miss1[np.isfinite(miss1)] != 0) else None
            miss2 = miss2 if np.any(miss2[np.isfinite(miss2)] != 0) else None
    else:
        miss1 = miss2 = None
    if categories1 is None:
        categories1 = record.get("categories1")
        labels1 = record.get("labels1") if labels1 is None else labels1
    if categories2 is None:
        categories2 = record.get("categories2")
        labels2 = record.get("labels2") if labels2 is None else labels2
    if categories1 is not None:
        # Column c holds grid point c: put the columns in ascending order.
        values = _category_axis(categories1, m1, "categories1")
        order = np.argsort(values, kind="stable")
        table = table[:, order]
        miss2 = None if miss2 is None else miss2[order]
        ticks1 = _category_labels(_checked_labels(labels1, m1, "labels1"), values, order)
        x1min, x1max = -0.5, m1 - 0.5
    if categories2 is not None:
        # Row r holds grid point m2 - 1 - r: put the rows in descending order,
        # the highest value on top.
        values = _category_axis(categories2, m2, "categories2")[::-1]
        names = _checked_labels(labels2, m2, "labels2")
        names = None if names is None else list(names)[::-1]
        order = np.argsort(-values, kind="stable")
        table = table[order]
        miss1 = None if miss1 is None else miss1[order]
        ticks2 = _category_labels(names, values, order)[::-1]  # bottom to top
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
    strips = [m for m in (miss1, miss2) if m is not None]
    if symmetric and strips:
        both = np.abs(np.concatenate(strips))
        both = both[np.isfinite(both)]
        if both.size and both.max() > vmax:
            vmin, vmax = -float(both.max()), float(both.max())
    image = ax.imshow(table, extent=[x1min, x1max, x2min, x2max], origin="upper",
                      aspect="auto", interpolation="nearest", cmap=cmap, vmin=vmin, vmax=vmax)
    label_ax = ax
    divider = make_axes_locatable(ax) if strips else None
    if miss1 is not None:
        side = divider.append_axes("right", size="6%", pad=0.08, sharey=ax)
        side.imshow(miss1[:, None], extent=[0.0, 1.0, x2min, x2max], origin="upper",
                    aspect="auto", interpolation="nearest", cmap=image.cmap, norm=image.norm)
        side.set_xticks([0.5])
        side.set_xticklabels(["missing"], rotation=90)
        side.tick_params(axis="y", labelleft=False)
    if miss2 is not None:
        below = divider.append_axes("bottom", size="6%", pad=0.08, sharex=ax)
        below.imshow(miss2[None, :], extent=[x1min, x1max, 0.0, 1.0], origin="upper",
                     aspect="auto", interpolation="nearest", cmap=image.cmap, norm=image.norm)
        below.set_yticks([0.5])
        below.set_yticklabels(["missing"])
        ax.tick_params(axis="x", labelbottom=False)
        label_ax = below
    name1 = str(record.get("feature_name1", "feature 1"))
    name2 = str(record.get("feature_name2", "feature 2"))
    if ticks1 is not None:
        label_ax.set_xticks(np.arange(m1))
        label_ax.set_xticklabels(ticks1)
    elif _integer_grid(np.array([x1min, x1max])):
        label_ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    if ticks2 is not None:
        ax.set_yticks(np.arange(m2))
        ax.set_yticklabels(ticks2)
    elif _integer_grid(np.array([x2min, x2max])):
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    label_ax.set_xlabel(name1)
    ax.set_ylabel(name2)
    ax.set_title(title if title is not None
                 else _title("%s x %s" % (name1, name2), record.get("importance")))
    if colorbar:
        fig.colorbar(image, ax=ax, label=_score_label(unit if unit is not None
                                                      else record.get("unit")))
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
