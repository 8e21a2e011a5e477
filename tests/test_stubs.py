"""The type stubs of the compiled modules agree with the modules themselves."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

import velmora

MODULES = ["velmora.models.ebm.termview", "velmora.models.xgb2.purify"]

_KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
}
_MISSING = object()


def stub_path(modname):
    package, _, leaf = modname.rpartition(".")
    return Path(importlib.import_module(package).__file__).parent / (leaf + ".pyi")


def stub_tree(modname):
    return ast.parse(stub_path(modname).read_text(), filename=str(stub_path(modname)))


def stub_params(fn):
    """[(name, kind, default)] of a stub function definition."""
    a = fn.args
    assert a.vararg is None and a.kwarg is None, fn.name
    positional = [(p, "posonlyargs") for p in a.posonlyargs] + [(p, "args") for p in a.args]
    defaults = [_MISSING] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    out = [(p.arg, _KINDS[k], d) for (p, k), d in zip(positional, defaults)]
    out += [(p.arg, _KINDS["kwonlyargs"], _MISSING if d is None else ast.literal_eval(d))
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out


def runtime_params(obj, method):
    out = []
    for i, p in enumerate(inspect.signature(obj).parameters.values()):
        kind = p.kind
        # Builtin methods take `self` positionally only ("(self, /, x)"); a stub
        # writes it the usual way.
        if method and i == 0 and kind is inspect.Parameter.POSITIONAL_ONLY:
            kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
        default = _MISSING if p.default is inspect.Parameter.empty else p.default
        out.append((p.name, kind, default))
    return out


def assert_same(stub, runtime, where):
    assert [p[:2] for p in stub] == [p[:2] for p in runtime], where
    for (name, _, sd), (_, _, rd) in zip(stub, runtime):
        assert (sd is _MISSING) == (rd is _MISSING), (where, name)
        if sd is not _MISSING:
            assert type(sd) is type(rd) and sd == rd, (where, name, sd, rd)


def own_public(module):
    """Public functions and classes that the module defines itself."""
    return {k for k, v in vars(module).items()
            if not k.startswith("_") and callable(v)
            and getattr(v, "__module__", None) == module.__name__}


@pytest.mark.parametrize("modname", MODULES)
def test_stub_signatures_match_runtime(modname):
    module = importlib.import_module(modname)
    tree = stub_tree(modname)
    defined = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            defined.add(node.name)
            assert_same(stub_params(node), runtime_params(getattr(module, node.name), False),
                        node.name)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            defined.add(node.name)
            cls = getattr(module, node.name)
            assert [ast.unparse(b) for b in node.bases] == [b.__name__ for b in cls.__bases__]
            methods = [n for n in node.body if isinstance(n, ast.FunctionDef)]
            runtime_methods = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
            assert [m.name for m in methods] == runtime_methods, node.name
            for m in methods:
                assert_same(stub_params(m), runtime_params(getattr(cls, m.name), True),
                            "%s.%s" % (node.name, m.name))
    assert defined == own_public(module)


@pytest.mark.parametrize("modname", MODULES)
def test_stub_is_valid_python39(modname):
    # Stubs are read by tools running on every supported interpreter.
    ast.parse(stub_path(modname).read_text(), feature_version=(3, 9))


def test_package_is_marked_typed():
    assert (Path(velmora.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("src", [
    "def f(X, tol=1e-05, flag=False): ...",     # renamed parameter
    "def f(x, tol=0.001, flag=False): ...",     # other default
    "def f(x, *, tol=1e-05, flag=False): ...",  # other kind
    "def f(x, tol, flag=False): ...",           # default missing
    "def f(x, tol=1e-05, flag=0): ...",         # equal but of another type
    "def f(x, tol=1e-05): ...",                 # parameter missing
])
def test_comparison_notices_a_mismatch(src):
    # The checker itself must not pass vacuously.
    runtime = runtime_params(eval_signature("(x, tol=1e-05, flag=False)"), False)
    with pytest.raises(AssertionError):
        assert_same(stub_params(ast.parse(src).body[0]), runtime, src)
    assert_same(stub_params(ast.parse("def f(x, tol=1e-05, flag=False): ...").body[0]),
                runtime, "same")


def eval_signature(text):
    ns = {}
    exec("def f%s: pass" % text, ns)
    return ns["f"]
