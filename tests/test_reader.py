"""Region-aware plate readers (both builds) and their front door."""

import gc
import json
import re
import types

import numpy as np
import onnxruntime
import pytest
from PIL import Image

from velkaron_anpr import velkaron_anpr_r_v14 as r14
from velkaron_anpr import velkaron_anpr_r_v15 as r15
from velkaron_anpr import velkaron_anpr_r_wrapper as wrapper

from kit import models
from kit.reader_numpy import ref_decode, ref_greedy, ref_preprocess, ref_softmax

BUILDS = {
    "v15": dict(mod=r15, factory=r15.zv_anpr_ocr_v15, cls=r15.zv_anpr_ocr_v15_base, model="small_int8",
                prefix="v15_", color="\x1b[96m", tag="[OCR-V15] ", error="Load failed (rv15)",
                banner="Initializing Velkaron ANPR OCR V15 (2026)", init="Initializing V15: "),
    "v14": dict(mod=r14, factory=r14.zv_anpr_ocr_v14, cls=r14.zv_anpr_ocr_v14_base, model="small_fp32",
                prefix="v14_", color="\x1b[91m", tag="[OCR-V14] ", error="Load failed (rv14)",
                banner="Initializing Velkaron ANPR OCR V14", init="Initializing V14: "),
}
DOWNLOAD = {"v15": "download_anpr_ocr_v15_model", "v14": "download_anpr_ocr_v14_model"}

# Ids 0-2 are never emitted, 3 ends the text; one letter per region.
VOCAB = ["<p>", "<s>", "<u>", "</s>", "K", "E", "N", "C", "X", "Y"]
REGION_IDS = {"kor": [4], "euplus": [5], "na": [6], "china": [7]}


def config(**changes):
    cfg = dict(vocab=VOCAB, national_mappings={k: list(v) for k, v in REGION_IDS.items()},
               mean=[0.5, 0.4, 0.3], std=[0.25, 0.2, 0.1], input_size=[8, 16], max_seq_length=4)
    cfg.update(changes)
    return cfg


def flat_logits(t=2, v=len(VOCAB)):
    return np.zeros((t, v), np.float32)


class Seam:
    """Download and decryption stand-ins set on one reader module."""

    def __init__(self, monkeypatch, mod, model_bytes, config_bytes):
        self.calls = []
        files = {"model.dat": model_bytes, "config.dat": config_bytes}

        def download(name):
            self.calls.append(("download", name))
            return ["model.dat", "config.dat"]

        def decrypt(path):
            self.calls.append(("decrypt", path))
            return files[path]

        monkeypatch.setattr(mod, DOWNLOAD[mod.__name__[-3:]], download)
        monkeypatch.setattr(mod, "decrypt_file", decrypt)


def encode(cfg):
    return cfg if isinstance(cfg, bytes) else json.dumps(cfg).encode()


@pytest.fixture
def make(monkeypatch):
    """make(logits=..., cfg=..., region=..., build=...) -> a loaded reader through the seam."""

    def _make(logits=None, cfg=None, region="univ", build="v15", model=None, backend="cpu"):
        b = BUILDS[build]
        cfg = config() if cfg is None else cfg
        try:
            h, w = cfg["input_size"][:2]
        except Exception:
            h, w = 8, 16
        model_bytes = models.reader_model(flat_logits() if logits is None else logits, int(h), int(w))
        _make.seam = Seam(monkeypatch, b["mod"], model_bytes, encode(cfg))
        return b["factory"](model or b["model"], region, backend)

    monkeypatch.delenv("VELKARON_VERBOSE", raising=False)
    return _make


