"""Legacy detector: the engine's preprocessing and v13 decoding against the
same steps written with NumPy, side by side in one run.

    PYTHONPATH=src python bench/bench_detector_legacy.py

The network is replaced by a session that answers a fixed 1 x 5 x 8400 output,
so the figures measure this module's own work. Goal: at least 3x the NumPy
pipeline at 1080p. The Pillow version and whether the native resampler ran
are printed.
"""

import os
import sys
import time

import numpy as np
from PIL import Image

from velkaron_anpr import utils
from velkaron_anpr import velkaron_anpr_d as d

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import resampler_line, round_robin, verdict  # noqa: E402


class _IO:
    def __init__(self, name, shape=None):
        self.name, self.shape = name, shape


class _Session:
    def __init__(self, output):
        self.output = output

    def get_inputs(self):
        return [_IO("images", [1, 3, 640, 640])]

    def get_outputs(self):
        return [_IO("output0")]

    def run(self, names, feed):
        return [self.output]


class _Runtime:
    def __init__(self, output):
        self.output = output

    def get_available_providers(self):
        return ["CPUExecutionProvider"]

    def InferenceSession(self, model, providers):
        return _Session(self.output)


def numpy_reference(img, output, conf=np.float32(0.7), iou=0.5, size=640):
    h, w = img.shape[:2]
    arr = np.asarray(Image.fromarray(img).resize((size, size), Image.BILINEAR), dtype=np.uint8)
    tensor = (arr[:, :, ::-1].copy().astype(np.float32) / 255.0).transpose(2, 0, 1)[None]
    preds = np.squeeze(output).T
    preds = preds[preds[:, 4] > conf]
    scale_in = np.array([size, size, size, size], np.float32)
    scale_img = np.array([w, h, w, h], np.float32)
    cs = preds[:, :4] / scale_in * scale_img
    corners = np.stack([cs[:, 0] - cs[:, 2] / 2, cs[:, 1] - cs[:, 3] / 2,
                        cs[:, 0] + cs[:, 2] / 2, cs[:, 1] + cs[:, 3] / 2], 1).astype(np.float32)
    scores = preds[:, 4].copy()
    keep = utils.nms(corners, scores, iou)
    records = [{"box": [float(v) for v in corners[i]], "score": float(scores[i]), "class_id": 0} for i in keep]
    return tensor, records


def best_of(fn, repeat=7, number=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def main():
    rng = np.random.default_rng(1)
    img = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    rows = np.zeros((8400, 5), np.float32)
    rows[:, :2] = rng.uniform(0, 640, (8400, 2))
    rows[:, 2:4] = rng.uniform(8, 96, (8400, 2))
    rows[:, 4] = rng.uniform(0, 1, 8400)
    output = rows.T[None].copy()

    d.onnxruntime = _Runtime(output)
    engine = d.zv_anpr_d(b"stand-in", version="v13_small")
    ours = engine.detect_objects(img)
    _, ref = numpy_reference(img, output)
    assert ours == ref, "the engine and the NumPy reference disagree"

    t_ours, t_ref = round_robin(lambda: engine.detect_objects(img), lambda: numpy_reference(img, output))
    print("legacy detector, 1920x1080 image, 8400 candidates (%d kept)" % len(ours))
    print("  " + resampler_line(lambda: engine.detect_objects(img)))
    print("  engine      %8.2f ms" % (t_ours * 1e3))
    print("  numpy       %8.2f ms" % (t_ref * 1e3))
    print("  ratio numpy/engine: %.2fx (goal 3x) %s" % (t_ref / t_ours, verdict(t_ref / t_ours, 3.0)))


if __name__ == "__main__":
    main()
