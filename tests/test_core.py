"""Core helpers every module uses, through the test-only module _core_test."""

import numpy as np
import pytest


def test_raise_from_none_hides_context(core):
    with pytest.raises(ValueError, match="^fixed$") as ei:
        core.raise_from_none(ValueError, "fixed", lambda: 1 / 0)
    e = ei.value
    assert e.__cause__ is None and e.__suppress_context__
    assert isinstance(e.__context__, ZeroDivisionError)


def test_raise_in_handler_keeps_context(core):
    with pytest.raises(RuntimeError, match="^outer$") as ei:
        core.raise_in_handler(RuntimeError, "outer", lambda: int("x"))
    e = ei.value
    assert not e.__suppress_context__ and isinstance(e.__context__, ValueError)


def test_keyboard_interrupt_passes_a_guard(core):
    def boom():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        core.raise_from_none(ValueError, "fixed", boom)


@pytest.mark.parametrize("text,value", [(" 42 ", 42), ("-7", -7), ("1_000", 1000), ("+3", 3),
                                        ("2147483647", 2**31 - 1), ("-2147483648", -(2**31))])
def test_int32_parses_like_python(core, text, value):
    assert core.int32_of(text) == value


@pytest.mark.parametrize("text", ["2147483648", "-2147483649", str(10**30)])
def test_int32_overflow(core, text):
    with pytest.raises(OverflowError):
        core.int32_of(text)


@pytest.mark.parametrize("env,value", [(None, 0), ("3", 3), (" -2 ", -2), ("x", 0), ("1.5", 0), ("", 0)])
def test_verbosity(core, monkeypatch, env, value):
    if env is None:
        monkeypatch.delenv("VELKARON_VERBOSE", raising=False)
    else:
        monkeypatch.setenv("VELKARON_VERBOSE", env)
    assert core.verbosity() == value


def test_verbosity_out_of_range(core, monkeypatch):
    monkeypatch.setenv("VELKARON_VERBOSE", "99999999999")
    with pytest.raises(OverflowError):
        core.verbosity()


def test_f32_and_format(core):
    class Idx:
        def __index__(self):
            return 7

    assert core.f32(0.1) == float(np.float32(0.1))
    assert core.f32(Idx()) == 7.0
    with pytest.raises(TypeError):
        core.f32("1")
    assert core.fmt(5.25, ".1f") == "5.2" and core.fmt(1.005, ".2f") == format(1.005, ".2f")


def test_exact_str_and_prefix(core):
    class S(str):
        pass

    assert core.is_exact_str("a") and not core.is_exact_str(S("a"))
    assert core.str_prefix(ValueError("한국어 text"), 3) == "한국어"


def test_console_goes_through_print(core, capsys):
    core.console("hello")
    core.progress("\rpart")
    assert capsys.readouterr().out == "\x1b[96m[TEST] hello\x1b[0m\n\rpart"


def test_global_lookup_at_call_time(core, monkeypatch):
    assert core.lookup("len") is len
    monkeypatch.setattr(core, "len", "patched", raising=False)
    assert core.lookup("len") == "patched"
    with pytest.raises(NameError):
        core.lookup("no_such_name")


def test_interpreter_check_is_silent_on_own_version(core, recwarn):
    core.check_interpreter()
    assert not [w for w in recwarn if w.category is RuntimeWarning]


def test_image_kernel_matches_numpy(core):
    rng = np.random.default_rng(0)
    img = rng.integers(0, 256, (37, 53, 3), dtype=np.uint8)
    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    ref = ((img[:, :, ::-1].astype(np.float32) / 255.0 - mean) / std).transpose(2, 0, 1)
    got = core.image_to_tensor(img, True, 255.0, mean.tolist(), std.tolist())
    assert got.dtype == np.float32 and np.array_equal(got, ref)
    # a non-contiguous view reads through its strides
    view = img[::2, ::3]
    ref = ((view.astype(np.float32) / 255.0 - mean) / std).transpose(2, 0, 1)
    assert np.array_equal(core.image_to_tensor(view, False, 255.0, mean.tolist(), std.tolist()), ref)