def image(h=5, w=7, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


# ------------------------------------------------------- region aliases --
EXPECTED_MAPPING = [
    ("kr", "kor"), ("eup", "euplus"), ("na", "na"), ("cn", "china"), ("univ", "univ"), ("kor", "kor"),
    ("euplus", "euplus"), ("china", "china"), ("korea", "kor"), ("korean", "kor"), ("korearepublic", "kor"),
    ("eu", "euplus"), ("europe", "euplus"), ("european", "euplus"), ("europeplus", "euplus"),
    ("northamerica", "na"), ("northamerican", "na"), ("chinese", "china"), ("universal", "univ"),
    ("all", "univ"), ("global", "univ"), ("world", "univ"),
]


@pytest.mark.parametrize("build", ["v15", "v14"])
def test_region_mapping_is_the_alias_table(build):
    mapping = BUILDS[build]["mod"].REGION_MAPPING
    assert type(mapping) is dict and list(mapping.items()) == EXPECTED_MAPPING


# (name, reading with flat scores): one letter per region, univ reads nothing at 1%.
ALIASES = [("KR", "KK"), (" kr ", "KK"), ("k-r", "KK"), ("Korea_Republic", "KK"), ("korean", "KK"),
           ("EU", "EE"), ("Europe", "EE"), ("euplus", "EE"), ("north america", "NN"), ("NorthAmerican", "NN"),
           ("cn", "CC"), ("Chinese", "CC"), ("ALL", ("", 1)), ("World", ("", 1)), ("global", ("", 1)),
           ("Universal", ("", 1))]


@pytest.mark.parametrize("name,expected", ALIASES)
def test_region_names_select_their_key(make, name, expected):
    expected = expected if isinstance(expected, tuple) else (expected, 100)
    assert make(region=name).predict(image()) == expected
    reader = make(region="na")
    reader.set_region(name)
    assert reader.predict(image()) == expected


def test_region_mapping_is_read_at_each_lookup(make, monkeypatch):
    reader = make(region="kr")
    monkeypatch.setitem(r15.REGION_MAPPING, "mars", "china")
    reader.set_region("Mars")
    assert reader.predict(image()) == ("CC", 100)
    monkeypatch.delitem(r15.REGION_MAPPING, "kr")
    with pytest.raises(ValueError, match=r"^Invalid region: kr\. Valid: "):
        reader.set_region("kr")
    monkeypatch.setitem(r15.REGION_MAPPING, "mars", "kor")
    assert make(region="MARS").predict(image()) == ("KK", 100)


def test_configuration_keys_are_normalised_first_wins(make):
    cfg = config(national_mappings={"korea": [4], "KR": [5], "kor": [6], "Euro-Pe": [5], "MARS": [7],
                                    "Universal": [6]})
    reader = make(cfg=cfg, region="kor")
    assert reader.predict(image()) == ("KK", 100)
    reader.set_region("mars")
    assert reader.predict(image()) == ("CC", 100)
    reader.set_region("univ")  # never looked up in the configuration
    assert reader.predict(image()) == ("", 1)
    with pytest.raises(ValueError) as ei:
        reader.set_region("na")
    assert str(ei.value) == "Invalid region: na. Valid: ['kor', 'euplus', 'mars', 'univ', 'univ']"


def test_unknown_region_keeps_the_previous_selection(make):
    reader = make(cfg=config(national_mappings={"kor": [4], "euplus": [5]}), region="eu")
    for name in ["na", "Mars ", "na\x00x", "\ud800"]:  # the name comes back exactly as given
        with pytest.raises(ValueError) as ei:
            reader.set_region(name)
        assert str(ei.value) == f"Invalid region: {name}. Valid: ['kor', 'euplus', 'univ']"
        assert reader.predict(image()) == ("EE", 100)
    with pytest.raises(ValueError, match=r"^Invalid region: k\tr\. "):  # a tab is not removed
        reader.set_region("k\tr")


class Text(str):
    pass


@pytest.mark.parametrize("args,kwargs", [((None,), {}), ((4,), {}), ((Text("kr"),), {}), ((), {}),
                                         (("kr", "eu"), {}), ((), {"region": "kr"})])
def test_set_region_argument_errors(make, args, kwargs):
    reader = make(region="kr")
    with pytest.raises(TypeError):
        reader.set_region(*args, **kwargs)
    assert reader.predict(image()) == ("KK", 100)


def test_region_entry_must_be_a_list(make):
    reader = make(cfg=config(national_mappings={"kor": [4], "na": {"6": 1}, "china": None}), region="kr")
    with pytest.raises(TypeError):
        reader.set_region("na")
    assert reader.predict(image()) == ("KK", 100)
    reader.set_region("cn")  # a null passes selection and fails at the first prediction
    with pytest.raises(TypeError):
        reader.predict(image())


@pytest.mark.parametrize("build", ["v15", "v14"])
def test_reader_made_by_new_alone_is_not_initialized(build):
    cls = BUILDS[build]["cls"]
    reader = cls.__new__(cls)
    for call in (lambda: reader.predict(image()), lambda: reader.set_region("kr")):
        with pytest.raises(RuntimeError, match="^Not initialized$"):
            call()
    assert not hasattr(reader, "__dict__") and [n for n in dir(cls) if not n.startswith("_")] == [
        "predict", "set_region"]
    assert gc.get_referents(reader) == [cls]


def test_reader_takes_part_in_gc(make):
    reader = make(region="kr")
    referents = gc.get_referents(reader)
    assert gc.is_tracked(reader)
    by_type = {}
    for r in referents:
        by_type.setdefault(type(r), []).append(r)
    assert by_type[tuple] == [(8, 16)] and VOCAB in by_type[list] and len(by_type[np.ndarray]) == 2
    assert any(isinstance(r, onnxruntime.InferenceSession) for r in referents)
    assert {"kor": [4]}.items() <= next(r for r in referents if isinstance(r, dict) and "kor" in r).items()


# --------------------------------------------------------------- loading --
NAMES = {
    "v15": (["small_int8", "v15_small_int8", "pico_fp32", "large_int8", "medium_fp32"],
            ["V15_small_int8", "small_INT8", "v15_v15_small_int8", "v14_small_fp32", "small_fp16", "",
             "small_int8\x00", "sm\ud800ll_int8"]),
    "v14": (["small_fp32", "v14_small_fp32", "pico_fp32", "large_fp32"],
            ["small_int8", "v15_small_fp32", "v14_v14_small_fp32", "V14_small_fp32", "micro_int8",
             "small_fp32\x00x"]),
}


@pytest.mark.parametrize("build", ["v15", "v14"])
def test_model_names_and_prefixes(make, build):
    accepted, refused = NAMES[build]
    for name in accepted:
        make(build=build, model=name)
        stem = name[4:] if name.startswith(BUILDS[build]["prefix"]) else name
        assert make.seam.calls == [("download", stem), ("decrypt", "model.dat"), ("decrypt", "config.dat")]
    for name in refused:
        make.seam.calls.clear()
        with pytest.raises(ValueError) as ei:
            BUILDS[build]["factory"](name, "kr")
        assert str(ei.value) == "Invalid model: " + name and make.seam.calls == []
    with pytest.raises(AttributeError):
        BUILDS[build]["factory"](None, "kr")


@pytest.mark.parametrize("args", [("small_int8", None), (5, "kr"), ("small_int8", "kr", 1),
                                  (Text("small_int8"), "kr"), ("small_int8", Text("kr")),
                                  ("small_int8", "kr", Text("cpu"))])
def test_constructor_argument_types(make, args):
    make()
    with pytest.raises(TypeError):
        r15.zv_anpr_ocr_v15_base(*args)


def _error(exc_type, text=None):
    return exc_type, text


BROKEN = {
    "not utf-8": (b"\xff\xfe{}", _error(UnicodeDecodeError)),
    "not json": (b"{vocab", _error(json.JSONDecodeError)),
    "array": (b"[1, 2]", _error(TypeError)),
    "no vocab": ({k: v for k, v in config().items() if k != "vocab"}, _error(KeyError)),
    "no national_mappings": ({k: v for k, v in config().items() if k != "national_mappings"}, _error(KeyError)),
    "no mean": ({k: v for k, v in config().items() if k != "mean"}, _error(KeyError)),
    "no std": ({k: v for k, v in config().items() if k != "std"}, _error(KeyError)),
    "no input_size": ({k: v for k, v in config().items() if k != "input_size"}, _error(KeyError)),
    "no max_seq_length": ({k: v for k, v in config().items() if k != "max_seq_length"}, _error(KeyError)),
    "vocab text": (config(vocab="abc"), _error(TypeError)),
    "mappings list": (config(national_mappings=[["kor", [4]]]), _error(TypeError)),
    "mean null": (config(mean=None), _error(TypeError)),
    "std text": (config(std="x"), _error(ValueError)),
    "input_size short": (config(input_size=[8]), _error(ValueError)),
    "input_size number": (config(input_size=8), _error(TypeError)),
    "max_seq_length text": (config(max_seq_length="4"), _error(TypeError)),
    "max_seq_length huge": (config(max_seq_length=2**31), _error(OverflowError)),
    "region unknown": (config(national_mappings={"euplus": [5]}),
                       _error(ValueError, "Invalid region: kor. Valid: ['euplus', 'univ']")),
}


@pytest.mark.parametrize("build", ["v15", "v14"])
@pytest.mark.parametrize("case", sorted(BROKEN))
def test_configuration_failures_are_load_errors(make, build, case):
    cfg, (exc_type, text) = BROKEN[case]
    with pytest.raises(RuntimeError) as ei:
        make(cfg=cfg, region="kr", build=build)
    assert str(ei.value) == BUILDS[build]["error"]
    ctx = ei.value.__context__
    assert type(ctx) is exc_type and not ei.value.__suppress_context__
    if text:
        assert str(ctx) == text


def test_configuration_values_that_load(make):
    for cfg in [config(max_seq_length=0), config(max_seq_length=3.9), config(extra={"a": 1}, input_size=[8.0, 16, 1]),
                config(mean=0.5, std=[0.2])]:
        assert make(cfg=cfg, region="kr").predict(image()) == ("KK", 100)


def _answer(value):
    if isinstance(value, BaseException):
        raise value
    return value


GOOD_PATHS = ["model.dat", "config.dat"]
# (download answer, decryption answers by path, context type, context text)
PROVISIONING = [
    (ValueError("Download failed (daomv15)"), {}, ValueError, "Download failed (daomv15)"),
    (["model.dat"], {}, RuntimeError, "Download failed"),
    (None, {}, RuntimeError, "Download failed"),
    (("model.dat", "config.dat"), {}, TypeError, None),
    ([b"model.dat", "config.dat"], {}, TypeError, None),
    (GOOD_PATHS, {"model.dat": b""}, RuntimeError, "Decryption failed"),
    (GOOD_PATHS, {"model.dat": None}, RuntimeError, "Decryption failed"),
    (GOOD_PATHS, {"model.dat": "text"}, TypeError, None),
    (GOOD_PATHS, {"config.dat": b""}, RuntimeError, "Config decryption failed"),
    (GOOD_PATHS, {"model.dat": ValueError("Operation failed (df)")}, ValueError, "Operation failed (df)"),
    (GOOD_PATHS, {"model.dat": b"not an onnx model"}, "runtime", None),
]


@pytest.mark.parametrize("download,decrypt,ctx_type,ctx_text", PROVISIONING)
def test_provisioning_and_session_failures_are_load_errors(make, monkeypatch, download, decrypt, ctx_type, ctx_text):
    make()  # installs the seam; now change its answers
    good_decrypt = r15.decrypt_file
    monkeypatch.setattr(r15, "download_anpr_ocr_v15_model", lambda name: _answer(download))
    monkeypatch.setattr(r15, "decrypt_file", lambda path: _answer(decrypt[path]) if path in decrypt
                        else good_decrypt(path))
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$") as ei:
        r15.zv_anpr_ocr_v15("small_int8", "kr", "cpu")
    ctx = ei.value.__context__
    if ctx_type == "runtime":  # the runtime's own error for a model it cannot parse
        assert type(ctx).__module__.startswith("onnxruntime")
    else:
        assert type(ctx) is ctx_type
    if ctx_text:
        assert str(ctx) == ctx_text


def test_interrupt_while_loading_is_not_wrapped(make, monkeypatch):
    make()

    def interrupted(name):
        raise KeyboardInterrupt

    monkeypatch.setattr(r15, "download_anpr_ocr_v15_model", interrupted)
    with pytest.raises(KeyboardInterrupt):
        r15.zv_anpr_ocr_v15("small_int8", "kr")


AVAILABLE = ["DmlExecutionProvider", "CPUExecutionProvider"]


@pytest.mark.parametrize("available,backend,expected", [
    (AVAILABLE, "cuda", ["DmlExecutionProvider", "CPUExecutionProvider"]),
    (AVAILABLE, "CPU", ["DmlExecutionProvider", "CPUExecutionProvider"]),
    (AVAILABLE, "cpu", ["CPUExecutionProvider"]),
    (AVAILABLE, "dml", ["DmlExecutionProvider", "CPUExecutionProvider"]),
    (["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"], None,
     ["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"]),
    (["CUDAExecutionProvider", "CPUExecutionProvider"], "dml", ["CPUExecutionProvider"]),
    (["CUDAExecutionProvider", "CPUExecutionProvider"], "auto", ["CUDAExecutionProvider", "CPUExecutionProvider"]),
])
def test_provider_lists(make, monkeypatch, available, backend, expected):
    seen = []
    real = onnxruntime.InferenceSession

    def session(model, providers):
        seen.append(providers)
        return real(model, providers=["CPUExecutionProvider"])

    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(available))
    monkeypatch.setattr(onnxruntime, "InferenceSession", session)
    make(backend=backend)
    assert seen == [expected]


