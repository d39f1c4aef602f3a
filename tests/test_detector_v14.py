"""The v14 detector: backend selection, the class family, loading, the
ONNX Runtime backends, preprocessing, box decoding and the factory."""

import gc
import math
import types

import numpy as np
import onnxruntime
import pytest
from PIL import Image

import velkaron_anpr.velkaron_anpr_d_v14 as mod
from velkaron_anpr import utils
from kit import models
from kit.detector_v14 import FakeSession, ort_spy, reference_preprocess, reference_rows
from kit.pillow_watch import pillow_resizes

# Sessions asked for providers this machine lacks fall back to the CPU with a warning.
pytestmark = pytest.mark.filterwarnings("ignore:Specified provider:UserWarning")

CPU = "CPUExecutionProvider"
CUDA = "CUDAExecutionProvider"
DML = "DmlExecutionProvider"
TRT_EP = "TensorrtExecutionProvider"
CLASSES = {
    "base": mod.zv_anpr_detector_v14_base,
    "cpu": mod.zv_anpr_detector_v14_cpu,
    "cuda": mod.zv_anpr_detector_v14_cuda,
    "dml": mod.zv_anpr_detector_v14_dml,
    "trt": mod.zv_anpr_detector_v14_trt,
}
PLATE_ROW = [0.5, 0.5, 0.1, 0.1, 0.9]  # on 1280 x 720: [576, 324, 704, 396]
IMAGE_720P = np.zeros((720, 1280, 3), np.uint8)
LOAD_LINES = 7
BANNER_LINES = 6


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.delenv("VELKARON_VERBOSE", raising=False)
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: [CPU])
    monkeypatch.setattr(mod, "HAS_TENSORRT", False)


@pytest.fixture
def providers(monkeypatch):
    def offer(names, has_trt=False):
        monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: names[:])
        monkeypatch.setattr(mod, "HAS_TENSORRT", has_trt)

    return offer


@pytest.fixture
def seam(monkeypatch):
    """download/decrypt through the module attributes; records stems and paths."""
    rec = types.SimpleNamespace(stems=[], paths=[], model=models.detector_v14_model([PLATE_ROW]))

    def download(stem):
        rec.stems.append(stem)
        return "/cache/velkaron_anpr_d_v14_%s.dat" % stem

    def decrypt(path):
        rec.paths.append(path)
        return rec.model

    monkeypatch.setattr(mod, "download_anpr_detector_v14_model", download)
    monkeypatch.setattr(mod, "decrypt_file", decrypt)
    return rec


@pytest.fixture
def spy(monkeypatch, seam):
    s = ort_spy(onnxruntime)
    monkeypatch.setattr(mod, "onnxruntime", s)
    return s


@pytest.fixture
def raw(monkeypatch, seam):
    """detect(outputs) runs a CPU detector whose session answers [outputs]."""
    state = types.SimpleNamespace(session=None)

    def make_session(_model):
        state.session = FakeSession(lambda: [state.outputs])
        return state.session

    monkeypatch.setattr(mod, "onnxruntime", ort_spy(onnxruntime, make_session))

    def detect(outputs, image=IMAGE_720P, **kw):
        state.outputs = outputs
        return mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu", "fp32", **kw).detector(image)

    detect.state = state
    return detect


def backend_line(out):
    return [l for l in out.splitlines() if "backend..." in l][0]


# ------------------------------------------------------------- module --
def test_module_surface():
    assert mod.__all__ == ["zv_anpr_detector_v14"]
    assert mod.HAS_TENSORRT is False  # fixture value; the import itself is tested with fakes
    for name in ("download_anpr_detector_v14_model", "decrypt_file", "nms", "np", "Image", "os", "time",
                 "onnxruntime"):
        assert hasattr(mod, name)
    for name in ("print_detector", "get_best_backend", "detect_available_backends", "get_model_filename",
                 "parse_v14_model_string"):
        assert not hasattr(mod, name)
    base = CLASSES["base"]
    for name in ("cpu", "cuda", "dml", "trt"):
        assert CLASSES[name].__mro__[1] is base
    public = {k for c in CLASSES.values() for k in vars(c) if not k.startswith("__")}
    assert public == {"detector"}


def test_internal_operations_and_fields_are_invisible(seam):
    det = mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu")
    for name in ("session", "backend", "model_data", "initialized", "_preprocess", "_postprocess",
                 "_run_inference", "_initialize_backend", "_download_and_load_model", "__dict__"):
        assert not hasattr(det, name)
    with pytest.raises(AttributeError):
        det.session = 1


