"""v14 detector: preprocessing and postprocessing speed, side by side in one run.

    PYTHONPATH=src python bench/detector_v14.py

The detector runs with a stand-in session that answers a fixed 1 x 8400 x 5
table at once, so a `detector` call is preprocessing + postprocessing; the
session stamps when it is called and when it returns, so the two parts are
timed directly. Compared with
  (a) NumPy doing the same steps (Pillow's fromarray + resize, then array
      operations; the same nms): goal at least 5x faster at 1920x1080 (a
      table of which few rows pass) and 15x at 640x480 (a table of which
      about 7,100 rows pass);
  (b) Pillow's fromarray + resize alone (the floor every Pillow-based
      pipeline pays): the detector's preprocessing at or below it;
  (c) for postprocessing of the 8,400 rows alone, a per-row Python loop,
      goal: at least 50x faster.
Ratios are printed with the Pillow version and whether the native resampler
ran; nothing is asserted.
"""

import os
import sys
import time
import types

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import resampler_line, round_robin, verdict  # noqa: E402
from numpy_references import reference_preprocess, reference_rows  # noqa: E402

import velkaron_anpr.velkaron_anpr_d_v14 as mod
from velkaron_anpr.utils import nms

SIZE = 640
CONF, IOU = 0.25, 0.5


def numpy_preprocess(image):
    return reference_preprocess(image, SIZE)


def numpy_postprocess(outputs, shape):
    h, w = shape
    rows = outputs[0] if outputs.ndim == 3 else outputs
    v = rows[:, :5].astype(np.float32)
    score = np.minimum(1.0, v[:, 4].astype(np.float64) + 0.1).astype(np.float32)
    keep = ~(np.float32(CONF) > score)
    v, score = v[keep], score[keep]
    cx, cy, bw, bh = (v[:, i].astype(np.float64) for i in range(4))
    x1 = np.clip(((cx - bw * 0.5) * w).astype(np.float32), None, np.float32(w))
    x2 = np.clip(((cx + bw * 0.5) * w).astype(np.float32), None, np.float32(w))
    y1 = np.clip(((cy - bh * 0.5) * h).astype(np.float32), None, np.float32(h))
    y2 = np.clip(((cy + bh * 0.5) * h).astype(np.float32), None, np.float32(h))
    x1, x2, y1, y2 = (np.where(a > 0, a, np.float32(0)) for a in (x1, x2, y1, y2))
    ok = (x2 > x1) & (y2 > y1)
    boxes = np.stack([x1, y1, x2, y2], axis=1)[ok]
    score = score[ok]
    if len(score) == 0:
        return []
    idx = nms(boxes, score, float(np.float32(IOU)))
    blist, slist = boxes.tolist(), score.tolist()
    return [{"bbox": blist[i], "score": slist[i], "class": "license_plate"} for i in idx]


def loop_postprocess(outputs, shape):
    h, w = shape
    kept = reference_rows(outputs[0] if outputs.ndim == 3 else outputs, h, w, CONF)
    if not kept:
        return []
    boxes, scores = [b for b, _ in kept], [s for _, s in kept]
    idx = nms(np.array(boxes, np.float32), np.array(scores, np.float32), float(np.float32(IOU)))
    return [{"bbox": boxes[i], "score": scores[i], "class": "license_plate"} for i in idx]


def table(n=8400, seed=1, dense=False):
    rng = np.random.default_rng(seed)
    rows = np.empty((1, n, 5), np.float32)
    rows[0, :, :2] = rng.uniform(0, 1, (n, 2))
    rows[0, :, 2:4] = rng.uniform(0.01, 0.2, (n, 2))
    # sparse: most anchors score low, a few dozen pass; dense: about 85% pass
    rows[0, :, 4] = rng.uniform(0, 1, n) if dense else rng.beta(0.3, 20, n)
    return rows


