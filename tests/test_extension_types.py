"""Every extension class of the package, probed as Python code could misuse it."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

MODULES = ["velkaron_anpr_p", "velkaron_anpr_d_v14", "velkaron_anpr_r_v15", "velkaron_anpr_r_v14",
           "velkaron_anpr_r_wrapper", "velkaron_anpr_d", "picture_prep", "velkaron_anpr_r", "secret"]


def extension_classes():
    for name in MODULES:
        mod = importlib.import_module("velkaron_anpr." + name)
        for attr, obj in vars(mod).items():
            if inspect.isclass(obj) and obj.__module__ == mod.__name__ and "__dict__" not in vars(obj):
                yield name, attr


@pytest.mark.parametrize("module,cls", list(extension_classes()))
def test_foreign_self_and_bare_instances_never_crash(module, cls):
    # In a child interpreter: a crash there fails this test instead of the run.
    code = textwrap.dedent(f"""
        import importlib
        cls = getattr(importlib.import_module("velkaron_anpr.{module}"), "{cls}")
        bare = cls.__new__(cls)
        for name, member in list(vars(cls).items()):
            if name in ("__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__"):
                continue
            targets = [getattr(member, f) for f in ("fget", "fset", "fdel") if getattr(member, f, None)]
            if callable(member) and not isinstance(member, type):
                targets.append(member)
            for fn in targets:
                for self in (5, object(), "text", None, bare):
                    for args in ((), (1,), (1, 2)):
                        try:
                            fn(self, *args)
                        except BaseException as e:
                            if isinstance(e, (SystemExit, KeyboardInterrupt)):
                                raise
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]