# ---------------------------------------------------- backend selection --
@pytest.mark.parametrize("offered,has_trt,requested,resolved", [
    ([CUDA, DML, CPU], False, "auto", "CUDA"),
    ([DML, CPU], False, "auto", "DML"),
    ([CPU], False, "auto", "CPU"),
    ([CUDA, CPU], True, "auto", "CUDA"),          # auto never picks TensorRT
    ([TRT_EP, CPU], True, "auto", "CPU"),
    ([TRT_EP, CUDA, CPU], False, "trt", "TRT_ONNX"),
    ([CPU], False, "trt", "CPU"),
    ([CPU], True, "trt", "TRT"),
    ([TRT_EP, CPU], False, "trt_onnx", "TRT_ONNX"),
    ([TRT_EP, CPU], True, "trt_onnx", "CPU"),     # with TensorRT itself the provider is not listed
    ([CPU], False, "cuda", "CPU"),
    ([DML, CPU], False, "dml", "DML"),
    ([CUDA, CPU], False, "CUDA", "CPU"),
    ([CUDA, CPU], False, None, "CPU"),
    ([CUDA, CPU], False, "gpu", "CPU"),
    ((CUDA, CPU), False, "cuda", "CPU"),          # an answer that is not a list is not trusted
])
def test_backend_resolution(providers, seam, capsys, monkeypatch, offered, has_trt, requested, resolved):
    providers(offered, has_trt)
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    mod.zv_anpr_detector_v14_cpu("small", "640p", requested, "fp32")
    assert "Initializing %s backend..." % resolved in backend_line(capsys.readouterr().out)


def test_failing_provider_probe_resolves_everything_to_cpu(monkeypatch, seam, capsys):
    def boom():
        raise RuntimeError("no providers")

    monkeypatch.setattr(onnxruntime, "get_available_providers", boom)
    monkeypatch.setattr(mod, "HAS_TENSORRT", True)
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    for requested in ("trt", "auto", "cuda"):
        mod.zv_anpr_detector_v14_cpu("small", "640p", requested, "fp32")
        assert "Initializing CPU backend..." in backend_line(capsys.readouterr().out)


def test_providers_are_read_anew_for_every_detector(providers, seam):
    providers([CUDA, CPU])
    mod.zv_anpr_detector_v14_cpu("small", "640p")
    providers([CPU])
    mod.zv_anpr_detector_v14_cpu("small", "640p")
    assert seam.stems == ["small_640p_fp16", "small_640p_fp32"]


# --------------------------------------------------------- construction --
@pytest.mark.parametrize("args,offered,has_trt,stem,side", [
    (("small", "640p"), [CPU], False, "small_640p_fp32", 640),
    (("small", "640p"), [CUDA, CPU], False, "small_640p_fp16", 640),
    (("small", "480p", "cpu"), [CPU], False, "small_480p_fp32", 480),
    (("small", "1080p", "cpu"), [CPU], False, "small_1080p_fp32", 640),
    (("pico", None, "cpu", "fp16"), [CPU], False, "pico_None_fp16", 640),
    (("small", "320p", "cpu", "fp16"), [CPU], False, "small_320p_fp16", 320),
    (("small", "640p", "cpu", "int8"), [CPU], False, "small_640p_int8", 640),
    (("small", "640p", "cpu", None), [CPU], False, "small_640p_None", 640),
    (("small", "640p", "trt"), [CPU], True, "small_640p_trt_fp16", 640),
    (("small", "640p", "trt", "fp16"), [CPU], True, "small_640p_trt_fp16", 640),
    (("small", "640p", "trt", "fp8"), [CPU], True, "small_640p_trt_fp8", 640),
    (("small", "640p", "trt", "fp32"), [CPU], True, "small_640p_trt_fp16", 640),
    (("small", "640p", "trt"), [TRT_EP, CPU], False, "small_640p_fp32", 640),  # trt_onnx keeps the ONNX stem
])
def test_model_stem_precision_and_input_size(providers, seam, spy, args, offered, has_trt, stem, side):
    providers(offered, has_trt)
    seam.model = models.detector_v14_model([PLATE_ROW], size=side)
    det = mod.zv_anpr_detector_v14_cpu(*args)
    assert seam.stems == [stem] and seam.paths == ["/cache/velkaron_anpr_d_v14_%s.dat" % stem]
    det.detector(IMAGE_720P)  # the real session checks the input is 1 x 3 x side x side


