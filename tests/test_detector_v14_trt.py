"""The v14 detector's TensorRT backend, against fake tensorrt and pycuda
modules put in sys.modules before the detector is first imported (each case
in a fresh interpreter)."""

import pytest

from kit import fake_trt

# Module set-up shared by the child bodies: a seam for download and decryption
# answering `engine` (bytes), the CPU provider only, and the plate image.
SEAM = """
import gc
import numpy as np
import onnxruntime
onnxruntime.get_available_providers = lambda: ["CPUExecutionProvider"]
stems = []
def download(stem):
    stems.append(stem)
    return "/cache/" + stem + ".dat"
mod.download_anpr_detector_v14_model = download
mod.decrypt_file = lambda path: engine
image = np.zeros((720, 1280, 3), np.uint8)
PLATE = [0.5, 0.5, 0.1, 0.1, 0.9]
def log():
    out = list(fake_trt.LOG)
    fake_trt.LOG.clear()
    return out
"""

SETUP_LOG = [["Logger", "level-warning"], ["Runtime"], ["deserialize", "bytes"], ["create_execution_context"],
             ["mem_alloc", 640 * 640 * 3 * 4], ["mem_alloc", 1000]]


def child(body, mode="ok", env=None):
    code, result, err = fake_trt.run(SEAM + body, mode, env)
    assert code == 0, err
    return result


@pytest.mark.parametrize("mode,flag", [("ok", True), ("no_tensorrt", False), ("no_pycuda", False)])
def test_import_sets_has_tensorrt(mode, flag):
    result = child("result = [mod.HAS_TENSORRT, type(mod.trt).__name__ if hasattr(mod, 'trt') else None,"
                   " getattr(getattr(mod, 'cuda', None), '__name__', None)]", mode)
    assert result[0] is flag
    if mode == "ok":
        assert result[1:] == ["module", "pycuda.driver"]


def test_a_failing_cuda_initialisation_fails_the_import():
    code, result, err = fake_trt.run("", "cuda_fails")
    assert code != 0 and result is None
    assert "RuntimeError: cuInit failed" in err


def test_factory_builds_the_tensorrt_detector_and_runs_it():
    result = child("""
engine = fake_trt.engine_bytes(tensors=[["images", "in"], ["boxes", "out"], ["extra", "out"]],
                               rows=[PLATE], row_at=49)
det = mod.zv_anpr_detector_v14("small_640p_fp32", "trt")
setup = log()
records = det.detector(image)
again = det.detector(image)
call = log()
refs = [type(r).__name__ for r in gc.get_referents(det)]
cls = type(det).__name__
del det
gc.collect()
result = dict(cls=cls, stems=stems, setup=setup, call=call, records=records, same=records == again,
              refs=refs, teardown=log())
""")
    assert result["cls"] == "zv_anpr_detector_v14_trt" and result["stems"] == ["small_640p_trt_fp16"]
    assert result["setup"] == SETUP_LOG + [
        ["set_tensor_address", "images", "d_input"],
        ["set_tensor_address", "boxes", "d_output"],
        ["set_tensor_address", "extra", "d_output"],  # every non-input tensor shares the output buffer
    ]
    one_call = [["htod", 640 * 640 * 3 * 4], ["execute_async_v3", 4242], ["dtoh", 1000], ["synchronize"]]
    assert result["call"] == one_call * 2
    # the plate sits in the last of the 50 rows: every row is decoded
    assert result["records"] == [{"bbox": [576.0, 324.0, 704.0, 396.0], "score": 1.0, "class": "license_plate"}]
    assert result["same"]
    assert {"Engine", "Context", "DeviceAllocation", "Stream"} <= set(result["refs"])
    assert result["teardown"] == [["synchronize"], ["free", 640 * 640 * 3 * 4], ["free", 1000]]


