"""Hooks of the example gallery (named in conf.py's ``sphinx_gallery_conf``).

The examples write their figures as PNG files into the folder given with
``--out`` and close them; the gallery hands each example a folder of its own
under ``_build/gallery_out`` and shows every PNG that appears there.  While an
example runs, Python warnings are errors, so that no example prints one.
"""

import shutil
import warnings
from pathlib import Path

from sphinx_gallery.scrapers import figure_rst

OUT = Path(__file__).resolve().parent / "_build" / "gallery_out"
_shown = {}
_guards = []


def _out_dir(src_file):
    return OUT / Path(src_file).stem


def output_argv(gallery_conf, script_vars):
    """Command-line arguments of an example: a fresh, empty folder for its figures."""
    out = _out_dir(script_vars["src_file"])
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    _shown[str(out)] = set()
    return ["--out", str(out)]


def written_png_scraper(block, block_vars, gallery_conf):
    """Copy the PNG files that the code block wrote into the gallery's image paths."""
    out = _out_dir(block_vars["src_file"])
    seen = _shown.setdefault(str(out), set())
    new = sorted((p for p in out.glob("*.png") if p.name not in seen),
                 key=lambda p: (p.stat().st_mtime_ns, p.name)) if out.is_dir() else []
    images = []
    for png, target in zip(new, block_vars["image_path_iterator"]):
        shutil.copyfile(png, target)
        seen.add(png.name)
        images.append(target)
    return figure_rst(images, gallery_conf["src_dir"])


def warnings_are_errors(gallery_conf, fname, when):
    """Before an example: every warning it triggers raises; after it: the filters as they were.

    Deprecation warnings that libraries raise inside their own code are hidden,
    as Python hides them outside ``__main__``; those of the example's own code count.
    """
    if when == "before":
        guard = warnings.catch_warnings()
        guard.__enter__()
        _guards.append(guard)
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        warnings.filterwarnings("ignore", category=PendingDeprecationWarning)
        warnings.filterwarnings("error", category=DeprecationWarning, module="__main__")
    while when == "after" and _guards:
        _guards.pop().__exit__(None, None, None)


class ExampleOrder:
    """Gallery order: the quickstart, the real models, the real data, then the rest by name."""

    FIRST = ("quickstart.py", "real_models.py", "one_explainer.py", "real_data.py")

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __call__(self, filename):
        name = Path(filename).name
        return (self.FIRST.index(name) if name in self.FIRST else len(self.FIRST), name)

    def __repr__(self):
        return "ExampleOrder"