@pytest.mark.parametrize("kwargs,message", [
    ({"size": 3}, "Argument 'size' has incorrect type (expected str, got int)"),
    ({"resolution": b"640p"}, "Argument 'resolution' has incorrect type (expected str, got bytes)"),
    ({"backend": 1.0}, "Argument 'backend' has incorrect type (expected str, got float)"),
    ({"precision": ["fp32"]}, "Argument 'precision' has incorrect type (expected str, got list)"),
    ({"conf_thres": "0.3"}, "Argument 'conf_thres' has incorrect type (expected float, got str)"),
    ({"iou_thres": None}, "Argument 'iou_thres' has incorrect type (expected float, got NoneType)"),
])
def test_constructor_type_errors(seam, kwargs, message):
    args = dict(size="small", resolution="640p")
    args.update(kwargs)
    with pytest.raises(TypeError) as ei:
        mod.zv_anpr_detector_v14_cpu(**args)
    assert str(ei.value) == message
    assert seam.stems == []


def test_constructor_argument_forms(seam, raw):
    class Index:
        def __index__(self):
            return 0

    with pytest.raises(TypeError):
        mod.zv_anpr_detector_v14_cpu("small")
    with pytest.raises(TypeError):
        mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu", "fp32", 0.25, 0.5, "extra")
    # thresholds: int, numpy float and __index__ objects, held as float32
    assert raw(np.array([[PLATE_ROW]]), conf_thres=1, iou_thres=np.float64(0.3))[0]["score"] == 1.0
    assert raw(np.array([[0.5, 0.5, 0.1, 0.1, -0.05]]), conf_thres=Index()) != []
    mod.zv_anpr_detector_v14_cpu(size="small", resolution="640p", backend="cpu", precision="fp32",
                                 conf_thres=0.25, iou_thres=0.5)


def _raise(exc):
    def f(*_a, **_k):
        raise exc

    return f


@pytest.mark.parametrize("case", ["download", "decrypt", "not_bytes", "bad_model", "base", "trt", "session"])
def test_every_load_failure_is_one_runtime_error_with_context(monkeypatch, seam, case):
    cls = CLASSES["cpu"]
    expect = ValueError
    if case == "download":
        monkeypatch.setattr(mod, "download_anpr_detector_v14_model", _raise(ValueError("Download failed (dadmv14)")))
    elif case == "decrypt":
        monkeypatch.setattr(mod, "decrypt_file", _raise(ValueError("Operation failed (df)")))
    elif case == "not_bytes":
        seam.model, expect = "text", TypeError
    elif case == "bad_model":
        seam.model, expect = b"not an onnx model", Exception
    elif case == "base":
        cls, expect = CLASSES["base"], NotImplementedError
    elif case == "trt":
        cls, expect = CLASSES["trt"], RuntimeError
    elif case == "session":
        monkeypatch.setattr(mod, "onnxruntime", types.SimpleNamespace(InferenceSession=_raise(OSError("gone"))))
        expect = OSError
    with pytest.raises(RuntimeError) as ei:
        cls("small", "640p", "cpu", "fp32")
    assert str(ei.value) == "Model load failed (dv14)"
    ctx = ei.value.__context__
    assert isinstance(ctx, expect) and not ei.value.__suppress_context__ and ei.value.__cause__ is None
    if case == "trt":
        assert str(ctx) == "TensorRT not available"
    if case == "base":
        assert str(ctx) == "Subclass must implement _initialize_backend"


def test_keyboard_interrupt_passes_the_load_guard(monkeypatch, seam):
    monkeypatch.setattr(mod, "decrypt_file", _raise(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        mod.zv_anpr_detector_v14_cpu("small", "640p")


def test_size_none_is_refused_by_provisioning(home, server):
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv14\)$") as ei:
        mod.zv_anpr_detector_v14_cpu(None, "640p", "cpu")
    assert str(ei.value.__context__) == "Download failed (dadmv14)"
    assert server.requests == []


def test_uninitialized_objects_answer_not_initialized(seam, monkeypatch):
    for cls in CLASSES.values():
        obj = cls.__new__(cls)
        with pytest.raises(RuntimeError, match="^Detector not initialized$"):
            obj.detector(IMAGE_720P)
        with pytest.raises(RuntimeError, match="^Detector not initialized$"):
            obj.detector(None)
        gc.get_referents(obj)
        del obj
    # a failed load leaves a constructed object not initialized
    monkeypatch.setattr(mod, "decrypt_file", _raise(ValueError("x")))
    obj = CLASSES["cpu"].__new__(CLASSES["cpu"])
    with pytest.raises(RuntimeError, match="load failed"):
        obj.__init__("small", "640p")
    with pytest.raises(RuntimeError, match="^Detector not initialized$"):
        obj.detector(IMAGE_720P)
    with pytest.raises(TypeError):
        CLASSES["base"].detector(object(), IMAGE_720P)


def test_gc_reports_the_session_and_clears_cycles(monkeypatch, seam):
    freed = []

    class Session(FakeSession):
        def __del__(self):
            freed.append(True)

    monkeypatch.setattr(mod, "onnxruntime", ort_spy(onnxruntime, lambda _m: Session([np.zeros((1, 0, 5))])))
    det = mod.zv_anpr_detector_v14_cpu("small", "640p")
    session = mod.onnxruntime.made[0].session
    refs = gc.get_referents(det)
    assert session in refs and seam.model not in refs and type(det) in refs
    session.owner = det  # a cycle through the session
    del det, session, refs
    mod.onnxruntime.made.clear()
    gc.collect()
    assert freed == [True]


# ------------------------------------------------------------ verbosity --
def test_verbosity_zero_prints_nothing_and_takes_no_time(monkeypatch, seam, capsys):
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(time=_raise(AssertionError("time.time called"))))
    for env in (None, "0", "-3", "loud"):
        if env is not None:
            monkeypatch.setenv("VELKARON_VERBOSE", env)
        mod.zv_anpr_detector_v14("small_640p_fp32").detector(IMAGE_720P)
    assert capsys.readouterr().out == ""


