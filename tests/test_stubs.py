"""The type stubs installed beside the extension modules describe those modules."""

import ast
import importlib
import inspect
import os
import re
import shutil
import subprocess
import sys
import types

import pytest

import velkaron_anpr

PKG_DIR = os.path.dirname(velkaron_anpr.__file__)
MODULES = ["velkaron_anpr_p", "velkaron_anpr_d_v14", "velkaron_anpr_r_v15", "velkaron_anpr_r_v14",
           "velkaron_anpr_r_wrapper", "velkaron_anpr_d", "velkaron_anpr_r", "picture_prep", "secret", "utils"]
# Special methods a stub carries as part of a class's calling convention.
DUNDERS = {"__init__", "__call__"}


def stub_names(body):
    """Names a stub body defines or re-exports, each with its definitions."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign):
            names.setdefault(node.target.id, []).append(node)
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                names.setdefault(t.id, []).append(node)
        elif isinstance(node, ast.ImportFrom) and node.module != "typing":
            # typing's helpers (overload, TypedDict) are the stub's own, no module attributes
            for a in node.names:
                names.setdefault(a.asname or a.name, []).append(node)
    return names


def foreign(v):
    """Modules and other libraries' classes bound as module attributes (the
    seams tests patch): the stubs leave them out."""
    return isinstance(v, types.ModuleType) or (isinstance(v, type) and not v.__module__.startswith("velkaron_anpr"))


def runtime_names(namespace, in_class):
    return {k for k, v in namespace.items()
            if (not k.startswith("_") or (in_class and k in DUNDERS)) and not foreign(v)}


def shape(args):
    """Parameter names, kinds, annotations and which have defaults."""
    def one(a, has_default):
        return (a.arg, ast.unparse(a.annotation) if a.annotation else None, has_default)

    pos = args.posonlyargs + args.args
    first_default = len(pos) - len(args.defaults)
    return ([one(a, i >= first_default) for i, a in enumerate(pos)], len(args.posonlyargs),
            args.vararg and args.vararg.arg, [one(a, d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)],
            args.kwarg and args.kwarg.arg)


def runtime_signatures(fn):
    """The signatures nanobind reports for a function, parsed like stub lines."""
    out = []
    for text, _doc, _defaults in fn.__nb_signature__:
        for i in range(10):
            text = text.replace("\\%d" % i, "...")
        node = ast.parse(text + ": ...").body[0]
        out.append((shape(node.args), ast.unparse(node.returns) if node.returns else None))
    return out


def compare(body, namespace, where, in_class=False):
    stub = stub_names(body)
    # imported names the stub re-exports are module attributes too
    assert {k for k in stub if not k.startswith("_") or (in_class and k in DUNDERS)} == \
        runtime_names(namespace, in_class), where
    for name, defs in stub.items():
        if name not in namespace:
            continue
        obj = namespace[name]
        if isinstance(defs[0], ast.ClassDef):
            assert isinstance(obj, type), (where, name)
            compare(defs[0].body, vars(obj), "%s.%s" % (where, name), in_class=True)
        elif isinstance(defs[0], ast.FunctionDef) and hasattr(obj, "__nb_signature__"):
            # no public call is variadic: *args, **kwargs is a binding whose signature went missing
            assert not any(d.args.vararg or d.args.kwarg for d in defs), (where, name)
            got = [(shape(d.args), ast.unparse(d.returns) if d.returns else None) for d in defs]
            assert got == runtime_signatures(obj), (where, name)
        elif isinstance(defs[0], ast.FunctionDef) and callable(obj):
            # a plain C function: its text signature gives names, kinds and defaults
            params = inspect.signature(obj).parameters.values()
            stub = defs[0].args
            pos = stub.posonlyargs + stub.args
            assert [(p.name, p.kind, p.default is not p.empty) for p in params] == \
                [(a.arg, inspect.Parameter.POSITIONAL_ONLY if a in stub.posonlyargs else
                  inspect.Parameter.POSITIONAL_OR_KEYWORD, i >= len(pos) - len(stub.defaults))
                 for i, a in enumerate(pos)], (where, name)


def test_py_typed_ships():
    assert os.path.isfile(os.path.join(PKG_DIR, "py.typed"))


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_module(name):
    module = importlib.import_module("velkaron_anpr." + name)
    with open(os.path.join(PKG_DIR, name + ".pyi"), encoding="utf-8") as fh:
        tree = ast.parse(fh.read())
    assert ast.get_docstring(tree) == (inspect.cleandoc(module.__doc__) if module.__doc__ else None)
    compare(tree.body, vars(module), name)


TYPECHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typecheck")


def mypy_errors(files, tmp_path, cache_dir):
    """mypy's errors per file (real path) as (line, text), checking for Python 3.9
    against a copy of the installed package's stubs: a copy outside site-packages,
    so that errors in the stubs themselves are reported as well."""
    pkg = tmp_path / "stubs" / "velkaron_anpr"
    pkg.mkdir(parents=True)
    for name in os.listdir(PKG_DIR):
        if name.endswith((".pyi", ".py", ".typed")):
            shutil.copy(os.path.join(PKG_DIR, name), pkg / name)
    # The checker loads no extension module: the sanitizer runtimes stay out.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["MYPYPATH"] = str(pkg.parent)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--python-version", "3.9", "--cache-dir", str(cache_dir),
                           "--show-absolute-path", "--hide-error-context", "--no-error-summary", "--no-color-output",
                           *files], env=env, capture_output=True, text=True)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    errors = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: (.*)", line)
        if m:
            errors.setdefault(os.path.realpath(m.group(1)), []).append((int(m.group(2)), m.group(3)))
    return errors, os.path.realpath(pkg) + os.sep


def test_type_checker_accepts_usage_and_reports_wrong_calls(request, tmp_path):
    # mypy's cache of the libraries' stubs (NumPy's take seconds) lives on between
    # runs, one per interpreter (each has its own mypy and libraries)
    name = "mypy-%d.%d" % sys.version_info[:2]
    cache = request.config.cache.mkdir(name) if hasattr(request.config, "cache") else tmp_path / name
    good, bad = (os.path.join(TYPECHECK, name) for name in ("good_usage.py", "bad_usage.py"))
    errors, pkg = mypy_errors([good, bad], tmp_path, cache)
    assert errors.get(os.path.realpath(good), []) == []
    with open(bad, encoding="utf-8") as fh:
        marked = {i for i, line in enumerate(fh, 1) if re.search(r"\s# error:", line)}
    assert {line for line, _ in errors.get(os.path.realpath(bad), [])} == marked, errors.get(os.path.realpath(bad))
    # the stubs themselves hold for 3.9; onnxruntime ships no type information, which is its own affair
    in_stubs = [(path, e) for path, errs in errors.items() if path.startswith(pkg)
                for e in errs if "[import-untyped]" not in e[1]]
    assert in_stubs == []