class Session:
    outputs = feed = None
    called = returned = 0.0

    def get_inputs(self):
        return [types.SimpleNamespace(name="images")]

    get_outputs = get_inputs

    def run(self, names, feed):
        Session.called = time.perf_counter()
        Session.feed = feed
        out = [self.outputs]
        Session.returned = time.perf_counter()
        return out


def parts(call):
    """Run a detector call; (preprocessing, postprocessing) seconds, from the session's stamps."""
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    return Session.called - t0, t1 - Session.returned


def main():
    session = Session()
    mod.download_anpr_detector_v14_model = lambda stem: "/bench/" + stem
    mod.decrypt_file = lambda path: b"bench"
    mod.onnxruntime = types.SimpleNamespace(InferenceSession=lambda *a, **k: session,
                                            get_available_providers=lambda: ["CPUExecutionProvider"])
    det = mod.zv_anpr_detector_v14("small_640p_fp32", "cpu", CONF, IOU)
    rng = np.random.default_rng(0)
    print("v14 detector, %dx%d model input" % (SIZE, SIZE))
    image = rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)
    session.outputs = table()
    print(resampler_line(lambda: det.detector(image)))
    print("%-10s %6s %9s %9s %9s %15s %8s %9s" % ("image", "pass", "detector", "numpy", "numpy/x", "goal",
                                                  "prep", "prep/floor"))
    # The goals hold for the sparse table; the dense one is bound by nms, which both pipelines share.
    for (w, h), dense, goal in (((1920, 1080), False, 5.0), ((640, 480), False, 15.0), ((640, 480), True, None)):
        image = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        rows = table(dense=dense)
        session.outputs = rows
        assert det.detector(image) == numpy_postprocess(rows, (h, w)) == loop_postprocess(rows, (h, w)), \
            "implementations disagree"
        fed = next(iter(Session.feed.values()))
        assert np.array_equal(fed.view(np.uint32), numpy_preprocess(image).view(np.uint32)), "inputs differ"
        (t_det, t_pre, _), t_np, t_floor = round_robin(
            lambda: parts(lambda: det.detector(image)),
            lambda: numpy_postprocess(rows, (h, w)) and numpy_preprocess(image),
            lambda: Image.fromarray(image).resize((SIZE, SIZE), Image.BILINEAR))
        passing = int((rows[0, :, 4] + 0.1 >= CONF).sum())
        goal_text = "%6.0fx %s" % (goal, verdict(t_np / t_det, goal)) if goal else "%7s %7s" % ("-", "")
        print("%-10s %6d %7.2fms %7.2fms %8.1fx %s %6.2fms %8.2fx %s" % (
            "%dx%d" % (w, h), passing, t_det * 1e3, t_np * 1e3, t_np / t_det, goal_text,
            t_pre * 1e3, t_pre / t_floor, verdict(t_pre / t_floor, 1.0, at_least=False)))
        print("%-10s floor: Image.fromarray + resize %.2fms" % ("", t_floor * 1e3))

    # Postprocessing alone, timed from the session's return to the call's.
    tiny = image[:8, :8]
    small = mod.zv_anpr_detector_v14_cpu("small", "320p", "cpu", "fp32", CONF, IOU)
    for dense in (False, True):
        rows = table(dense=dense)
        session.outputs = rows
        (_, _, t_post), t_np_post, t_loop = round_robin(
            lambda: parts(lambda: small.detector(tiny)), lambda: numpy_postprocess(rows, (8, 8)),
            lambda: loop_postprocess(rows, (8, 8)))
        print("postprocessing of %d rows (%d pass): detector %.3fms, numpy %.3fms, per-row loop %.2fms: "
              "%.0fx the loop (goal 50x) %s" % (rows.shape[1], int((rows[0, :, 4] + 0.1 >= CONF).sum()),
                                                t_post * 1e3, t_np_post * 1e3, t_loop * 1e3, t_loop / t_post,
                                                verdict(t_loop / t_post, 50.0)))


if __name__ == "__main__":
    main()