def test_verbosity_one_load_and_banner_lines(monkeypatch, providers, seam, capsys):
    providers([CUDA, CPU])
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    ticks = iter(range(100))
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(time=lambda: float(next(ticks)) * 1.25))
    det = mod.zv_anpr_detector_v14("v14_small_640p_fp32")
    assert type(det) is CLASSES["cuda"]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == BANNER_LINES + LOAD_LINES
    assert all(l.startswith("\x1b[92m[DETECTOR] ") and l.endswith("\x1b[0m") for l in lines)
    texts = [l[len("\x1b[92m[DETECTOR] "):-len("\x1b[0m")] for l in lines]
    assert texts == [
        "Initializing Velkaron ANPR Detector v14",
        "Model: v14_small_640p_fp32",
        "Backend: CUDA",
        "Precision: fp32",
        "Confidence threshold: 0.25",
        "IoU threshold: 0.5",
        "Downloading model: small_640p_fp32",
        "Model downloaded in 1.25 seconds",
        "Decrypting model...",
        "Model decrypted in 1.25 seconds",
        "Initializing CUDA backend...",
        "Backend initialized in 1.25 seconds",
        "Model ready for inference",
    ]


def test_verbosity_out_of_int32_range_overflows(monkeypatch, seam):
    monkeypatch.setenv("VELKARON_VERBOSE", str(2**31))
    with pytest.raises(OverflowError):
        mod.zv_anpr_detector_v14("small_640p_fp32")
    with pytest.raises(OverflowError):
        mod.zv_anpr_detector_v14_cpu("small", "640p")
    assert seam.stems == []


def test_verbosity_is_read_through_the_module_os(monkeypatch, seam, capsys):
    monkeypatch.setattr(mod, "os", types.SimpleNamespace(environ={"VELKARON_VERBOSE": "1"}))
    mod.zv_anpr_detector_v14("small_640p_fp32")
    assert len(capsys.readouterr().out.splitlines()) == BANNER_LINES + LOAD_LINES
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    monkeypatch.setattr(mod, "os", types.SimpleNamespace(environ={}))
    mod.zv_anpr_detector_v14("small_640p_fp32")
    assert capsys.readouterr().out == ""


def test_console_lines_carry_the_whole_text(monkeypatch, seam, capsys):
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    mod.zv_anpr_detector_v14_cpu("sm\0all", "640p", "cpu", "fp32")
    assert "[DETECTOR] Downloading model: sm\0all_640p_fp32\x1b[0m\n" in capsys.readouterr().out
    # text that cannot be written out fails the load like any other step
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv14\)$") as ei:
        mod.zv_anpr_detector_v14_cpu("small\udc80", "640p", "cpu", "fp32")
    assert isinstance(ei.value.__context__, UnicodeEncodeError)


# ------------------------------------------------------------- factory --
@pytest.mark.parametrize("name,stem", [
    ("small_640p_fp32", "small_640p_fp32"),
    ("v14_small_640p_fp32", "small_640p_fp32"),
    ("pico_320p_fp16", "pico_320p_fp16"),
    ("v14_large_640p_fp16", "large_640p_fp16"),
])
def test_factory_accepts_catalogue_names(seam, name, stem):
    det = mod.zv_anpr_detector_v14(name)
    assert type(det) is CLASSES["cpu"] and seam.stems == [stem]


@pytest.mark.parametrize("name", ["small_480p_fp32", "Small_640p_fp32", "small_640p_fp32.dat", "v14_v14_small_640p_fp32",
                                  "V14_small_640p_fp32", "small_640p_int8", "", "small_640p"])
