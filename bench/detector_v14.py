"""v14 detector: preprocessing and postprocessing speed, side by side in one run.

    PYTHONPATH=src python bench/detector_v14.py

The detector runs with a stand-in session that answers a fixed 1 x 8400 x 5
table at once, so a `detector` call is preprocessing + postprocessing. It is
compared with
  (a) NumPy doing the same steps (Pillow resize, then array operations; the
      same nms), goal: at least 3x faster;
  (b) Pillow's resize alone (the floor: every implementation must resize),
      goal: at most 1.3x of it;
  (c) for postprocessing of the 8,400 rows alone, a per-row Python loop,
      goal: at least 50x faster. Postprocessing time of the detector is its
      call time with the table less its call time with an empty table.
Ratios are printed; nothing is asserted.
"""

import statistics
import time
import types

import numpy as np
from PIL import Image

import velkaron_anpr.velkaron_anpr_d_v14 as mod
from velkaron_anpr.utils import nms

SIZE = 640
CONF, IOU = 0.25, 0.5
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def numpy_preprocess(image):
    resized = Image.fromarray(image).resize((SIZE, SIZE), Image.BILINEAR)
    arr = np.array(resized, dtype=np.uint8)[:, :, ::-1].copy()
    arr = arr.astype(np.float32) / 255.0
    arr = (arr - MEAN) / STD
    return arr.transpose(2, 0, 1)[None].astype(np.float32)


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
    rows = outputs[0] if outputs.ndim == 3 else outputs
    boxes, scores = [], []
    conf, wf, hf = np.float32(CONF), np.float32(w), np.float32(h)
    for row in rows:
        if len(row) < 5:
            continue
        cx, cy, bw, bh, s = (np.float32(float(row[k])) for k in range(5))
        adj = np.float32(min(1.0, float(s) + 0.1))
        if conf > adj:
            continue
        x1 = max(min(np.float32((float(cx) - float(bw) * 0.5) * w), wf), 0)
        x2 = max(min(np.float32((float(cx) + float(bw) * 0.5) * w), wf), 0)
        if not x2 > x1:
            continue
        y1 = max(min(np.float32((float(cy) - float(bh) * 0.5) * h), hf), 0)
        y2 = max(min(np.float32((float(cy) + float(bh) * 0.5) * h), hf), 0)
        if not y2 > y1:
            continue
        boxes.append([float(x1), float(y1), float(x2), float(y2)])
        scores.append(float(adj))
    if not boxes:
        return []
    idx = nms(np.array(boxes, np.float32), np.array(scores, np.float32), float(np.float32(IOU)))
    return [{"bbox": boxes[i], "score": scores[i], "class": "license_plate"} for i in idx]


def table(n=8400, seed=1):
    rng = np.random.default_rng(seed)
    rows = np.empty((1, n, 5), np.float32)
    rows[0, :, :2] = rng.uniform(0, 1, (n, 2))
    rows[0, :, 2:4] = rng.uniform(0.01, 0.2, (n, 2))
    rows[0, :, 4] = rng.beta(0.3, 20, n)  # most anchors score low, a few dozen pass
    return rows


def timed(*fns, seconds=1.5, min_rounds=7):
    """Best time of each function, measured round-robin so that load on the
    machine falls on all of them alike."""
    for fn in fns:
        fn()
    best = [float("inf")] * len(fns)
    rounds, start = 0, time.perf_counter()
    while rounds < min_rounds or time.perf_counter() - start < seconds:
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
        rounds += 1
    return best


class Session:
    outputs = None

    def get_inputs(self):
        return [types.SimpleNamespace(name="images")]

    get_outputs = get_inputs

    def run(self, names, feed):
        return [self.outputs]


def main():
    session = Session()
    mod.download_anpr_detector_v14_model = lambda stem: "/bench/" + stem
    mod.decrypt_file = lambda path: b"bench"
    mod.onnxruntime = types.SimpleNamespace(InferenceSession=lambda *a, **k: session,
                                            get_available_providers=lambda: ["CPUExecutionProvider"])
    det = mod.zv_anpr_detector_v14("small_640p_fp32", "cpu", CONF, IOU)
    rows, empty = table(), np.zeros((1, 0, 5), np.float32)
    rng = np.random.default_rng(0)

    print("v14 detector, %dx%d model, %d rows (%d pass the threshold)"
          % (SIZE, SIZE, rows.shape[1], int((rows[0, :, 4] + 0.1 >= CONF).sum())))
    print("%-10s %10s %10s %10s %10s %8s %8s" % ("image", "detector", "numpy", "resize", "fromarr+rs",
                                              "numpy/x", "x/resize"))
    for w, h in ((1920, 1080), (640, 480)):
        image = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        session.outputs = rows
        assert det.detector(image) == numpy_postprocess(rows, (h, w)) == loop_postprocess(rows, (h, w)), \
            "implementations disagree"
        pil = Image.fromarray(image)
        t_det, t_np, t_resize, t_fr = timed(
            lambda: det.detector(image),
            lambda: numpy_postprocess(rows, (h, w)) and numpy_preprocess(image),
            lambda: pil.resize((SIZE, SIZE), Image.BILINEAR),
            lambda: Image.fromarray(image).resize((SIZE, SIZE), Image.BILINEAR))
        print("%-10s %8.2fms %8.2fms %8.2fms %8.2fms %7.2fx %7.2fx" % (
            "%dx%d" % (w, h), t_det * 1e3, t_np * 1e3, t_resize * 1e3, t_fr * 1e3, t_np / t_det, t_det / t_resize))

    # postprocessing alone: a tiny image and a 320 input keep the preprocessing
    # share (and its noise) small; decoding does not depend on the input size
    tiny = image[:8, :8]
    small = mod.zv_anpr_detector_v14_cpu("small", "320p", "cpu", "fp32", CONF, IOU)

    def with_rows():
        session.outputs = rows
        small.detector(tiny)

    def without_rows():
        session.outputs = empty
        small.detector(tiny)

    t_full, t_pre_only, t_np_post, t_loop = timed(
        with_rows, without_rows, lambda: numpy_postprocess(rows, (8, 8)), lambda: loop_postprocess(rows, (8, 8)))
    t_post = max(t_full - t_pre_only, 1e-7)
    print("postprocessing of %d rows: detector %.3fms, numpy %.3fms, per-row loop %.2fms: %.0fx faster than the loop"
          " (goal 50x)" % (rows.shape[1], t_post * 1e3, t_np_post * 1e3, t_loop * 1e3, t_loop / t_post))
    print("goals: numpy/x at least 3x; x/resize at most 1.3x")


if __name__ == "__main__":
    main()
