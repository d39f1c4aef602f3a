"""Legacy plate detector: engine zv_anpr_d, its output decoding and the
front door zv_anpr_detector."""

import gc
import pathlib
import types
import weakref

import numpy as np
import pytest
from PIL import Image

from velkaron_anpr import utils
from velkaron_anpr import velkaron_anpr_d as d
from velkaron_anpr import velkaron_anpr_p as p

from kit import models

F32_07 = float(np.float32(0.7))


LOW = [0, 0, 1, 1, 0.01, 0]  # a candidate below every threshold used here


def v10_rows(*rows):
    """Candidate rows, padded so that the output never squeezes to one axis."""
    return np.asarray(list(rows) + [LOW], np.float32)


# ----------------------------------------------------------- fake runtime --
class FakeIO:
    def __init__(self, name, shape=None):
        self.name = name
        self.shape = shape


class FakeSession:
    def __init__(self, rt, model, providers):
        self.rt = rt
        self.model = model
        self.providers = providers
        self.runs = []
        rt.sessions.append(self)

    def get_inputs(self):
        return [FakeIO(n, list(s) if isinstance(s, (list, tuple)) else s) for n, s in self.rt.inputs]

    def get_outputs(self):
        if self.rt.outputs_error:
            raise self.rt.outputs_error
        return [FakeIO("out%d" % i) for i in range(len(self.rt.result))]

    def run(self, names, feed):
        self.runs.append((names, feed))
        return list(self.rt.result)


class FakeRuntime:
    """Stands in for the onnxruntime module: records sessions and feeds, and
    answers every run with ``result`` (a list of arrays)."""

    def __init__(self, result=(), inputs=(("images", [1, 3, 640, 640]),), available=("CPUExecutionProvider",)):
        self.result = list(result)
        self.inputs = list(inputs)
        self.available = list(available)
        self.sessions = []
        self.outputs_error = None
        self.session_error = None

    def get_available_providers(self):
        return self.available

    def InferenceSession(self, model, providers):
        if self.session_error:
            raise self.session_error
        return FakeSession(self, model, providers)

    @property
    def fed(self):
        """The tensor of the last run."""
        return next(iter(self.sessions[-1].runs[-1][1].values()))


@pytest.fixture
def fake_rt(monkeypatch):
    rt = FakeRuntime()
    monkeypatch.setattr(d, "onnxruntime", rt)
    return rt


def reference_tensor(img, width, height):
    """The network input as NumPy computes it from the Pillow stretch."""
    arr = np.asarray(Image.fromarray(img).resize((width, height), Image.BILINEAR), dtype=np.uint8)
    arr = arr[:, :, ::-1].copy().astype(np.float32) / 255.0
    return arr.transpose(2, 0, 1)[None, ...]


IMG = np.zeros((720, 1280, 3), np.uint8)  # 720 rows, 1280 columns


# ---------------------------------------------------------------- module --
def test_module_binds_its_names_and_classes():
    import numpy
    import onnxruntime
    import PIL.Image

    assert d.__all__ == ["zv_anpr_detector"]
    assert d.np is numpy and d.Image is PIL.Image and d.onnxruntime is onnxruntime
    assert d.nms is utils.nms
    assert d.decrypt_file is p.decrypt_file and d.download_anpr_detector_model is p.download_anpr_detector_model
    for cls in (d.zv_anpr_d, d.zv_anpr_detector):
        assert cls.__module__ == "velkaron_anpr.velkaron_anpr_d"
        obj = cls.__new__(cls)
        with pytest.raises(AttributeError):
            obj.anything = 1
        assert not hasattr(obj, "__dict__")

    class Sub(d.zv_anpr_d):
        pass

    sub = Sub(models.legacy_detector_model("v10", v10_rows()), version="v10_nano")
    assert sub.detect_objects(IMG) == []


def test_methods_refuse_a_foreign_self():
    with pytest.raises(TypeError):
        d.zv_anpr_d.detect_objects(object(), IMG)
    with pytest.raises(TypeError):
        d.zv_anpr_detector.detector(object(), IMG)
    with pytest.raises(TypeError):
        d.zv_anpr_d.conf_threshold.__get__(object())