def test_factory_refuses_other_names(monkeypatch, seam, capsys, name):
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    with pytest.raises(ValueError) as ei:
        mod.zv_anpr_detector_v14(name)
    assert str(ei.value) == "Invalid model: " + name
    assert capsys.readouterr().out == "" and seam.stems == []


@pytest.mark.parametrize("name,backend,message", [
    (None, "auto", "Expected str, got NoneType"),
    (3, "auto", "Expected str, got int"),
    ("small_640p_fp32", 3, "Expected str, got int"),
])
def test_factory_type_errors_before_any_output(monkeypatch, seam, capsys, name, backend, message):
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    with pytest.raises(TypeError) as ei:
        mod.zv_anpr_detector_v14(name, backend)
    assert str(ei.value) == message
    assert capsys.readouterr().out == "" and seam.stems == []


@pytest.mark.parametrize("offered,has_trt,backend,cls", [
    ([CUDA, CPU], False, "auto", "cuda"),
    ([DML, CPU], False, "auto", "dml"),
    ([CPU], False, "auto", "cpu"),
    ([TRT_EP, CPU], False, "trt", "cpu"),
    ([CPU], False, "trt", "cpu"),
    ([CPU], False, None, "cpu"),
])
def test_factory_class_choice(providers, seam, spy, offered, has_trt, backend, cls):
    providers(offered, has_trt)
    det = mod.zv_anpr_detector_v14("small_640p_fp16", backend, 0.3, 0.4)
    assert type(det) is CLASSES[cls]
    assert seam.stems == ["small_640p_fp16"]  # the precision always comes from the name


def test_factory_passes_thresholds_unchanged(seam, capsys, monkeypatch, raw):
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    mod.zv_anpr_detector_v14("small_640p_fp32", "cpu", 1, 0.3)
    lines = capsys.readouterr().out.splitlines()
    assert lines[4].endswith("Confidence threshold: 1\x1b[0m") and lines[5].endswith("IoU threshold: 0.3\x1b[0m")
    with pytest.raises(TypeError, match="conf_thres"):
        mod.zv_anpr_detector_v14("small_640p_fp32", "cpu", "high")


# -------------------------------------------------- ONNX Runtime backends --
@pytest.mark.parametrize("cls,precision,expected,disable_all", [
    ("cpu", "fp32", [CPU], False),
    ("cpu", "fp16", [CPU], True),
    ("cuda", "fp16", [CUDA, CPU], True),
    ("cuda", "fp32", [CUDA, CPU], False),
    ("dml", "fp32", [DML, CPU], False),
    ("dml", "int8", [DML, CPU], False),
])
def test_session_providers_and_options(seam, spy, cls, precision, expected, disable_all):
    CLASSES[cls]("small", "640p", "cpu", precision)
    (made,) = spy.made
    assert made.model is seam.model and made.kwargs == {"providers": expected}
    if disable_all:
        (options,) = made.args
        assert options.graph_optimization_level == onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    else:
        assert made.args == ()


def test_only_the_first_output_is_requested_and_names_are_asked_every_call(monkeypatch, seam):
    seam.model = models.const_model(
        [("pixels", np.float32, (1, 3, 640, 640))],
        [("boxes", np.array([[PLATE_ROW]], np.float32)), ("junk", np.zeros((2, 2), np.float32))])
    log = []

    class Counting:
        def __init__(self, real):
            self.real = real

        def get_inputs(self):
            log.append("inputs")
            return self.real.get_inputs()

        def get_outputs(self):
            log.append("outputs")
            return self.real.get_outputs()

        def run(self, names, feed):
            log.append((names, sorted(feed)))
            return self.real.run(names, feed)

    monkeypatch.setattr(mod, "onnxruntime", ort_spy(
        onnxruntime, lambda m: Counting(onnxruntime.InferenceSession(m, providers=[CPU]))))
    det = mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu", "fp32")
    for _ in range(2):
        assert det.detector(IMAGE_720P)[0]["bbox"] == [576.0, 324.0, 704.0, 396.0]
    assert log == ["inputs", "outputs", (["boxes"], ["pixels"])] * 2


@pytest.mark.parametrize("session,error,message", [
    (FakeSession((np.zeros((1, 1, 5)),)), TypeError, "Expected list, got tuple"),
    (FakeSession([[[PLATE_ROW]]]), TypeError, "Expected numpy.ndarray, got list"),
    (FakeSession([np.zeros((1, 1, 5))], input_name=0), TypeError, "Expected str, got int"),
    (FakeSession([np.zeros((1, 1, 5))], output_name=b"o"), TypeError, "Expected str, got bytes"),
    (FakeSession([]), IndexError, None),
])
def test_run_result_checks(monkeypatch, seam, session, error, message):
    monkeypatch.setattr(mod, "onnxruntime", ort_spy(onnxruntime, lambda _m: session))
    det = mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu", "fp32")
    with pytest.raises(error) as ei:
        det.detector(IMAGE_720P)
    if message:
        assert str(ei.value) == message