def test_provider_query_errors_are_load_errors(make, monkeypatch):
    class Odd:
        def __eq__(self, other):
            raise LookupError("odd provider")

    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: [Odd()])
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$") as ei:
        make(backend="auto")
    assert type(ei.value.__context__) is LookupError


def _lines(text):
    return text.splitlines()


@pytest.mark.parametrize("build", ["v15", "v14"])
def test_console_lines_in_order(make, monkeypatch, capsys, build):
    b = BUILDS[build]
    make(build=build)  # seam in place
    capsys.readouterr()
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    b["factory"](b["prefix"] + b["model"], " Korea", "cpu")
    out = _lines(capsys.readouterr().out)
    assert all(line.startswith(b["color"] + b["tag"]) and line.endswith("\x1b[0m") for line in out)
    msgs = [line[len(b["color"] + b["tag"]):-4] for line in out]
    expected = [
        b["banner"],
        f"Model: {b['prefix'] + b['model']}, Region:  Korea, Backend: cpu",
        f"{b['init']}{b['prefix'] + b['model']}, region:  Korea",
        "Downloading: " + b["model"],
        r"Downloaded in \d+\.\d\ds",
        "Decrypting...",
        r"Decrypted in \d+\.\d\ds",
        "Region set to: kor (1 chars)",
        "Initializing runtime...",
        "Backend: cpu, Provider: CPUExecutionProvider",
        r"Ready in \d+\.\d\ds",
    ]
    assert len(msgs) == len(expected)
    for msg, pattern in zip(msgs, expected):
        assert msg == pattern or re.fullmatch(pattern, msg), (msg, pattern)


