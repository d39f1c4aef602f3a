"""The ground every module stands on: core helpers, stand-ins, settings, kit."""

import glob
import io
import os
import urllib.parse
import urllib.request

import numpy as np
import pytest

import velkaron_anpr
import velkaron_tessaly
from velkaron_anpr import utils
from velkaron_anpr.tokenizer import CustomTokenizer

from kit import models
from kit.server import BASE_URL, SETTINGS

core = pytest.importorskip("velkaron_anpr._core_test")
PKG_DIR = os.path.dirname(velkaron_anpr.__file__)


# ------------------------------------------------------------------ core --
def test_raise_from_none_hides_context():
    with pytest.raises(ValueError, match="^fixed$") as ei:
        core.raise_from_none(ValueError, "fixed", lambda: 1 / 0)
    e = ei.value
    assert e.__cause__ is None and e.__suppress_context__
    assert isinstance(e.__context__, ZeroDivisionError)


def test_raise_in_handler_keeps_context():
    with pytest.raises(RuntimeError, match="^outer$") as ei:
        core.raise_in_handler(RuntimeError, "outer", lambda: int("x"))
    e = ei.value
    assert not e.__suppress_context__ and isinstance(e.__context__, ValueError)


def test_keyboard_interrupt_passes_a_guard():
    def boom():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        core.raise_from_none(ValueError, "fixed", boom)


@pytest.mark.parametrize("text,value", [(" 42 ", 42), ("-7", -7), ("1_000", 1000), ("+3", 3),
                                        ("2147483647", 2**31 - 1), ("-2147483648", -(2**31))])
def test_int32_parses_like_python(text, value):
    assert core.int32_of(text) == value


@pytest.mark.parametrize("text", ["2147483648", "-2147483649", str(10**30)])
def test_int32_overflow(text):
    with pytest.raises(OverflowError):
        core.int32_of(text)


@pytest.mark.parametrize("env,value", [(None, 0), ("3", 3), (" -2 ", -2), ("x", 0), ("1.5", 0), ("", 0)])
def test_verbosity(monkeypatch, env, value):
    if env is None:
        monkeypatch.delenv("VELKARON_VERBOSE", raising=False)
    else:
        monkeypatch.setenv("VELKARON_VERBOSE", env)
    assert core.verbosity() == value


def test_verbosity_out_of_range(monkeypatch):
    monkeypatch.setenv("VELKARON_VERBOSE", "99999999999")
    with pytest.raises(OverflowError):
        core.verbosity()


def test_f32_and_format():
    class Idx:
        def __index__(self):
            return 7

    assert core.f32(0.1) == float(np.float32(0.1))
    assert core.f32(Idx()) == 7.0
    with pytest.raises(TypeError):
        core.f32("1")
    assert core.fmt(5.25, ".1f") == "5.2" and core.fmt(1.005, ".2f") == format(1.005, ".2f")


def test_exact_str_and_prefix():
    class S(str):
        pass

    assert core.is_exact_str("a") and not core.is_exact_str(S("a"))
    assert core.str_prefix(ValueError("한국어 text"), 3) == "한국어"


def test_console_goes_through_print(capsys):
    core.console("hello")
    core.progress("\rpart")
    assert capsys.readouterr().out == "\x1b[96m[TEST] hello\x1b[0m\n\rpart"


def test_global_lookup_at_call_time(monkeypatch):
    assert core.lookup("len") is len
    monkeypatch.setattr(core, "len", "patched", raising=False)
    assert core.lookup("len") == "patched"
    with pytest.raises(NameError):
        core.lookup("no_such_name")


def test_interpreter_check_is_silent_on_own_version(recwarn):
    core.check_interpreter()
    assert not [w for w in recwarn if w.category is RuntimeWarning]


def test_image_kernel_matches_numpy():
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