# ------------------------------------------------------ engine: thresholds --
def test_threshold_properties_hold_32_bit_values():
    e = d.zv_anpr_d(models.legacy_detector_model("v10", v10_rows()), version="v10_nano")
    assert e.conf_threshold == F32_07 and e.iou_threshold == 0.5
    e.conf_threshold = 0.3
    assert e.conf_threshold == 0.30000001192092896
    e.iou_threshold = np.float64(0.45)
    assert e.iou_threshold == float(np.float32(0.45))
    e.conf_threshold = 2  # no range is enforced
    assert e.conf_threshold == 2.0
    with pytest.raises(TypeError):
        e.conf_threshold = "0.5"
    assert e.conf_threshold == 2.0
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        del e.iou_threshold


def test_new_threshold_takes_effect_at_next_detection(fake_rt):
    above = np.nextafter(np.float32(0.3), np.float32(1))
    fake_rt.result = [v10_rows([0, 0, 640, 640, 0.3, 0], [0, 0, 640, 640, above, 0])[None]]
    e = d.zv_anpr_d(b"m", version="v10_small")
    assert e.detect_objects(IMG) == []
    e.conf_threshold = 0.3
    assert [r["score"] for r in e.detect_objects(IMG)] == [float(above)]


# ---------------------------------------------------- engine: construction --
@pytest.mark.parametrize("model", [b"", None, "", bytearray()])
def test_empty_model_is_invalid_data(model):
    with pytest.raises(Exception, match=r"^INVALID_DATA$") as ei:
        d.zv_anpr_d(model)
    assert type(ei.value) is Exception


def test_runtime_refusals_map_to_codes(tmp_path, fake_rt):
    fake_rt.session_error = RuntimeError("Protobuf Parsing Failed somewhere")
    with pytest.raises(Exception, match=r"^MODEL_PARSE_FAILED$") as ei:
        d.zv_anpr_d(b"x")
    assert ei.value.__context__ is fake_rt.session_error
    fake_rt.session_error = RuntimeError("graph is broken")
    with pytest.raises(Exception, match=r"^MODEL_LOAD_FAILED$"):
        d.zv_anpr_d(b"x")


def test_real_runtime_refusals(tmp_path):
    with pytest.raises(Exception, match=r"^MODEL_PARSE_FAILED$"):
        d.zv_anpr_d(b"not a model at all")
    with pytest.raises(Exception, match=r"^MODEL_LOAD_FAILED$"):
        d.zv_anpr_d(str(tmp_path / "missing.onnx"))
    path = tmp_path / "m.onnx"
    path.write_bytes(models.legacy_detector_model("v10", v10_rows([0, 0, 1, 1, 0.9, 0])))
    with pytest.raises(Exception, match=r"^MODEL_DETAILS_FAILED$"):
        d.zv_anpr_d(pathlib.Path(path))
    # a path as str and content as bytearray both load
    for model in (str(path), bytearray(path.read_bytes())):
        assert len(d.zv_anpr_d(model, version="v10_nano").detect_objects(IMG)) == 1


def test_argument_errors_of_the_engine():
    model = models.legacy_detector_model("v10", v10_rows())
    with pytest.raises(TypeError, match="version.*str.*int"):
        d.zv_anpr_d(model, version=5)

    class S(str):
        pass

    with pytest.raises(TypeError):
        d.zv_anpr_d(model, version=S("v10_small"))
    with pytest.raises(TypeError):
        d.zv_anpr_d(model, "high")
    with pytest.raises(TypeError):
        d.zv_anpr_d()
    with pytest.raises(TypeError):
        d.zv_anpr_d(model, 0.5, 0.5, "v10", 1)


@pytest.mark.parametrize("available,expected", [
    (["CPUExecutionProvider"], ["CPUExecutionProvider"]),
    (["TensorrtExecutionProvider", "CPUExecutionProvider", "CUDAExecutionProvider"],
     ["CUDAExecutionProvider", "CPUExecutionProvider"]),
    (["DmlExecutionProvider", "CPUExecutionProvider"], ["DmlExecutionProvider", "CPUExecutionProvider"]),
    ([], []),
])
def test_provider_list(fake_rt, available, expected):
    fake_rt.available = available
    d.zv_anpr_d(b"model bytes")
    assert fake_rt.sessions[-1].providers == expected
    assert fake_rt.sessions[-1].model == b"model bytes"


