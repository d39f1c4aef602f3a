"""The binding toolkit of core: argument binding, from-import and the extension-class state."""

import gc
import sys
import types

import pytest

def type_error(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


class Shape:
    def two(self, key, value):
        pass

    def defaults(self, a, b, c=None, d=None):
        pass

    def one(self, image):
        pass


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), (("k",), {}), (("k", "v", "x"), {}), (("k",), {"key": 1}), (("k",), {"val": 1}),
    (("k", "v", "x"), {"other": 1}), ((), {"value": 1}), (("k", "v", "x", "y"), {"key": 1}),
])
def test_python_binding_texts_are_the_interpreters(core, args, kwargs):
    for method, names, required in (("two", ["key", "value"], 2), ("defaults", ["a", "b", "c", "d"], 2),
                                    ("one", ["image"], 1)):
        try:
            getattr(Shape(), method)(*args, **kwargs)
            continue  # a valid call: nothing to compare
        except TypeError as e:
            expected = str(e)
        assert type_error(lambda: core.bind_python("Shape." + method, names, required, *args, **kwargs)) == expected


def test_python_binding_binds_by_position_and_keyword(core):
    assert core.bind_python("f", ["a", "b", "c"], 1, 1, c=3) == [1, None, 3]
    odd = "\udcff"  # a keyword UTF-8 cannot hold is reported whole
    assert type_error(lambda: core.bind_python("f", ["a"], 1, 1, **{odd: 2})) == \
        "f() got an unexpected keyword argument '%s'" % odd


@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), ((1,), {"x": 1}), ((), {"x": 1})])
def test_builtin_binding_texts_are_the_interpreters(core, args, kwargs):
    assert type_error(lambda: core.bind_one("list.append", *args, **kwargs)) == \
        type_error(lambda: [].append(*args, **kwargs))
    if args or kwargs:
        assert type_error(lambda: core.bind_none("list.copy", *args, **kwargs)) == \
            type_error(lambda: [].copy(*args, **kwargs))
    assert core.bind_one("f", 5) == 5


def statement_error(statement):
    try:
        exec(statement, {})
    except ImportError as e:
        return type(e), str(e), e.name, e.path


@pytest.mark.parametrize("setup,module,name", [
    ("", "os", "no_such_name"),
    ("sys.modules['vk_bare'] = types.ModuleType('vk_bare')", "vk_bare", "x"),
    ("m = types.ModuleType('vk_file'); m.__file__ = '/opt/vk.so'; sys.modules['vk_file'] = m", "vk_file", "x"),
    ("m = types.ModuleType('vk_nameless'); del m.__name__; sys.modules['vk_nameless'] = m", "vk_nameless", "x"),
    ("sys.modules['vk_gone'] = None", "vk_gone", "x"),
])
def test_from_import_fails_as_the_statement(core, monkeypatch, setup, module, name):
    for k in ("vk_bare", "vk_file", "vk_nameless", "vk_gone"):
        monkeypatch.delitem(sys.modules, k, raising=False)
    exec(setup, {"sys": sys, "types": types})
    with pytest.raises(ImportError) as info:
        core.from_import(module, name, 0)
    e = info.value
    assert (type(e), str(e), e.name, e.path) == statement_error("from %s import %s" % (module, name))


def test_from_import_finds_names_submodules_and_relative(core, monkeypatch):
    assert core.from_import("os", "path", 0) is sys.modules["os"].path
    pkg = types.ModuleType("vk_pkg")
    pkg.__path__ = []
    sub = types.ModuleType("vk_pkg.sub")
    monkeypatch.setitem(sys.modules, "vk_pkg", pkg)
    monkeypatch.setitem(sys.modules, "vk_pkg.sub", sub)  # bound in sys.modules only, as mid-import
    assert core.from_import("vk_pkg", "sub", 0) is sub
    from velkaron_anpr import tokenizer
    assert core.from_import("", "tokenizer", 1) is tokenizer


# ------------------------------------------------------------ class state --
def test_state_of_a_bare_instance_and_a_foreign_self(core):
    bare = core.Probe.__new__(core.Probe)
    with pytest.raises(RuntimeError, match="^Probe not initialized$"):
        bare.fields()
    assert gc.get_referents(bare) == [core.Probe]
    with pytest.raises(TypeError, match="^descriptor 'fields' for '.*Probe' objects doesn't apply to a 'int' object$"):
        core.Probe.fields(5)


def test_a_reentered_construction_is_refused_and_the_outer_one_completes(core):
    inner = []

    def reenter(obj):
        try:
            obj.__init__("inner", lambda o: None)
        except RuntimeError as e:
            inner.append(str(e))

    p = core.Probe("outer", reenter)
    items, label = p.fields()
    assert inner == ["the object is being initialized: __init__ cannot run again meanwhile"]
    assert label == "outer" and items == [] and gc.get_referents(p) == [core.Probe, items]
    p.__init__("again", lambda o: None)  # a later construction runs as any other
    assert p.fields()[1] == "again"


def test_a_failed_construction_leaves_it_not_initialized(core):
    p = core.Probe("first", lambda o: None)
    with pytest.raises(KeyError):
        p.__init__("outer", lambda o: {}["hook"])
    with pytest.raises(RuntimeError, match="^Probe not initialized$"):
        p.fields()


def test_gc_clears_a_cycle_through_a_listed_field(core):
    import weakref

    class Sentinel:
        pass

    p, s = core.Probe("x", lambda o: None), Sentinel()
    p.fields()[0].extend([p, s])
    ref = weakref.ref(s)
    del p, s
    gc.collect()
    assert ref() is None