def test_console_lines_of_regions_and_refusals(make, monkeypatch, capsys):
    reader = make(cfg=config(vocab=VOCAB * 8))
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    with pytest.raises(ValueError):
        r15.zv_anpr_ocr_v15("small_fp16", "kr")
    reader.set_region("World")  # the reader's level was read at construction (0)
    out = _lines(capsys.readouterr().out)
    assert [line[len("\x1b[96m[OCR-V15] "):-4] for line in out] == [
        "Initializing Velkaron ANPR OCR V15 (2026)", "Model: small_fp16, Region: kr, Backend: auto"]
    loud = r15.zv_anpr_ocr_v15("small_int8", "univ")
    capsys.readouterr()
    loud.set_region("World")
    loud.set_region(" K_R")
    assert _lines(capsys.readouterr().out) == ["\x1b[96m[OCR-V15] Region set to: univ (all 80 chars)\x1b[0m",
                                               "\x1b[96m[OCR-V15] Region set to:  K_R (1 chars)\x1b[0m"]


@pytest.mark.parametrize("value,outcome", [("x", 0), ("", 0), ("0", 0), ("2147483648", OverflowError)])
def test_verbosity_values(make, monkeypatch, capsys, value, outcome):
    make()
    monkeypatch.setenv("VELKARON_VERBOSE", value)
    if outcome is OverflowError:
        with pytest.raises(OverflowError):
            r15.zv_anpr_ocr_v15("small_int8", "kr")
    else:
        monkeypatch.setattr(r15, "time", None)  # a silent load times nothing
        r15.zv_anpr_ocr_v15("small_int8", "kr")
        assert capsys.readouterr().out == ""