def test_provider_query_failure_passes_unchanged(fake_rt):
    fake_rt.available = ("CPUExecutionProvider",)
    with pytest.raises(TypeError):
        d.zv_anpr_d(b"m")


def test_unreadable_outputs_are_details_failed(fake_rt):
    fake_rt.outputs_error = RuntimeError("no outputs")
    with pytest.raises(Exception, match=r"^MODEL_DETAILS_FAILED$"):
        d.zv_anpr_d(b"m")


@pytest.mark.parametrize("inputs", [
    [("images", "1x3x640x640")],       # a shape that is not a list
    [("images", [1, 3, 2 ** 31, 640])],  # a height beyond 32 bits: no fallback to 640
    [("images", [1, 3, 640, -2 ** 31 - 1])],
    [],                                  # no input to read
])
def test_unreadable_inputs_are_details_failed(fake_rt, inputs):
    fake_rt.inputs = inputs
    with pytest.raises(Exception, match=r"^MODEL_DETAILS_FAILED$") as ei:
        d.zv_anpr_d(b"m")
    assert type(ei.value) is Exception


@pytest.mark.parametrize("shape,size", [
    ([1, 3, 640, 640], (640, 640)),
    ([1, 3, 480, 800], (480, 800)),
    ([1, 3, "height", "width"], (640, 640)),
    ([1, 3, None, None], (640, 640)),
    ([1, 3, "height", 320], (640, 640)),
    ([3, 320, 320], (640, 640)),
])
def test_input_size_from_the_first_input(fake_rt, shape, size):
    fake_rt.inputs = [("first", shape), ("second", [1])]
    e = d.zv_anpr_d(b"m", version="v10_small")
    e.detect_objects(IMG)
    names, feed = fake_rt.sessions[-1].runs[-1]
    assert names == ["out%d" % i for i in range(len(fake_rt.result))]
    assert list(feed) == ["first"]
    assert feed["first"].shape == (1, 3) + size


# ------------------------------------------------ engine: input tensor ----
@pytest.mark.parametrize("route", ["native", "pillow"])
def test_input_tensor_matches_numpy_and_reverses_channels(fake_rt, route, monkeypatch):
    calls = []
    if route == "pillow":  # a replaced Image module is called as usual
        def fromarray(a):
            calls.append(a.shape)
            return Image.fromarray(a)
        monkeypatch.setattr(d, "Image", types.SimpleNamespace(fromarray=fromarray, BILINEAR=Image.BILINEAR))
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8)
    fake_rt.inputs = [("images", [1, 3, 480, 800])]
    e = d.zv_anpr_d(b"m", version="v10_small")
    e.detect_objects(img[:, ::-1])  # a strided view is read as it stands
    fed = fake_rt.fed
    assert fed.dtype == np.float32 and fed.shape == (1, 3, 480, 800)
    assert np.array_equal(fed, reference_tensor(img[:, ::-1], 800, 480))

    red = np.zeros((720, 1280, 3), np.uint8)
    red[..., 0] = 255
    fake_rt.inputs = [("images", [1, 3, 640, 640])]
    d.zv_anpr_d(b"m", version="v10_small").detect_objects(red)
    planes = fake_rt.fed[0]
    assert planes.shape == (3, 640, 640)
    assert (planes[0] == 0).all() and (planes[1] == 0).all() and (planes[2] == 1).all()
    assert calls == ([(720, 1280, 3)] * 2 if route == "pillow" else [])


# ------------------------------------------------------- engine: images ---
def test_image_argument_checks():
    e = d.zv_anpr_d(models.legacy_detector_model("v10", v10_rows()), version="v10_small")
    with pytest.raises(TypeError, match="image"):
        e.detect_objects([[1, 2, 3]])
    with pytest.raises(ValueError, match="uint8"):
        e.detect_objects(IMG.astype(np.float32))
    with pytest.raises(ValueError, match="3 axes"):
        e.detect_objects(IMG[..., 0])
    with pytest.raises(Exception, match=r"^INVALID_INPUT_IMAGE$"):
        e.detect_objects(None)
    with pytest.raises(Exception, match=r"^PROCESSING_FAILED$") as ei:
        e.detect_objects(np.zeros((720, 1280, 4), np.uint8))
    assert ei.value.__context__ is not None and not ei.value.__suppress_context__