def test_runtime_errors_of_run_pass_unchanged(seam):
    seam.model = models.detector_v14_model([PLATE_ROW], size=320)  # the detector feeds 640
    det = mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu", "fp32")
    with pytest.raises(Exception) as ei:
        det.detector(IMAGE_720P)
    assert "onnxruntime" in type(ei.value).__module__


# ---------------------------------------------------------- preprocessing --
@pytest.mark.parametrize("shape,side", [((37, 53, 3), 640), ((720, 1280, 3), 320), ((640, 640, 3), 640),
                                        ((50, 90, 3), 480)])
def test_preprocess_matches_numpy_bit_for_bit(raw, shape, side, monkeypatch):
    image = np.random.default_rng(7).integers(0, 256, shape, dtype=np.uint8)
    raw.state.outputs = np.zeros((1, 0, 5), np.float32)
    res = "%dp" % side
    det = mod.zv_anpr_detector_v14_cpu("small", res, "cpu", "fp32")
    det.detector(image)
    got = raw.state.session.last_feed["images"]
    want = reference_preprocess(image, side)
    assert got.dtype == np.float32 and got.shape == (1, 3, side, side) and got.flags.c_contiguous
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    # a strided view and a PIL image give the same tensor as the plain array
    det.detector(np.ascontiguousarray(np.concatenate([image, image], axis=1))[:, ::2][:, : shape[1]])
    det.detector(Image.fromarray(image))
    assert np.array_equal(raw.state.session.last_feed["images"], want)


@pytest.mark.parametrize("shape", [(1080, 1920, 3), (900, 200, 3), (1, 1, 3)])
def test_preprocess_resizes_natively_unless_image_is_replaced(raw, monkeypatch, shape):
    image = np.random.default_rng(3).integers(0, 256, shape, dtype=np.uint8)[::-1]
    empty = np.zeros((1, 0, 5), np.float32)
    assert pillow_resizes(lambda: raw(empty, image=image)) == 0
    native = raw.state.session.last_feed["images"]
    calls, real = [], Image.fromarray

    def fromarray(a):
        calls.append(a.shape)
        return real(a)

    monkeypatch.setattr(mod, "Image", types.SimpleNamespace(fromarray=fromarray, BILINEAR=Image.BILINEAR))
    raw(empty, image=image)
    assert calls == [shape]
    assert np.array_equal(raw.state.session.last_feed["images"].view(np.uint32), native.view(np.uint32))
    monkeypatch.setattr(mod, "Image", Image)
    monkeypatch.setattr(Image, "fromarray", fromarray)  # the real module, patched: called as well
    raw(empty, image=image)
    assert calls == [shape, shape]


@pytest.mark.parametrize("export", ["in_place", "refused", "absent"])
def test_preprocess_reads_the_resized_pixels_in_place_or_copies_them(raw, monkeypatch, export):
    image = np.random.default_rng(5).integers(0, 256, (90, 150, 3), dtype=np.uint8)
    calls = []
    real = Image.Image.__arrow_c_array__

    def counted(self, *args):
        calls.append(self.mode)
        if export == "refused":
            raise ValueError("Image rows are not contiguous in memory.")
        return real(self, *args)

    class Numpy:  # numpy, with its asarray calls counted
        def __getattr__(self, name):
            return getattr(np, name)

        def asarray(self, *args, **kwargs):
            calls.append("asarray")
            return np.asarray(*args, **kwargs)

    # The Pillow route: a replaced Image module is called as the engine always did.
    monkeypatch.setattr(mod, "Image", types.SimpleNamespace(fromarray=Image.fromarray, BILINEAR=Image.BILINEAR))
    if export == "absent":
        monkeypatch.delattr(Image.Image, "__arrow_c_array__")
    else:
        monkeypatch.setattr(Image.Image, "__arrow_c_array__", counted)
    monkeypatch.setattr(mod, "np", Numpy())
    raw(np.zeros((1, 0, 5), np.float32), image=image)
    got = raw.state.session.last_feed["images"]
    assert np.array_equal(got.view(np.uint32), reference_preprocess(image, 640).view(np.uint32))
    assert calls == {"in_place": ["RGB"], "refused": ["RGB", "asarray"], "absent": ["asarray"]}[export]


