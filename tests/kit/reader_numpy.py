"""The reader's preprocessing and decoding written directly with NumPy: the
reference that tests compare the C++ reader with bit for bit, and the
baseline of the reader benchmark."""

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