def test_image_size_recorded_for_scaling():
    model = models.legacy_detector_model("v10", v10_rows([320, 320, 640, 640, 0.9, 1.9]))
    e = d.zv_anpr_d(model, version="v10_small")
    assert e.detect_objects(IMG) == [{"box": [640.0, 360.0, 1280.0, 720.0],
                                      "score": float(np.float32(0.9)), "class_id": 1}]
    assert e.detect_objects(np.zeros((100, 200, 3), np.uint8))[0]["box"] == [100.0, 50.0, 200.0, 100.0]


# ------------------------------------------------------------- decoding ---
def test_v10_threshold_scaling_and_class_ids():
    rows = np.zeros((300, 6), np.float32)
    rows[:4] = [[320, 320, 640, 640, 0.9, 1.9],
                [-64, -32, 100, 100, 0.8, 2.0],
                [600, 0, 700, 50, 0.71, 0.0],
                [10, 10, 20, 20, F32_07, 3.0]]
    e = d.zv_anpr_d(models.legacy_detector_model("v10", rows), version="v10_small")
    recs = e.detect_objects(IMG)
    assert [list(r) for r in recs] == [["box", "score", "class_id"]] * 3
    assert [r["score"] for r in recs] == [float(np.float32(s)) for s in (0.9, 0.8, 0.71)]
    assert [r["class_id"] for r in recs] == [1, 2, 0]
    box = rows[1:2, :4] / np.float32([640, 640, 640, 640]) * np.float32([1280, 720, 1280, 720])
    assert recs[1]["box"] == [float(v) for v in box[0]]
    assert recs[1]["box"][0] < 0 and recs[2]["box"][2] > 1280  # neither clamped nor rounded


def test_v13_output_is_transposed_scaled_and_converted():
    rows = np.zeros((300, 5), np.float32)
    rows[0] = [320, 320, 64, 64, 0.9]
    rows[1] = [10, 20, 30, 40, 0.8]
    e = d.zv_anpr_d(models.legacy_detector_model("v13", rows), 0.25, version="v13_small")
    recs = e.detect_objects(IMG)
    assert recs[0] == {"box": [576.0, 324.0, 704.0, 396.0], "score": float(np.float32(0.9)), "class_id": 0}
    c = rows[1:2, :4] / np.float32([640] * 4) * np.float32([1280, 720, 1280, 720])
    ref = np.stack([c[:, 0] - c[:, 2] / 2, c[:, 1] - c[:, 3] / 2, c[:, 0] + c[:, 2] / 2, c[:, 1] + c[:, 3] / 2], 1)
    assert recs[1]["box"] == [float(v) for v in ref[0]] and recs[1]["class_id"] == 0


@pytest.mark.parametrize("version,first,count", [
    ("v10_small", np.zeros((1, 1, 6), np.float32) + 0.9, 0),  # squeezes to one axis
    ("v13_small", np.zeros((1, 5, 1), np.float32) + 0.9, 0),
    ("v10_small", np.full((300, 5), 0.9, np.float32), 0),     # too few columns for v10
    ("v13_small", np.full((300, 5), 0.9, np.float32), 1),     # rows of 5: no transpose
    ("v13_small", np.full((300, 4), 0.9, np.float32), 0),
    ("v10_small", np.full((1, 300, 6), 0.9, np.float64), 0),  # not float32
    ("v10_small", np.full((2, 300, 6), 0.9, np.float32), 0),  # three axes after squeezing
    ("v10_small", np.zeros((0, 6), np.float32), 0),
])
def test_output_forms(fake_rt, version, first, count):
    fake_rt.result = [first]
    assert len(d.zv_anpr_d(b"m", version=version).detect_objects(IMG)) == count


def test_v13_five_by_five_is_read_as_rows(fake_rt):
    out = np.zeros((1, 5, 5), np.float32)
    out[0, 0] = [320, 320, 64, 64, 0.9]  # one row in row form; as columns nothing passes
    fake_rt.result = [out]
    recs = d.zv_anpr_d(b"m", version="v13_small").detect_objects(IMG)
    assert [r["box"] for r in recs] == [[576.0, 324.0, 704.0, 396.0]]