# ------------------------------------------------------------- tessaly --
@pytest.mark.parametrize("plain", [b"x", b"\x00" * 1000, os.urandom(70000)])
def test_tessaly_round_trips(plain):
    v1 = velkaron_tessaly.encrypt_data(plain, "k1")
    assert velkaron_tessaly.zv_tessaly("k1").decrypt_data(v1) == plain
    v2 = velkaron_tessaly.encrypt_data(plain, "k1k2", base_name="m.dat", marker="MARK:")
    assert v2.startswith(b"MARK:")
    assert velkaron_tessaly.zv_tessaly("k1k2").decrypt_data(v2, "m.dat") == plain
    s = velkaron_tessaly.encrypt_string("http://h/", "rtk")
    assert s.isascii() and velkaron_tessaly.zv_tessaly("rtk").decrypt_string(s) == "http://h/"


def test_tessaly_refuses():
    v1 = velkaron_tessaly.encrypt_data(b"model", "k1")
    v2 = velkaron_tessaly.encrypt_data(b"model", "k12", base_name="a.dat", marker="M:")
    z1, z12 = velkaron_tessaly.zv_tessaly("k1"), velkaron_tessaly.zv_tessaly("k12")
    bad = [
        lambda: velkaron_tessaly.zv_tessaly("other").decrypt_data(v1),
        lambda: z12.decrypt_data(v2, "b.dat"),
        lambda: z12.decrypt_data(v2),
        lambda: z1.decrypt_data(v1, "a.dat"),
        lambda: z1.decrypt_data(b""),
        lambda: z1.decrypt_string("vt1:AAAA"),
        lambda: velkaron_tessaly.zv_tessaly(""),
    ]
    for i in range(len(v1)):
        flipped = bytearray(v1)
        flipped[i] ^= 0x01
        bad.append(lambda f=bytes(flipped): z1.decrypt_data(f))
    for call in bad:
        with pytest.raises(Exception):
            call()
    assert velkaron_tessaly.__version__ == "2.0.0"


# ----------------------------------------------------------------- nms --
def brute_nms(boxes, scores, thr):
    order = sorted(range(len(scores)), key=lambda i: (np.isnan(scores[i]), -scores[i] if not np.isnan(scores[i]) else 0, i))
    keep = []
    for i in order:
        ok = True
        for k in keep:
            a, b = boxes[i].astype(np.float64), boxes[k].astype(np.float64)
            iw = min(a[2], b[2]) - max(a[0], b[0])
            ih = min(a[3], b[3]) - max(a[1], b[1])
            if iw <= 0 or ih <= 0:
                continue
            inter = iw * ih
            union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
            if inter / union > thr:
                ok = False
                break
        if ok:
            keep.append(i)
    return keep


@pytest.mark.parametrize("seed,thr", [(0, 0.5), (1, 0.3), (2, 0.7), (3, 0.0)])
def test_nms_matches_brute_force(seed, thr):
    rng = np.random.default_rng(seed)
    n = 300
    xy = rng.uniform(0, 200, (n, 2)).astype(np.float32)
    wh = rng.uniform(5, 60, (n, 2)).astype(np.float32)
    boxes = np.concatenate([xy, xy + wh], 1)
    scores = rng.choice(np.array([0.3, 0.5, 0.9], np.float32), n)  # many ties
    keep = utils.nms(boxes, scores, thr)
    assert keep.dtype == np.int64 and keep.ndim == 1
    assert keep.tolist() == brute_nms(boxes, scores, thr)


def test_nms_edges():
    b = np.array([[0, 0, 10, 10], [0, 0, 10, 10], [0, 0, 10, 5]], np.float32)
    s = np.array([0.5, 0.5, np.nan], np.float32)
    assert utils.nms(b, s, 0.5).tolist() == [0, 2]          # tie: lower index first; NaN last
    assert utils.nms(b, s, 1.0).tolist() == [0, 1, 2]       # IoU 1 is not above 1
    assert utils.nms(np.zeros((0, 4), np.float32), np.zeros(0, np.float32), 0.5).tolist() == []
    with pytest.raises(ValueError):
        utils.nms(np.zeros((3, 3), np.float32), np.zeros(3, np.float32), 0.5)
    with pytest.raises(ValueError):
        utils.nms(np.zeros((3, 4), np.float32), np.zeros(2, np.float32), 0.5)


