"""Helpers for the v14 detector tests: a recording stand-in for the ONNX
Runtime module, fake sessions, and the NumPy reference of the detector's
preprocessing and box decoding (tools/numpy_references.py)."""

import types

from numpy_references import reference_preprocess, reference_rows  # noqa: F401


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