def test_decoder_is_chosen_by_case_sensitive_prefix(fake_rt):
    fake_rt.result = [v10_rows([320, 320, 64, 64, 0.9, 1.0])[None]]
    for version, box in [("v10", [640.0, 360.0, 128.0, 72.0]), ("v100", [640.0, 360.0, 128.0, 72.0]),
                         ("v11_large", [640.0, 360.0, 128.0, 72.0]), ("v13_nano", [576.0, 324.0, 704.0, 396.0])]:
        assert [r["box"] for r in d.zv_anpr_d(b"m", version=version).detect_objects(IMG)] == [box]
    for version in ["V10_small", "vxx", None, "", "x_v10"]:
        assert d.zv_anpr_d(b"m", version=version).detect_objects(IMG) == []
    fake_rt.result = []  # no first output
    assert d.zv_anpr_d(b"m", version="v10").detect_objects(IMG) == []


# ------------------------------------------------------------------ nms ---
class NmsSpy:
    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, boxes, scores, iou):
        self.calls.append((boxes.copy(), scores.copy(), iou))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer(len(scores)) if callable(self.answer) else self.answer


def test_nms_arguments_and_order(fake_rt, monkeypatch):
    spy = NmsSpy(lambda n: np.arange(n, dtype=np.int64)[::-1].copy())
    monkeypatch.setattr(d, "nms", spy)
    fake_rt.result = [v10_rows([0, 0, 64, 64, 0.9, 0], [64, 64, 128, 128, 0.8, 1], [0, 0, 1, 1, 0.1, 0])[None]]
    e = d.zv_anpr_d(b"m", version="v10_small")
    e.iou_threshold = 0.3
    recs = e.detect_objects(IMG)
    assert [r["class_id"] for r in recs] == [1, 0]  # the order nms gives
    boxes, scores, iou = spy.calls[0]
    assert boxes.dtype == np.float32 and boxes.shape == (2, 4) and scores.dtype == np.float32
    assert boxes[1].tolist() == [128.0, 72.0, 256.0, 144.0]
    assert type(iou) is float and iou == float(np.float32(0.3))


@pytest.mark.parametrize("version,rows,calls", [
    ("v13_small", [[320, 320, 64, 64, 0.9, 0]], 0),
    ("v13_small", [[320, 320, 64, 64, 0.9, 0], [1, 1, 1, 1, 0.8, 0]], 1),
    ("v10_small", [[320, 320, 64, 64, 0.9, 0]], 1),
])
def test_when_nms_is_called(fake_rt, monkeypatch, version, rows, calls):
    spy = NmsSpy(lambda n: np.arange(n, dtype=np.int64))
    monkeypatch.setattr(d, "nms", spy)
    fake_rt.result = [v10_rows(*rows)[None]]
    assert len(d.zv_anpr_d(b"m", version=version).detect_objects(IMG)) == len(rows)
    assert len(spy.calls) == calls


FAILS = "PROCESSING_FAILED"


@pytest.mark.parametrize("answer,v10_count,v13_count", [
    ([1, 0], 0, 2),                          # a list: only v13 indexes with it
    (np.array([1, 0], np.int32), 0, 2),      # not int64
    (np.array([[0]], np.int64), 0, FAILS),   # two axes: v13 gets boxes of three axes
    (np.array([-1], np.int64), 1, 1),        # NumPy's negative index
    (np.array([], np.int64), 0, 0),
    (np.array([5], np.int64), 0, 0),         # out of range
    (RuntimeError("nms broke"), 0, 0),
])
def test_nms_results_of_other_forms(fake_rt, monkeypatch, answer, v10_count, v13_count):
    monkeypatch.setattr(d, "nms", NmsSpy(answer))
    fake_rt.result = [v10_rows([0, 0, 64, 64, 0.9, 0], [64, 64, 128, 128, 0.8, 1])[None]]
    for version, expected in (("v10_small", v10_count), ("v13_small", v13_count)):
        engine = d.zv_anpr_d(b"m", version=version)
        if expected == FAILS:
            with pytest.raises(Exception, match="^PROCESSING_FAILED$"):
                engine.detect_objects(IMG)
        else:
            assert len(engine.detect_objects(IMG)) == expected