def test_nms_ten_thousand_boxes():
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 5000, (10000, 2)).astype(np.float32)
    boxes = np.concatenate([xy, xy + 4], 1)
    keep = utils.nms(boxes, rng.random(10000, dtype=np.float32), 0.5)
    assert len(keep) > 9000 and len(set(keep.tolist())) == len(keep)


# ----------------------------------------------------------- tokenizer --
def test_tokenizer():
    t = CustomTokenizer(vocab=list("AB12"), max_len=3)
    assert (t.pad_token_id, t.bos_token_id, t.eos_token_id) == (0, 1, 2)
    assert t.decode([3, 4, 99, 0, 5, 2, 6]) == "AB1"
    assert t.decode(np.array([1, 6, 5, 4, 3], np.int64)) == "21B"
    assert t.decode([]) == ""


# ------------------------------------------------------------ settings --
def test_no_plain_setting_in_built_modules():
    built = glob.glob(os.path.join(PKG_DIR, "*.so")) + glob.glob(os.path.join(PKG_DIR, "*.pyd"))
    assert built
    secrets = [SETTINGS[k].encode() for k in ("base_url", "model_key_first", "model_key_second", "v2_marker")]
    secrets.append(urllib.parse.urlsplit(BASE_URL).netloc.encode())
    for path in built:
        data = open(path, "rb").read()
        for s in secrets:
            assert s not in data and s.decode().encode("utf-16-le") not in data, (path, s)


# ----------------------------------------------------------------- kit --
def test_kit_models_run_and_server_serves(server):
    import onnxruntime as ort

    reader = models.reader_model(np.eye(5, dtype=np.float32)[:3], height=8, width=16)
    sess = ort.InferenceSession(reader, providers=["CPUExecutionProvider"])
    out = sess.run(None, {"input": np.zeros((4, 3, 8, 16), np.float32)})[0]
    assert out.shape == (4, 3, 5)
    det = models.detector_v14_model([[0.5, 0.5, 0.1, 0.1, 0.9]], size=32)
    sess = ort.InferenceSession(det, providers=["CPUExecutionProvider"])
    assert sess.run(None, {"images": np.zeros((1, 3, 32, 32), np.float32)})[0].shape == (1, 1, 5)

    paths = models.serve_model_set(server, "reader_v15", "small_int8", [reader, b"{}"], version=2)
    assert paths[0].endswith(os.path.join("v15", "velkaron_anpr_r_v15_small_int8.dat"))
    url = BASE_URL
    with urllib.request.urlopen(url + "v15/velkaron_anpr_r_v15_small_int8_config.dat", timeout=5) as r:
        body = r.read()
        assert r.headers["Last-Modified"] and int(r.headers["Content-Length"]) == len(body)
    key = SETTINGS["model_key_first"] + SETTINGS["model_key_second"]
    assert velkaron_tessaly.zv_tessaly(key).decrypt_data(body, "velkaron_anpr_r_v15_small_int8_config.dat") == b"{}"
    server.set(status={"HEAD": 404})
    req = urllib.request.Request(url + "v15/velkaron_anpr_r_v15_small_int8.dat", method="HEAD")
    with pytest.raises(urllib.error.HTTPError):
        urllib.request.urlopen(req, timeout=5)


def test_each_module_exports_only_its_initialiser():
    import shutil
    import subprocess

    if not shutil.which("nm"):
        pytest.skip("nm not available")
    built = glob.glob(os.path.join(PKG_DIR, "*.so"))
    assert built
    for path in built:
        name = os.path.basename(path).split(".")[0]
        out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + name], (path, symbols[:5])
