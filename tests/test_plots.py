"""Figures of the plotting helpers: drawn, saved, the right way up."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from velmora.workflow import plots
from velmora.workflow.plots import PlotEffect, PlotHBar, PlotHeatmap

import matplotlib.image as mpimg  # noqa: E402  (after the helpers chose the backend)
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def numerical_record():
    x = np.linspace(0.0, 10.0, 100)
    return {
        "type": "numerical", "fidx": 0, "feature_name": "age", "inputs": x,
        "outputs": np.digitize(x, [2.0, 5.0, 7.5]) * 0.4 - 0.6, "importance": np.float64(0.42),
        "density": {"names": np.linspace(0.0, 10.0, 6), "scores": np.array([5, 9, 14, 7, 2])},
    }


def categorical_record():
    # Keys of the category mapping in their own (unsorted) order; "outputs" and
    # "density" are in ascending category order.
    return {
        "type": "categorical", "fidx": 1, "feature_name": "grade",
        "inputs": np.array([3.0, 1.0, 2.0]), "outputs": np.array([-0.5, 0.1, 0.7]),
        "importance": 0.2,
        "density": {"names": np.array(["1", "2", "3"]), "scores": np.array([30, 50, 20])},
    }


def interaction_record(outputs=None, extent=(0.0, 10.0, -1.0, 1.0)):
    if outputs is None:
        x1 = np.linspace(extent[0], extent[1], 20)
        x2 = np.linspace(extent[2], extent[3], 10)
        g1, g2 = np.meshgrid(x1, x2[::-1])
        outputs = g1 * g2
    return {"type": "pairwise", "fidx": [0, 2], "feature_name1": "age",
            "feature_name2": "income", "outputs": outputs, "axis_extent": list(extent),
            "importance": 0.1}


def read_png(path):
    img = mpimg.imread(str(path))
    assert img.ndim == 3 and img.shape[0] > 100 and img.shape[1] > 100
    return img[..., :3]


def assert_not_blank(img):
    ink = (img < 0.9).any(axis=2).mean()  # share of pixels that are not (near) white
    assert img.std() > 0.05 and ink > 0.02


# Each helper on typical records: saved without warnings, not blank, labelled.
RENDER_CASES = {
    "effect-numerical": (lambda p: PlotEffect(numerical_record(), save_path=p),
                         ["age", "Effect", "Count"], "age (importance 0.42)"),
    "effect-categorical": (lambda p: PlotEffect(categorical_record(), save_path=p),
                           ["grade", "Effect", "Count"], "grade (importance 0.2)"),
    "effect-no-density": (lambda p: PlotEffect(dict(numerical_record(), density=None), save_path=p),
                          ["age", "Effect"], "age (importance 0.42)"),
    "heatmap": (lambda p: PlotHeatmap(interaction_record(), save_path=p),
                ["age", "income", "Effect"], "age x income (importance 0.1)"),
    "heatmap-single-value-axes": (
        lambda p: PlotHeatmap(interaction_record(np.array([[0.0, 1.0]]), (2.0, 2.0, 5.0, 5.0)),
                              save_path=p),
        ["age", "income", "Effect"], "age x income (importance 0.1)"),
    "hbar": (lambda p: PlotHBar({"age": 0.5, "income": 0.3, "zip": float("nan")},
                                title="Feature importance", save_path=p),
             ["Importance"], "Feature importance"),
}


@pytest.mark.parametrize("case", list(RENDER_CASES))
def test_renders_to_file(tmp_path, case):
    draw, labels, title = RENDER_CASES[case]
    path = tmp_path / (case + ".png")
    with warnings.catch_warnings():
        # matplotlib reports layout and limit trouble as UserWarning, numpy bad
        # arithmetic as RuntimeWarning; deprecations of third parties are not ours.
        warnings.simplefilter("error", UserWarning)
        warnings.simplefilter("error", RuntimeWarning)
        fig = draw(path)
    assert_not_blank(read_png(path))
    texts = set()
    for ax in fig.axes:
        texts.update([ax.get_xlabel(), ax.get_ylabel()])
    assert set(labels) <= texts
    assert title in [ax.get_title() for ax in fig.axes]


def test_heatmap_orientation_in_pixels(tmp_path):
    # High values only in the top-left cell block: row 0 is the highest value
    # of the second feature, column 0 the lowest of the first.
    table = np.zeros((4, 6))
    table[:2, :3] = 1.0
    low, high = (1.0, 0.0, 0.0), (0.0, 0.0, 1.0)
    path = tmp_path / "heat.png"
    fig = PlotHeatmap(interaction_record(table, (0.0, 60.0, 100.0, 140.0)),
                      cmap=ListedColormap([low, high]), symmetric=False, colorbar=False,
                      save_path=path)
    img = read_png(path)

    def where(colour):
        hit = (np.abs(img - np.array(colour)) < 0.02).all(axis=2)
        rows, cols = np.nonzero(hit)
        assert rows.size > 500
        return rows, cols

    hr, hc = where(high)
    lr, lc = where(low)
    # The high block fills the upper-left quarter of the image's coloured area.
    top, bottom = min(hr.min(), lr.min()), max(hr.max(), lr.max())
    left, right = min(hc.min(), lc.min()), max(hc.max(), lc.max())
    assert hr.max() < top + 0.55 * (bottom - top)
    assert hc.max() < left + 0.55 * (right - left)
    assert hr.mean() < lr.mean() and hc.mean() < lc.mean()
    # The axes run up and to the right over the record's extent.
    ax = fig.axes[0]
    assert ax.get_xlim() == (0.0, 60.0) and ax.get_ylim() == (100.0, 140.0)


def test_heatmap_categorical_axes_in_value_order():
    # Grids in category-mapping order: x1 = [3, 1, 2], x2 = [10, 2, 3].  Cell
    # [r, c] belongs to x1[c] and x2[m2 - 1 - r]; its value encodes both.
    x1, x2 = np.array([3.0, 1.0, 2.0]), np.array([10.0, 2.0, 3.0])
    table = 100.0 * x2[::-1][:, None] + x1[None, :]
    fig = PlotHeatmap(interaction_record(table, (1.0, 3.0, 2.0, 10.0)),
                      categories1=x1, categories2=[10, 2, 3], symmetric=False)
    ax = fig.axes[0]
    drawn = np.asarray(ax.images[0].get_array())
    # Top row the highest second-feature value, left column the lowest first.
    np.testing.assert_array_equal(drawn, 100.0 * np.array([[10.0], [3.0], [2.0]])
                                  + np.array([[1.0, 2.0, 3.0]]))
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1", "2", "3"]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["2", "3", "10"]  # bottom up
    with pytest.raises(ValueError, match="categories2"):
        PlotHeatmap(interaction_record(table), categories2=[1.0, 2.0])


def test_effect_draws_record_values():
    rec = numerical_record()
    fig = PlotEffect(rec)
    ax, ax_hist = fig.axes
    (line,) = [ln for ln in ax.get_lines() if ln.get_drawstyle() != "default"]
    np.testing.assert_array_equal(line.get_xdata(), rec["inputs"])
    np.testing.assert_array_equal(line.get_ydata(), rec["outputs"])
    bars = ax_hist.patches
    edges = rec["density"]["names"]
    np.testing.assert_allclose([b.get_x() for b in bars], edges[:-1])
    np.testing.assert_allclose([b.get_width() for b in bars], np.diff(edges))
    np.testing.assert_allclose([b.get_height() for b in bars], rec["density"]["scores"])
    # The histogram lies beneath the curve and shares its horizontal axis.
    fig.canvas.draw()  # the divider places both axes at draw time
    assert ax_hist.get_position().y1 <= ax.get_position().y0 + 1e-9
    assert ax_hist.get_xlim() == ax.get_xlim()


def test_categorical_effect_pairs_outputs_with_sorted_categories():
    rec = categorical_record()
    fig = PlotEffect(rec)
    ax, ax_hist = fig.axes
    labels = [t.get_text() for t in ax_hist.get_xticklabels()]
    assert labels == ["1", "2", "3"]
    heights = [b.get_height() for b in sorted(ax.patches, key=lambda b: b.get_x())]
    np.testing.assert_allclose(heights, rec["outputs"])
    counts = [b.get_height() for b in sorted(ax_hist.patches, key=lambda b: b.get_x())]
    np.testing.assert_allclose(counts, rec["density"]["scores"])


def labelled_record(missing):
    # An adapted model's record: labels in the order of "inputs", the unit of
    # its scores, the score of a missing value.
    rec = categorical_record()
    rec.update(labels=["high", "low", "mid"], unit="log-odds", missing_output=missing,
               unknown_output=0.0)
    return rec


@pytest.mark.parametrize("missing, ticks", [
    (0.25, ["low", "mid", "high", "missing"]),
    (0.0, ["low", "mid", "high"]),          # the model scores no missing value
])
def test_categorical_effect_shows_labels_unit_and_missing(missing, ticks):
    rec = labelled_record(missing)
    fig = PlotEffect(rec)
    ax, ax_hist = fig.axes
    assert [t.get_text() for t in ax_hist.get_xticklabels()] == ticks
    assert ax.get_ylabel() == "Effect (log-odds)"
    heights = [b.get_height() for b in sorted(ax.patches, key=lambda b: b.get_x())]
    want = list(rec["outputs"]) + ([missing] if missing else [])
    np.testing.assert_allclose(heights, want)


def test_numerical_effect_missing_bar_and_integer_ticks():
    x = np.linspace(0.0, 4.0, 100)
    rec = {"type": "numerical", "fidx": 0, "feature_name": "count", "inputs": x,
           "outputs": np.floor(x) * 0.1, "importance": 0.3, "unit": "log link",
           "missing_output": -0.4,
           "density": {"names": np.linspace(-0.5, 4.5, 6), "scores": np.arange(5)}}
    fig = PlotEffect(rec)
    fig.canvas.draw()
    ax, side, ax_hist = fig.axes
    assert ax.get_ylabel() == "Effect (log link)"
    assert [t.get_text() for t in side.get_xticklabels()] == ["missing"]
    assert [b.get_height() for b in side.patches] == [-0.4]
    assert side.get_position().x0 >= ax.get_position().x1 - 1e-9
    ticks = [t for t in ax_hist.get_xticks() if x[0] <= t <= x[-1]]
    assert ticks and all(float(t).is_integer() for t in ticks)
    assert len(PlotEffect(rec, show_missing=False).axes) == 2


def test_heatmap_takes_categories_and_labels_from_the_record():
    x1 = np.array([3.0, 1.0, 2.0])
    table = np.tile(x1, (2, 1))
    rec = interaction_record(table, (1.0, 3.0, 0.0, 1.0))
    rec.update(categories1=x1, labels1=["c", "a", "b"], categories2=None, labels2=None,
               unit="log-odds")
    fig = PlotHeatmap(rec, symmetric=False)
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["a", "b", "c"]
    np.testing.assert_array_equal(np.asarray(ax.images[0].get_array())[0], [1.0, 2.0, 3.0])
    assert fig.axes[1].get_ylabel() == "Effect (log-odds)"
    with pytest.raises(ValueError, match="labels1 has 2 labels"):
        PlotHeatmap(rec, labels1=["a", "b"])


@pytest.mark.parametrize("miss1, miss2, strips", [
    ([0.5, -0.5], [0.0, 0.0, 0.0], ["right"]),
    ([0.0, 0.0], [0.2, 0.0, 0.1], ["bottom"]),
    ([0.0, 0.0], [0.0, 0.0, 0.0], []),          # the model scores no missing value
])
def test_heatmap_missing_strips(miss1, miss2, strips):
    table = np.arange(6.0).reshape(2, 3) - 2.5
    rec = interaction_record(table, (0.0, 3.0, 0.0, 2.0))
    rec.update(missing_output1=np.array(miss1), missing_output2=np.array(miss2))
    fig = PlotHeatmap(rec, colorbar=False)
    fig.canvas.draw()
    ax, extra = fig.axes[0], fig.axes[1:]
    where = ["right" if a.get_position().x0 >= ax.get_position().x1 - 1e-9 else "bottom"
             for a in extra]
    assert where == strips
    for a, side in zip(extra, where):
        drawn = np.asarray(a.images[0].get_array()).ravel()
        np.testing.assert_array_equal(drawn, miss1 if side == "right" else miss2)
        assert a.images[0].norm.vmin == ax.images[0].norm.vmin   # one colour scale
    assert len(PlotHeatmap(rec, colorbar=False, show_missing=False).axes) == 1
    with pytest.raises(ValueError, match="missing outputs have 2 and 2 scores"):
        PlotHeatmap(dict(rec, missing_output2=np.zeros(2)))


def bars_top_down(fig):
    ax = fig.axes[0]
    bars = sorted(ax.patches, key=lambda b: -b.get_y())
    ticks = dict(zip(ax.get_yticks(), [t.get_text() for t in ax.get_yticklabels()]))
    return [ticks[b.get_y() + b.get_height() / 2] for b in bars], [b.get_width() for b in bars]


@pytest.mark.parametrize("args, kwargs, names, widths", [
    (({"b": 0.2, "a": 0.5, "c": 0.3},), {}, ["a", "c", "b"], [0.5, 0.3, 0.2]),
    (([0.2, 0.5, 0.3], ["b", "a", "c"]), {}, ["a", "c", "b"], [0.5, 0.3, 0.2]),
    (([0.1, 0.4],), {}, ["1", "0"], [0.4, 0.1]),
    (({"x": float("nan"), "y": 0.1, "z": 0.9},), {}, ["z", "y", "x"], [0.9, 0.1, 0.0]),
    (({"p": 0.3, "q": 0.3, "r": 0.4},), {}, ["r", "p", "q"], [0.4, 0.3, 0.3]),
    (({"a": 0.1, "b": 0.6, "c": 0.3},), {"top_n": 2}, ["b", "c"], [0.6, 0.3]),
])
def test_hbar_largest_on_top(args, kwargs, names, widths):
    got_names, got_widths = bars_top_down(PlotHBar(*args, **kwargs))
    assert got_names == names
    np.testing.assert_allclose(got_widths, widths)


@pytest.mark.parametrize("draw", [
    lambda ax: PlotEffect(numerical_record(), ax=ax),
    lambda ax: PlotHeatmap(interaction_record(), ax=ax),
    lambda ax: PlotHBar([0.3, 0.7], ["a", "b"], ax=ax),
])
def test_draws_into_given_axes(draw):
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    n_figs = len(plt.get_fignums())
    assert draw(right) is fig
    assert len(plt.get_fignums()) == n_figs
    assert not left.has_data() and right.has_data()


@pytest.mark.parametrize("draw, match", [
    (lambda: PlotEffect(dict(numerical_record(), outputs=np.zeros(3))), "inputs"),
    (lambda: PlotEffect(dict(numerical_record(),
                             density={"names": [0.0, 1.0], "scores": [1, 2, 3]})), "density"),
    (lambda: PlotEffect(dict(categorical_record(),
                             density={"names": ["1"], "scores": [4]})), "categories"),
    (lambda: PlotHeatmap(interaction_record(np.zeros(5))), "2-D"),
    (lambda: PlotHBar([0.1, 0.2], ["a"]), "names"),
])
def test_malformed_records_raise(draw, match):
    with pytest.raises(ValueError, match=match):
        draw()


@pytest.mark.parametrize("environ, platform, headless", [
    ({}, "linux", True),
    ({"DISPLAY": ""}, "linux", True),
    ({"DISPLAY": ":0"}, "linux", False),
    ({"WAYLAND_DISPLAY": "wayland-0"}, "linux", False),
    ({}, "darwin", False),
    ({}, "win32", False),
])
def test_headless_detection(environ, platform, headless):
    assert plots._headless(environ, platform) is headless


@pytest.mark.parametrize("env, prelude, backend", [
    ({}, "", "agg"),                                 # no display: Agg, even after pyplot
    ({"MPLBACKEND": "svg"}, "", "svg"),               # the user's choice stays
    ({}, "import matplotlib; matplotlib.use('pdf')\n", "pdf"),
])
def test_backend_choice_on_import(env, prelude, backend):
    # The backend as set before any figure exists (matplotlib resolves an
    # unset one lazily, so get_backend alone would not show our choice).
    code = (prelude + "import matplotlib.pyplot\n"
            "import velmora.workflow.plots\n"
            "import matplotlib\n"
            "print(str(dict.__getitem__(matplotlib.rcParams, 'backend')).lower())\n")
    clean = {k: v for k, v in os.environ.items()
             if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    clean.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=clean, capture_output=True,
                         text=True, check=True).stdout
    assert out.strip().splitlines()[-1] == backend