def test_keyboard_interrupt_in_nms_passes(fake_rt, monkeypatch):
    monkeypatch.setattr(d, "nms", NmsSpy(KeyboardInterrupt()))
    fake_rt.result = [v10_rows([0, 0, 64, 64, 0.9, 0])[None]]
    with pytest.raises(KeyboardInterrupt):
        d.zv_anpr_d(b"m", version="v10_small").detect_objects(IMG)


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")
def test_nan_class_and_scores(fake_rt):
    fake_rt.result = [v10_rows([0, 0, 64, 64, np.nan, 0], [0, 0, 64, 64, 0.9, np.nan])[None]]
    recs = d.zv_anpr_d(b"m", version="v10_small").detect_objects(IMG)
    assert [r["class_id"] for r in recs] == [np.array([np.nan], np.float32).astype(np.int64)[0]]


# ------------------------------------------------------------- lifecycle --
def test_instances_made_by_new_alone():
    e = d.zv_anpr_d.__new__(d.zv_anpr_d)
    assert e.conf_threshold == 0.0 and e.iou_threshold == 0.0
    with pytest.raises(Exception, match="^INVALID_INPUT_IMAGE$"):
        e.detect_objects(None)
    with pytest.raises(Exception, match="^PROCESSING_FAILED$"):
        e.detect_objects(IMG)
    f = d.zv_anpr_detector.__new__(d.zv_anpr_detector)
    with pytest.raises(ValueError, match="^Invalid input$"):
        f.detector(None)
    with pytest.raises(ValueError, match="^Processing error$"):
        f.detector(IMG)


def test_cycles_through_the_session_are_collected(fake_rt, monkeypatch):
    monkeypatch.setattr(d, "download_anpr_detector_model", lambda name: "/cache/m.dat")
    monkeypatch.setattr(d, "decrypt_file", lambda path: b"m")
    front = d.zv_anpr_detector("v10_small")
    session = fake_rt.sessions[-1]
    session.owner = front  # front -> engine -> session -> front
    assert any(isinstance(r, d.zv_anpr_d) for r in gc.get_referents(front))
    probe = weakref.ref(session)
    del front, session
    fake_rt.sessions.clear()
    gc.collect()
    assert probe() is None


# ------------------------------------------------------------ front door --
@pytest.fixture
def seams(monkeypatch):
    """download and decrypt replaced; records what they were given."""
    calls = {"download": [], "decrypt": []}
    model = models.legacy_detector_model("v13", [[320, 320, 64, 64, 0.3], [1, 1, 1, 1, 0.2]] + [[0] * 5] * 4)

    def download(name):
        calls["download"].append(name)
        return "/cache/velkaron_anpr_d_%s.dat" % name

    def decrypt(path):
        calls["decrypt"].append(path)
        return calls.get("plain", model)

    monkeypatch.setattr(d, "download_anpr_detector_model", download)
    monkeypatch.setattr(d, "decrypt_file", decrypt)
    return calls


def test_front_door_builds_the_engine(seams, monkeypatch):
    det = d.zv_anpr_detector("v13_small", conf_thres=0.25)
    assert seams["download"] == ["v13_small"] and seams["decrypt"] == ["/cache/velkaron_anpr_d_v13_small.dat"]
    assert [r["box"] for r in det.detector(IMG)] == [[576.0, 324.0, 704.0, 396.0]]
    assert det.detector(np.zeros((10, 10, 3), np.uint8))[0]["score"] == float(np.float32(0.3))

    made = []
    monkeypatch.setattr(d, "zv_anpr_d", lambda *a, **k: made.append((a, k)) or "engine")
    d.zv_anpr_detector("v10_large")
    (args, kwargs), = made
    assert kwargs == {} and isinstance(args[0], bytes) and args[1:] == (F32_07, 0.5, "v10_large")
    assert type(args[1]) is float and type(args[2]) is float


def test_front_door_refuses_v14_names_without_download(seams):
    with pytest.raises(ValueError, match=r"^V14 models require zv_anpr_detector_v14 class$"):
        d.zv_anpr_detector("v14_small_640p_fp32")
    assert seams["download"] == []


@pytest.mark.parametrize("name", ["", None, "middle", "v11_xlarge"])
def test_names_the_download_refuses(home, name):
    with pytest.raises(ValueError, match=r"^Model access denied$") as ei:
        d.zv_anpr_detector(name)
    ctx = ei.value.__context__
    assert isinstance(ctx, ValueError) and str(ctx) == "Operation failed (dadm)"
    assert not ei.value.__suppress_context__