# ------------------------------------------------------------ prediction --
class FakeSession:
    """Records each run and answers a chosen output."""

    runs = []
    output = None

    def __init__(self, model, providers):
        pass

    def get_inputs(self):
        return [type("I", (), {"name": "pixels"})()]

    def get_outputs(self):
        return [type("O", (), {"name": "scores"})()]

    def get_providers(self):
        return ["CPUExecutionProvider"]

    def run(self, names, feed):
        FakeSession.runs.append((names, {k: v.copy() for k, v in feed.items()}))
        return [FakeSession.output(feed["pixels"].shape[0]) if callable(FakeSession.output) else FakeSession.output]


@pytest.fixture
def fake_session(monkeypatch):
    FakeSession.runs = []
    FakeSession.output = lambda n: np.zeros((n, 2, len(VOCAB)), np.float32)
    monkeypatch.setattr(onnxruntime, "InferenceSession", FakeSession)
    return FakeSession


@pytest.mark.parametrize("route", ["native", "pillow"])
def test_batch_is_preprocessed_exactly_in_one_run(make, fake_session, route, monkeypatch):
    cfg = config(input_size=[9, 13])
    reader = make(cfg=cfg, region="kr")
    calls = []
    if route == "pillow":  # a replaced Image module is called for every crop
        def fromarray(a):
            calls.append(a.shape)
            return Image.fromarray(a)
        monkeypatch.setattr(BUILDS["v15"]["mod"], "Image",
                            types.SimpleNamespace(fromarray=fromarray, BILINEAR=Image.BILINEAR))
    images = [image(5, 7, 1), image(40, 11, 2), image(9, 13, 3), image(1, 1, 4)[:, :, :]]
    images.append(np.ascontiguousarray(image(20, 30, 5)[::2, ::3]))
    images.append(image(20, 30, 6)[::2, ::3])  # a strided view
    # image i reads vocab[4 + i] once: results come back in input order
    table = np.full((len(images), 2, len(VOCAB)), -50.0, np.float32)
    for i in range(len(images)):
        table[i, 0, 4 + i] = table[i, 1, 3] = 0.0
    fake_session.output = table
    reader.set_region("univ")
    assert reader.predict(images) == [(VOCAB[4 + i], 100) for i in range(len(images))]
    assert len(fake_session.runs) == 1
    names, feed = fake_session.runs[0]
    assert names == ["scores"] and list(feed) == ["pixels"]
    ref = ref_preprocess(images, 9, 13, cfg["mean"], cfg["std"])
    got = feed["pixels"]
    assert got.dtype == np.float32 and got.shape == ref.shape
    assert np.array_equal(got.view(np.uint32), ref.view(np.uint32))
    assert calls == ([a.shape for a in images] if route == "pillow" else [])


def test_channels_are_reversed(make, fake_session):
    reader = make(cfg=config(input_size=[2, 2], mean=[0, 0, 0], std=[1, 1, 1]))
    img = np.zeros((2, 2, 3), np.uint8)
    img[..., 0] = 255
    reader.predict(img)
    batch = fake_session.runs[0][1]["pixels"]
    assert batch[0, 2].min() == 1.0 and batch[0, :2].max() == 0.0


def test_prediction_modes(make, fake_session):
    reader = make(region="kr")
    empty = []
    result = reader.predict(empty)
    assert result == [] and result is not empty and fake_session.runs == []
    assert reader.predict(image()) == ("KK", 100)
    assert reader.predict([image()]) == [("KK", 100)]
    assert reader.predict(ArrayLike(image())) == ("KK", 100)  # any object NumPy turns into one image
    assert len(fake_session.runs) == 3


class ArrayLike:
    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


class Images(list):
    pass


class Unconvertible:
    def __init__(self, error=RuntimeError):
        self.error = error

    def __array__(self, *args, **kwargs):
        raise self.error("no array")