@pytest.mark.parametrize("image,error", [
    (np.zeros((20, 30), np.uint8), IndexError),           # grey: the channel reversal fails
    (np.zeros((20, 30, 4), np.uint8), ValueError),        # four channels: the normalisation fails
    (np.zeros((20, 30, 2), np.uint8), ValueError),
    (np.zeros((20, 30, 3), np.float32), TypeError),       # Pillow cannot take it
])
def test_preprocess_refuses_other_images(raw, image, error):
    with pytest.raises(error):
        raw(np.zeros((1, 0, 5), np.float32), image=image)


def test_detector_none_gives_an_empty_list(raw):
    assert raw(np.array([[PLATE_ROW]], np.float32), image=None) == []


# --------------------------------------------------------- postprocessing --
@pytest.mark.parametrize("row,expected", [
    ([0.5, 0.5, 0.1, 0.1, 0.15], ([576.0, 324.0, 704.0, 396.0], 0.25)),
    ([0.5, 0.5, 0.1, 0.1, 0.149999], None),
    ([0.5, 0.5, 0.1, 0.1, 0.95], ([576.0, 324.0, 704.0, 396.0], 1.0)),
    ([0.5, 0.5, 0.1, 0.1, 0.35], ([576.0, 324.0, 704.0, 396.0], 0.44999998807907104)),
    ([0.5, 0.5, 0.1, 0.1, 0.9], ([576.0, 324.0, 704.0, 396.0], 1.0)),
    ([0.98, 0.5, 0.1, 0.1, 0.9], ([1190.4000244140625, 324.0, 1280.0, 396.0], 1.0)),  # cut at W
    ([0.02, 0.02, 0.1, 0.1, 0.9], ([0.0, 0.0, 89.5999984741211, 50.400001525878906], 1.0)),  # cut at 0
    ([1.2, 0.5, 0.1, 0.1, 0.9], None),      # wholly right of the image: x1 = x2 = W
    ([0.5, 0.5, 0.0, 0.1, 0.9], None),      # zero width
    ([0.5, 0.5, 0.1, 0.0, 0.9], None),      # zero height
    ([0.5, -0.3, 0.1, 0.1, 0.9], None),     # wholly above
    ([math.nan, 0.5, 0.1, 0.1, 0.9], None),  # NaN corners clamp to 0
])
def test_score_threshold_and_clamping(raw, row, expected):
    for dtype in (np.float32, np.float64):
        records = raw(np.array([[row]], dtype))
        if expected is None:
            assert records == []
        else:
            assert records == [{"bbox": expected[0], "score": expected[1], "class": "license_plate"}]
            assert list(records[0]) == ["bbox", "score", "class"]


def test_nan_score_passes_the_threshold(raw):
    (rec,) = raw(np.array([[[0.5, 0.5, 0.1, 0.1, math.nan]]], np.float32), conf_thres=0.9)
    assert math.isnan(rec["score"]) and rec["bbox"] == [576.0, 324.0, 704.0, 396.0]


def test_threshold_is_float32_and_equality_stays(raw):
    # raw 0.2 lifts to float32(0.3); a threshold of 0.3 (float32) keeps it, one just above drops it
    row = np.array([[[0.5, 0.5, 0.1, 0.1, 0.2]]], np.float32)
    assert len(raw(row, conf_thres=0.3)) == 1
    assert raw(row, conf_thres=0.30000004) == []


ROWS = np.random.default_rng(3).uniform(-0.2, 1.2, (64, 6)).astype(np.float32)


@pytest.mark.parametrize("outputs", [
    ROWS[None, :, :5], ROWS[:, :5], ROWS, ROWS[None].astype(np.float64), ROWS.astype(np.float16),
    ROWS.astype(">f4"), ROWS.astype(object), np.asfortranarray(ROWS), ROWS[:, ::-1][:, ::-1],
], ids=["1xNx5", "Nx5", "Nx6", "f64", "f16", "big-endian", "object", "fortran", "strided"])
def test_rows_decode_like_the_reference_in_every_layout(monkeypatch, raw, outputs):
    seen = {}

    def fake_nms(boxes, scores, iou):
        seen.update(boxes=boxes, scores=scores, iou=iou)
        return np.arange(len(scores), dtype=np.int64)

    monkeypatch.setattr(mod, "nms", fake_nms)
    records = raw(outputs)
    table = outputs[0] if outputs.ndim == 3 else outputs
    want = reference_rows(table, 720, 1280)
    assert [(r["bbox"], r["score"]) for r in records] == want and len(want) > 5
    assert seen["boxes"].dtype == np.float32 and seen["boxes"].shape == (len(want), 4)
    assert seen["scores"].dtype == np.float32 and seen["scores"].shape == (len(want),)
    assert type(seen["iou"]) is float and seen["iou"] == 0.5