@pytest.mark.parametrize("config,executed,error", [
    ({"api": ["v3", "v2", "v1"]}, [["execute_async_v3", 4242]], None),
    ({"api": ["v2", "v1"]}, [["execute_async_v2", ["d_input", "d_output"], 4242]], None),
    ({"api": ["v1"]}, [["execute_async", 1, ["d_input", "d_output"], 4242]], None),
    ({"api": ["v3", "v2"], "raise_v3": "TypeError"},
     [["execute_async_v3", 4242], ["execute_async_v2", ["d_input", "d_output"], 4242]], None),
    ({"api": ["v3", "v2"], "raise_v3": "ValueError"}, [["execute_async_v3", 4242]], "ValueError: v3 refused"),
    ({"api": []}, [], "RuntimeError: Failed to execute TensorRT inference - no compatible API found"),
])
def test_execute_calls_are_tried_in_order(config, executed, error):
    result = child("""
engine = fake_trt.engine_bytes(rows=[PLATE], **%r)
det = mod.zv_anpr_detector_v14_trt("small", "640p", "trt")
log()
try:
    records = det.detector(image)
    err = None
except Exception as e:
    records, err = None, type(e).__name__ + ": " + str(e)
calls = [c for c in log() if c[0].startswith("execute")]
result = dict(calls=calls, err=err, records=records)
""" % (config,), env={})
    assert result["calls"] == executed
    assert result["err"] == error
    if error is None:
        assert result["records"][0]["bbox"] == [576.0, 324.0, 704.0, 396.0]


def test_input_size_and_engine_without_tensor_api():
    result = child("""
engine = fake_trt.engine_bytes(tensors=None, rows=[PLATE])
det = mod.zv_anpr_detector_v14_trt("small", "320p", "trt", "fp8")
result = dict(stems=stems, setup=log())
""")
    assert result["stems"] == ["small_320p_trt_fp8"]
    # no tensor API (AttributeError): the binding step ends quietly and the load succeeds
    assert result["setup"] == SETUP_LOG[:4] + [["mem_alloc", 320 * 320 * 3 * 4], ["mem_alloc", 1000]]


def test_load_failures():
    result = child("""
out = {}
def attempt(key, *args):
    try:
        mod.zv_anpr_detector_v14_trt(*args)
        out[key] = None
    except RuntimeError as e:
        out[key] = [str(e), type(e.__context__).__name__, str(e.__context__)]
engine = b"not an engine"
attempt("bytes", "small", "640p", "trt")
# "auto" on a CUDA machine stores "cuda": the ONNX stem is asked and its bytes fail to deserialise
onnxruntime.get_available_providers = lambda: ["CUDAExecutionProvider", "CPUExecutionProvider"]
attempt("auto", "small", "640p")
mod.HAS_TENSORRT = False
engine = fake_trt.engine_bytes()
attempt("flag", "small", "640p", "trt")
out["stems"] = stems
result = out
""")
    assert result["bytes"] == ["Model load failed (dv14)", "RuntimeError", "Failed to deserialize TensorRT engine"]
    assert result["auto"] == result["bytes"]
    assert result["flag"] == ["Model load failed (dv14)", "RuntimeError", "TensorRT not available"]
    assert result["stems"] == ["small_640p_trt_fp16", "small_640p_fp16", "small_640p_fp32"]


def test_destruction_survives_failing_frees_and_keeps_the_thread_exception():
    result = child("""
engine = fake_trt.engine_bytes()
det = mod.zv_anpr_detector_v14_trt("small", "640p", "trt")
log()
try:
    raise KeyError("in hand")
except KeyError:
    del det
    gc.collect()
    kept = repr(sys.exc_info()[1])
result = dict(kept=kept, teardown=log())
""", env={"FAKE_FREE_FAILS": "1"})
    assert result["kept"] == "KeyError('in hand')"
    # the first failing free ends the release stage
    assert result["teardown"] == [["synchronize"], ["free", 640 * 640 * 3 * 4]]