class Masked:
    """An object whose type cannot be asked: isinstance() raises."""

    @property
    def __class__(self):
        raise LookupError("no class")


def test_prediction_input_errors(make, fake_session):
    reader = make()
    with pytest.raises(TypeError):
        reader.predict(Images([image()]))
    with pytest.raises(TypeError):
        reader.predict([image(), image().tolist()])
    with pytest.raises(ValueError, match="^Invalid input$") as ei:
        reader.predict(Unconvertible())
    assert isinstance(ei.value.__context__, RuntimeError)
    with pytest.raises(KeyboardInterrupt):  # an interrupt is no invalid input
        reader.predict(Unconvertible(KeyboardInterrupt))
    with pytest.raises(TypeError, match="Cannot handle this data type"):  # Pillow's own refusal
        reader.predict(None)
    with pytest.raises(TypeError, match="Cannot handle this data type"):
        reader.predict((image(), image()))  # a tuple is one (stacked) image
    with pytest.raises(ValueError, match="broadcast"):  # NumPy's error for four channels
        reader.predict(np.zeros((4, 4, 4), np.uint8))
    with pytest.raises(ValueError):
        reader.predict(np.zeros((4, 4), np.uint8))
    with pytest.raises(TypeError):
        reader.predict(images=image())
    for arg in [Masked(), [image(), Masked()]]:  # isinstance's own error, nothing left pending
        with pytest.raises(LookupError, match="^no class$"):
            reader.predict(arg)
    assert fake_session.runs == []


class Sneaky(np.ndarray):
    """An image whose conversion by Pillow empties the batch it is part of."""

    victims = None

    @property
    def __array_interface__(self):
        Sneaky.victims.clear()
        return super().__array_interface__


def test_batch_changed_during_preprocessing(make, fake_session):
    reader = make()
    batch = [image().view(Sneaky), image()]
    Sneaky.victims = batch
    with pytest.raises(IndexError):
        reader.predict(batch)


def test_short_model_output_is_an_index_error(make, fake_session):
    reader = make()
    fake_session.output = np.zeros((1, 2, len(VOCAB)), np.float32)
    with pytest.raises(IndexError):
        reader.predict([image(), image()])


def _table(t, v, cells=(), fill=0.0):
    x = np.full((t, v), fill, np.float32)
    for (pos, cid), value in cells:
        x[pos, cid] = value
    return x


V = 12
# (case, logits, allowed ids or "univ"): every case is compared with the NumPy formulas.
DECODING = [
    ("end at the first position", _table(3, V, [((0, 3), 9.0), ((1, 5), 9.0)]), "univ"),
    ("only ignored ids", _table(3, V, [((0, 0), 5.0), ((1, 1), 5.0), ((2, 2), 5.0)]), "univ"),
    ("one allowed id", _table(2, V, [((0, 5), 0.0), ((0, 7), 2.0)]), [5]),
    ("allowed id underflows", _table(2, V, [((0, 9), 200.0), ((1, 9), 200.0)], fill=-200.0), [5, 6]),
    ("ties choose the lowest", _table(1, V, [((0, 7), 4.0), ((0, 9), 4.0)]), "univ"),
    ("repeated ids stay", _table(3, V, [((0, 8), 6.0), ((1, 8), 6.0), ((2, 3), 6.0)]), "univ"),
    ("no positions", np.zeros((0, V), np.float32), "univ"),
    ("id beyond the vocabulary", _table(2, V, [((0, 11), 9.0), ((1, 4), 9.0)]), [4, 40]),
    ("repeated allowed id", _table(2, V, [((0, 4), 1.0)]), [4, 4, 6]),
    ("empty allowed list", _table(2, V, [((0, 6), 1.0), ((1, 3), 1.0)]), []),
    ("end not allowed", _table(2, V, [((0, 3), 9.0), ((0, 5), 1.0), ((1, 3), 9.0)]), [5, 6]),
    ("negative id addresses nothing", _table(2, V, [((0, 11), 5.0), ((1, 11), 5.0)]), [-1, 4]),
    ("NaN scores", _table(2, V, [((0, 5), np.nan)]), "univ"),
    ("infinite score", _table(2, V, [((0, 5), np.inf)]), [5]),
    ("random", np.random.default_rng(7).normal(0, 3, (6, V)).astype(np.float32), [3, 4, 6, 8, 9, 10]),
]


@pytest.mark.parametrize("case,logits,allowed", DECODING, ids=[c[0] for c in DECODING])
def test_decoding_equals_the_numpy_formulas(make, case, logits, allowed):
    vocab = VOCAB[:10]  # ids 10 and 11 have no entry
    mappings = {"mars": list(allowed)} if allowed != "univ" else {}
    reader = make(logits=logits, cfg=config(vocab=vocab, national_mappings=mappings),
                  region="univ" if allowed == "univ" else "mars")
    ids = list(range(len(vocab))) if allowed == "univ" else allowed
    expected = ref_decode(logits, ids, vocab)
    assert reader.predict(image()) == expected
    assert reader.predict([image(), image(3, 3)]) == [expected, expected]


