"""Helpers for the v14 detector tests: a recording stand-in for the ONNX
Runtime module, fake sessions, and a NumPy reference of the detector's
preprocessing and box decoding (the same float32/float64 steps)."""

import types

import numpy as np
from PIL import Image

MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def reference_preprocess(image, size):
    resized = Image.fromarray(image).resize((size, size), Image.BILINEAR)
    arr = np.array(resized, dtype=np.uint8)[:, :, ::-1].copy()
    arr = arr.astype(np.float32) / 255.0
    arr = (arr - MEAN) / STD
    return arr.transpose(2, 0, 1)[None].astype(np.float32)


def reference_rows(rows, height, width, conf=0.25):
    """The (box, score) pairs that survive the threshold, in row order."""
    conf = np.float32(conf)
    out = []
    wf, hf = np.float32(width), np.float32(height)

    def clamp(v, limit):
        v = limit if v > limit else v
        return v if v > 0 else np.float32(0)

    for row in rows:
        if len(row) < 5:
            continue
        cx, cy, w, h, s = (np.float32(float(v)) for v in row[:5])
        lifted = float(s) + 0.1
        adj = np.float32(lifted if not lifted > 1.0 else 1.0)
        if conf > adj:
            continue
        x1 = clamp(np.float32((float(cx) - float(w) * 0.5) * width), wf)
        x2 = clamp(np.float32((float(cx) + float(w) * 0.5) * width), wf)
        if not x2 > x1:
            continue
        y1 = clamp(np.float32((float(cy) - float(h) * 0.5) * height), hf)
        y2 = clamp(np.float32((float(cy) + float(h) * 0.5) * height), hf)
        if not y2 > y1:
            continue
        out.append(([float(x1), float(y1), float(x2), float(y2)], float(adj)))
    return out


class _Arg:
    def __init__(self, name):
        self.name = name


class FakeSession:
    """Answers ``run`` with a fixed result; records the calls it sees."""

    def __init__(self, result, input_name="images", output_name="output"):
        self.result = result
        self.input_name, self.output_name = input_name, output_name
        self.calls = []

    def get_inputs(self):
        self.calls.append("get_inputs")
        return [_Arg(self.input_name)]

    def get_outputs(self):
        self.calls.append("get_outputs")
        return [_Arg(self.output_name)]

    def run(self, names, feed):
        self.calls.append(("run", names, {k: v.shape for k, v in feed.items()}))
        self.last_feed = feed
        return self.result() if callable(self.result) else self.result


def ort_spy(real, session_factory=None):
    """A stand-in for the ``onnxruntime`` module attribute: records every
    InferenceSession construction (args, keywords) and builds a real session,
    or ``session_factory(model_bytes)`` when given."""
    made = []

    def inference_session(model, *args, **kwargs):
        sess = session_factory(model) if session_factory else real.InferenceSession(model, *args, **kwargs)
        made.append(types.SimpleNamespace(model=model, args=args, kwargs=kwargs, session=sess))
        return sess

    return types.SimpleNamespace(
        InferenceSession=inference_session,
        SessionOptions=real.SessionOptions,
        GraphOptimizationLevel=real.GraphOptimizationLevel,
        get_available_providers=lambda: real.get_available_providers(),
        made=made,
    )