def test_front_door_argument_errors(seams):
    class S(str):
        pass

    for args in [(5,), (S("v10_small"),), ("v10_small", "high"), ("v10_small", 0.7, object()), (),
                 ("v10_small", 0.7, 0.5, 1)]:
        with pytest.raises(TypeError):
            d.zv_anpr_detector(*args)
    assert seams["download"] == []


def test_front_door_failures_below(seams, monkeypatch):
    def refuse(path):
        raise ValueError("Operation failed (df)")

    monkeypatch.setattr(d, "decrypt_file", refuse)
    with pytest.raises(ValueError, match=r"^Access denied$") as ei:
        d.zv_anpr_detector("v10_small")
    assert str(ei.value.__context__) == "Operation failed (df)" and not ei.value.__suppress_context__

    monkeypatch.setattr(d, "decrypt_file", lambda path: b"not a model")
    with pytest.raises(ValueError, match=r"^Model initialization failed$") as ei:
        d.zv_anpr_detector("v10_small")
    assert ei.value.__cause__ is None and ei.value.__suppress_context__

    def broken(name):
        raise RuntimeError("not a refusal")

    monkeypatch.setattr(d, "download_anpr_detector_model", broken)
    with pytest.raises(RuntimeError, match="not a refusal"):
        d.zv_anpr_detector("v10_small")


class Halt(KeyboardInterrupt):
    pass


def halt(*args, **kwargs):
    raise Halt()


@pytest.mark.parametrize("seam", ["download", "decrypt", "session", "get_inputs", "get_outputs", "run"])
def test_interrupts_pass_the_front_door_unchanged(fake_rt, seams, monkeypatch, seam):
    if seam in ("get_inputs", "get_outputs"):  # not a missing model detail
        monkeypatch.setattr(FakeSession, seam, halt)
    elif seam == "download":
        monkeypatch.setattr(d, "download_anpr_detector_model", halt)
    elif seam == "decrypt":
        monkeypatch.setattr(d, "decrypt_file", halt)
    elif seam == "session":
        fake_rt.session_error = Halt()
    else:
        monkeypatch.setattr(FakeSession, "run", halt)
    with pytest.raises(Halt):
        d.zv_anpr_detector("v10_small").detector(IMG)


def test_front_door_detector_errors(seams):
    seams["plain"] = models.legacy_detector_model("v10", v10_rows())
    det = d.zv_anpr_detector("v10_small")
    assert det.detector(IMG) == []
    with pytest.raises(ValueError, match=r"^Invalid input$"):
        det.detector(None)
    with pytest.raises(TypeError, match="img"):
        det.detector([[0, 0, 0]])
    with pytest.raises(ValueError, match="uint8"):
        det.detector(IMG.astype(np.float32))
    with pytest.raises(ValueError, match="3 axes"):
        det.detector(IMG[..., 0])
    with pytest.raises(ValueError, match=r"^Processing error$") as ei:
        det.detector(np.zeros((720, 1280, 4), np.uint8))
    assert ei.value.__cause__ is None and ei.value.__suppress_context__


# ----------------------------------------------------------- end to end --
def test_end_to_end_through_the_model_server(server, home):
    rows = [[320, 320, 640, 640, 0.9, 1], [0, 0, 64, 64, 0.5, 0]]
    models.serve_model_set(server, "detector", "v10_small", [models.legacy_detector_model("v10", rows)])
    det = d.zv_anpr_detector("v10_small")
    assert det.detector(IMG) == [{"box": [640.0, 360.0, 1280.0, 720.0],
                                  "score": float(np.float32(0.9)), "class_id": 1}]
    assert (home / ".velkaron" / "velkaron_anpr_data" / "velkaron_anpr_d_v10_small.dat").stat().st_size > 0

    # A server file that is not a model file never reaches the cache...
    server.put("velkaron_anpr_d_v11_small.dat", b"\x00not an encrypted model")
    with pytest.raises(ValueError, match=r"^Model access denied$"):
        d.zv_anpr_detector("v11_small")
    cached = home / ".velkaron" / "velkaron_anpr_data" / "velkaron_anpr_d_v11_small.dat"
    assert not cached.exists()
    # ...while a cached copy spoilt on disk fails its decryption.
    cached.write_bytes(b"\x00not an encrypted model")
    with pytest.raises(ValueError, match=r"^Access denied$"):
        d.zv_anpr_detector("v11_small")