def test_decoding_edge_results():
    """The outcomes the formulas give for the notable cases, spelled out."""
    vocab = VOCAB + ["LM", "?"]
    by_case = {c[0]: (c[1], c[2]) for c in DECODING}

    def run(case):
        logits, allowed = by_case[case]
        return ref_decode(logits, list(range(V)) if allowed == "univ" else allowed, vocab)

    p_end = float(ref_softmax(by_case["end at the first position"][0][0])[3])
    assert run("end at the first position") == ("", int(np.float32(p_end) * 100.0))
    assert run("only ignored ids")[0] == ""
    assert run("one allowed id") == ("EE", 100)
    assert run("allowed id underflows") == ("YY", 100)  # the unrestricted choice, outside the region
    assert run("ties choose the lowest")[0] == "C"
    assert run("repeated ids stay")[0] == "XX"
    assert run("no positions") == ("", 100)
    assert run("negative id addresses nothing") == ("KK", 100)
    assert run("NaN scores") == ("", 0)


def test_exp_is_bit_exact_with_numpy(core):
    # every 97th float32 from -0 down to -105, where softmax evaluates exp
    bits = np.arange(np.float32(-0.0).view(np.uint32), np.float32(-105.0).view(np.uint32), 97, dtype=np.uint32)
    x = np.concatenate([bits.view(np.float32), np.float32([-np.inf, np.nan, 0.0, -103.972084, -103.97208])])
    got, ref = core.exp_f32(x), np.exp(x)
    assert np.array_equal(got.view(np.uint32), ref.view(np.uint32))


def test_exp_follows_libm_where_numpy_does(core):
    # NumPy builds without the vectorised float32 loop call the C library's expf;
    # the kernels then take the same values.
    import ctypes
    import ctypes.util

    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.expf.restype, libm.expf.argtypes = ctypes.c_float, [ctypes.c_float]
    x = np.linspace(-104, 1, 997, dtype=np.float32)
    try:
        core.set_exp_source(True)
        got = core.exp_f32(x)
    finally:
        core.match_numpy_exp()
    want = np.array([libm.expf(float(v)) for v in x], np.float32)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    assert np.array_equal(core.exp_f32(x).view(np.uint32), np.exp(x).view(np.uint32))


def test_kernel_is_bit_exact_with_numpy(core):
    rng = np.random.default_rng(3)
    for n in [1, 2, 7, 8, 9, 100, 128, 129, 300, 1000]:
        for scale in [0.5, 5.0, 40.0]:
            x = (rng.normal(0, scale, n)).astype(np.float32)
            assert np.array_equal(core.softmax_f32(x).view(np.uint32), ref_softmax(x).view(np.uint32))
    for _ in range(40):
        t, v = int(rng.integers(1, 30)), int(rng.integers(4, 200))
        logits = rng.normal(0, rng.choice([1.0, 4.0, 30.0]), (t, v)).astype(np.float32)
        allowed = sorted(set(rng.integers(0, v + 5, int(rng.integers(0, v))).tolist()))
        ids, conf = core.masked_greedy(logits, allowed)
        ref_ids, ref_conf = ref_greedy(logits, allowed)
        assert ids == ref_ids and np.float32(conf).view(np.uint32) == ref_conf.view(np.uint32)


def test_vocabulary_entries_join_and_must_be_text(make):
    logits = _table(3, 6, [((0, 4), 9.0), ((1, 5), 9.0), ((2, 3), 9.0)])
    reader = make(logits=logits, cfg=config(vocab=["", "", "", "", "AB", "-"], national_mappings={}))
    assert reader.predict(image())[0] == "AB-"
    reader = make(logits=logits, cfg=config(vocab=["", "", "", "", 4, "-"], national_mappings={}))
    with pytest.raises(TypeError):
        reader.predict(image())


# ------------------------------------------------------------ front door --
@pytest.mark.parametrize("version,build", [("V14", "v14"), ("14", "v14"), ("v14", "v14"), ("15", "v15"),
                                           (None, "v15"), ("", "v15"), ("V15", "v15"), ("default", "v15")])
def test_front_door_versions(make, monkeypatch, version, build):
    b = BUILDS[build]
    make(build=build)  # seam for that build
    seen = []
    monkeypatch.setattr(wrapper, "zv_anpr_ocr_" + build, lambda *a, **k: seen.append((a, k)) or "reader")
    if version == "default":
        assert wrapper.zv_anpr_ocr(b["model"], "kr") == "reader"
        assert seen == [((b["model"], "kr", "auto"), {})]
    else:
        assert wrapper.zv_anpr_ocr(b["model"], "kr", version, None) == "reader"
        assert seen == [((b["model"], "kr", None), {})]


