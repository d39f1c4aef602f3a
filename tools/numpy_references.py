"""The engines' pipelines written directly with NumPy (and Pillow): the
references the tests compare the C++ engines with bit for bit, and the
baselines of the benchmarks. The region-aware reader's preprocessing and
decoding; the v14 detector's preprocessing and box decoding (the same
float32/float64 steps)."""

import numpy as np
from PIL import Image


def ref_softmax(x):
    with np.errstate(invalid="ignore"):
        e = np.exp(x - np.max(x))
        return e / e.sum()


def ref_greedy(logits, allowed):
    """The decoding formulas written directly in NumPy (negative ids skipped): (ids, float32 confidence)."""
    t_len, v_len = logits.shape
    ids, conf = [], np.float32(1.0)
    for t in range(t_len):
        p = ref_softmax(logits[t])
        mask = np.zeros(v_len, dtype=np.float32)
        for i in allowed:
            if 0 <= i < v_len:
                mask[i] = p[i]
        s = np.float32(mask.sum())
        q = mask / s if s > 0 else p
        k = int(np.argmax(q))
        conf = np.float32(conf * q[k])
        if k == 3:
            break
        if k not in (0, 1, 2):
            ids.append(k)
    return ids, conf


def ref_decode(logits, allowed, vocab):
    ids, conf = ref_greedy(logits, allowed)
    pct = 0 if np.isnan(conf) else int(float(conf) * 100.0)
    return "".join(vocab[i] for i in ids if 0 <= i < len(vocab)), pct


def ref_preprocess(images, h, w, mean, std):
    batch = np.zeros((len(images), 3, h, w), dtype=np.float32)
    for i, img in enumerate(images):
        a = np.array(Image.fromarray(img).resize((w, h), Image.BILINEAR), dtype=np.uint8)
        a = a[..., ::-1].copy().astype(np.float32) / 255.0
        a = (a - np.array(mean, np.float32)) / np.array(std, np.float32)
        batch[i] = a.transpose(2, 0, 1)
    return batch


# ------------------------------------------------------------ v14 detector --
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
