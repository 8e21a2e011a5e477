"""Sphinx configuration of the velmora documentation (built by scripts/build_docs.sh)."""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # gallery_hooks

project = "velmora"
author = "the velmora developers"
copyright = "the velmora developers"

try:
    from velmora import __version__ as release
except ImportError:  # building without the package installed: no version shown
    release = ""
version = release

extensions = [
    "myst_parser",
    "autoapi.extension",
    "sphinx.ext.napoleon",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "requirements.txt", "gallery_hooks.py", "sg_execution_times.rst",
                    "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip",
                    "auto_examples/*.md5", "auto_examples/*.codeobj.json"]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Nothing is fetched while building: no intersphinx (its inventories would be
# downloaded), and the pages need no MathJax.

# API reference, read from the package's sources and type stubs (the stubs
# carry the compiled modules' signatures and types), without importing it.
autoapi_type = "python"
autoapi_dirs = [str(HERE.parent / "src" / "velmora")]
autoapi_file_patterns = ["*.pyi", "*.py"]
autoapi_root = "api"
autoapi_add_toctree_entry = False
autoapi_keep_files = False
autoapi_member_order = "groupwise"
autoapi_options = ["members", "undoc-members", "show-inheritance", "show-module-summary",
                   "imported-members"]
autoapi_python_class_content = "both"
autodoc_typehints = "signature"
# The API pages of the bare packages (velmora, velmora.models, ...) only list
# their modules, which api.md links directly: they are left out of the
# navigation.
# Imports the reader cannot follow statically (names bound at run time, as
# scikit-learn's bases in the adapters) are no fault of the pages.
suppress_warnings = ["toc.not_included", "autoapi.python_import_resolution"]

sphinx_gallery_conf = {
    "examples_dirs": str(HERE.parent / "examples"),
    "gallery_dirs": "auto_examples",
    # Every script is run; the hand-made model is a module the others import.
    "filename_pattern": r".*\.py$",
    "ignore_pattern": r"(additive_model|__init__)\.py$",
    "image_scrapers": ("matplotlib", "gallery_hooks.written_png_scraper"),
    "reset_argv": "gallery_hooks.output_argv",
    "within_subsection_order": "gallery_hooks.ExampleOrder",
    "reset_modules": ("matplotlib", "gallery_hooks.warnings_are_errors"),
    "reset_modules_order": "both",
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_memory": False,
    "show_signature": False,
    "line_numbers": False,
    "abort_on_example_error": True,
    "write_computation_times": False,
}

html_theme = "furo"
html_title = "velmora"
html_static_path = ["_static"]
html_css_files = ["velmora.css"]
html_show_sourcelink = False
html_theme_options = {"navigation_with_keys": True}

# The compiled modules are read from their stubs, the examples run on the
# installed package: nothing here depends on the working directory.
os.environ.setdefault("MPLBACKEND", "Agg")