def test_front_door_builds_real_readers(make, capsys):
    make(build="v14")
    make(build="v15")
    capsys.readouterr()
    assert isinstance(wrapper.zv_anpr_ocr("small_fp32", "kr", version="v14"), r14.zv_anpr_ocr_v14_base)
    reader = wrapper.zv_anpr_ocr(model="small_int8", region="eup", backend="cpu")
    assert isinstance(reader, r15.zv_anpr_ocr_v15_base) and reader.predict(image()) == ("EE", 100)
    with pytest.raises(ValueError, match=r"^Invalid model: small_int8$"):
        wrapper.zv_anpr_ocr("small_int8", "kr", "v14")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("args,kwargs,error,text", [
    (("small_int8", "kr", "v16"), {}, ValueError, "Invalid version: v16. Use 'v14' or 'v15'"),
    (("small_int8", "kr", " v15"), {}, ValueError, "Invalid version:  v15. Use 'v14' or 'v15'"),
    (("small_int8", "kr", "V16"), {}, ValueError, "Invalid version: V16. Use 'v14' or 'v15'"),
    (("small_int8", "kr", "v14\x00"), {}, ValueError, "Invalid version: v14\x00. Use 'v14' or 'v15'"),
    (("small_int8", "kr", "\ud800"), {}, ValueError, "Invalid version: \ud800. Use 'v14' or 'v15'"),
    (("small_int8", "kr", 15), {}, TypeError, None),
    ((Text("small_int8"), "kr"), {}, TypeError, None),
    (("small_int8", "kr"), {"backend": 1}, TypeError, None),
    (("small_int8",), {}, TypeError, None),
    (("small_int8", "kr"), {"device": "cpu"}, TypeError, None),
])
def test_front_door_refusals(make, args, kwargs, error, text):
    make()
    make.seam.calls.clear()
    with pytest.raises(error) as ei:
        wrapper.zv_anpr_ocr(*args, **kwargs)
    if text:
        assert str(ei.value) == text
    assert make.seam.calls == []


def test_front_door_module_and_docstring():
    assert wrapper.__all__ == ["zv_anpr_ocr"]
    assert wrapper.zv_anpr_ocr_v14 is r14.zv_anpr_ocr_v14 and wrapper.zv_anpr_ocr_v15 is r15.zv_anpr_ocr_v15
    assert r15.__all__ == ["zv_anpr_ocr_v15"] and r14.__all__ == ["zv_anpr_ocr_v14"]
    lines = [line.strip() for line in wrapper.zv_anpr_ocr.__doc__.splitlines()]
    for line in ["Unified OCR function supporting V14 and V15 models", "Args:", "Returns:", "Examples:",
                 "model: Model name (e.g., 'small_int8', 'small_fp32', 'micro_fp32')",
                 "region: Region code ('kr', 'eup', 'na', 'cn', 'univ')",
                 "version: Model version - 'v14' or 'v15' (default: 'v15')",
                 "backend: Compute backend - 'auto', 'cuda', 'cpu', 'dml' (default: 'auto')",
                 "OCR instance ready for prediction",
                 "# V15 (default - 2026 models, 128x256, INT8 support, Korean 99%)",
                 "ocr = zv_anpr_ocr('small_int8', 'kr')",
                 "# V14 (legacy - various input sizes)",
                 "ocr = zv_anpr_ocr('small_fp32', 'kr', version='v14')",
                 "# Explicit version",
                 "ocr = zv_anpr_ocr('medium_fp32', 'eup', version='v15')"]:
        assert line in lines
    assert lines[0] == "Unified OCR function supporting V14 and V15 models"


# ------------------------------------------------------------ end to end --
@pytest.mark.parametrize("build,family,name", [("v15", "reader_v15", "small_int8"), ("v14", "reader_v14", "pico_fp32")])
def test_end_to_end_through_the_model_server(server, home, monkeypatch, capsys, build, family, name):
    logits = _table(4, len(VOCAB), [((0, 4), 8.0), ((1, 9), 8.0), ((2, 4), 8.0), ((3, 3), 8.0)])
    cfg = config(national_mappings={"KR": [3, 4, 9], "eu": [5]})
    models.serve_model_set(server, family, name, [models.reader_model(logits, 8, 16), json.dumps(cfg).encode()])
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    reader = wrapper.zv_anpr_ocr(BUILDS[build]["prefix"] + name, "Korea", build, "cpu")
    out = capsys.readouterr().out
    assert "[DOWNLOAD] " in out and out.index("Downloading: " + name) < out.index("[DOWNLOAD] ") < out.index(
        "Downloaded in ")
    expected = ref_decode(logits, [3, 4, 9], VOCAB)
    assert expected[0] == "KYK"
    assert reader.predict([image(20, 60), image(3, 4)]) == [expected, expected]
    monkeypatch.setenv("VELKARON_VERBOSE", "0")
    server.set(status=404)
    monkeypatch.setenv("VELKARON_ANPR_SKIP_UPDATE", "1")
    assert wrapper.zv_anpr_ocr(name, "eu", build).predict(image()) == ref_decode(logits, [5], VOCAB)