def test_other_element_types_go_through_float(raw):
    class Num:
        def __init__(self, v):
            self.v = v

        def __float__(self):
            return self.v

    rows = np.empty((1, 5), object)
    rows[0] = [Num(0.5), 0.5, np.float32(0.1), 0.1, Num(0.9)]
    assert raw(rows)[0]["bbox"] == [576.0, 324.0, 704.0, 396.0]
    ints = np.array([[0, 0, 1, 1, 1]], np.int64)  # the whole image
    assert raw(ints)[0]["bbox"] == [0.0, 0.0, 640.0, 360.0]
    with pytest.raises(TypeError):
        raw(np.array([[0.5, 0.5, 0.1, 0.1, "high"]], object))


@pytest.mark.parametrize("outputs", [np.zeros((4, 4), np.float32) + 0.5, np.zeros((1, 0, 5), np.float32),
                                     np.array([[PLATE_ROW]], np.float32) * [1, 1, 1, 1, -1]])
def test_nothing_left_skips_nms(monkeypatch, raw, outputs):
    monkeypatch.setattr(mod, "nms", _raise(AssertionError("nms called")))
    assert raw(outputs) == []


def test_records_follow_the_nms_order_and_share_duplicates(monkeypatch, raw):
    rows = np.array([[[0.2, 0.5, 0.1, 0.1, 0.5], [0.5, 0.5, 0.1, 0.1, 0.6], [0.8, 0.5, 0.1, 0.1, 0.7]]], np.float32)
    monkeypatch.setattr(mod, "nms", lambda b, s, i: np.array([2, 0, 2], np.int64))
    recs = raw(rows)
    assert [r["bbox"][0] for r in recs] == [960.0, 192.0, 960.0]
    assert recs[0]["bbox"] is recs[2]["bbox"] and recs[0] is not recs[2]
    # the real nms: overlapping boxes keep the best one
    monkeypatch.setattr(mod, "nms", utils.nms)
    rows2 = np.array([[[0.5, 0.5, 0.1, 0.1, 0.5], [0.5, 0.5, 0.1, 0.1, 0.7], [0.2, 0.2, 0.1, 0.1, 0.4]]], np.float32)
    recs = raw(rows2)
    assert [r["score"] for r in recs] == [np.float32(0.8), np.float32(0.5)]


@pytest.mark.parametrize("answer,error,message", [
    ([0], TypeError, "Expected numpy.ndarray, got list"),
    (np.array([[0]], np.int64), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.array([0], np.int32), ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'int32'"),
    (np.array([0.0]), ValueError, "Buffer dtype mismatch, expected 'int64_t' but got 'float64'"),
    (np.array([1], np.int64), IndexError, None),
    (np.array([-1], np.int64), IndexError, None),
])
def test_nms_result_checks(monkeypatch, raw, answer, error, message):
    monkeypatch.setattr(mod, "nms", lambda b, s, i: answer)
    with pytest.raises(error) as ei:
        raw(np.array([[PLATE_ROW]], np.float32))
    if message:
        assert str(ei.value) == message


def test_nms_errors_pass_unchanged(monkeypatch, raw):
    monkeypatch.setattr(mod, "nms", _raise(ZeroDivisionError("inner")))
    with pytest.raises(ZeroDivisionError, match="inner"):
        raw(np.array([[PLATE_ROW]], np.float32))


# ------------------------------------------------------------ end to end --
@pytest.mark.parametrize("name,dtype", [("small_640p_fp32", np.float32), ("v14_small_640p_fp16", np.float16)])
def test_end_to_end_through_the_model_server(home, server, name, dtype):
    stem = name.replace("v14_", "")
    rows = [PLATE_ROW, [0.25, 0.25, 0.1, 0.1, 0.05], [0.52, 0.5, 0.1, 0.1, 0.6]]
    models.serve_model_set(server, "detector_v14", stem, [models.detector_v14_model(rows, dtype=dtype)])
    det = mod.zv_anpr_detector_v14(name)
    image = Image.new("RGB", (1280, 720), (40, 80, 120))
    records = det.detector(image)
    table = np.asarray(rows, dtype)
    want = reference_rows(table, 720, 1280)
    assert [(r["bbox"], r["score"]) for r in records] == want[:1]  # the overlapping 0.6 box is suppressed
    assert det.detector(np.asarray(image)) == records
    assert (home / ".velkaron" / "velkaron_anpr_data" / ("velkaron_anpr_d_v14_%s.dat" % stem)).is_file()
