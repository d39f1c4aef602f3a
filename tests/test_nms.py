"""utils.nms: greedy non-maximum suppression."""

import numpy as np
import pytest

from velkaron_anpr import utils


def brute_nms(boxes, scores, thr):
    order = sorted(range(len(scores)), key=lambda i: (np.isnan(scores[i]), -scores[i] if not np.isnan(scores[i]) else 0, i))
    keep = []
    for i in order:
        ok = True
        for k in keep:
            a, b = boxes[i].astype(np.float64), boxes[k].astype(np.float64)
            iw = min(a[2], b[2]) - max(a[0], b[0])
            ih = min(a[3], b[3]) - max(a[1], b[1])
            if iw <= 0 or ih <= 0:
                continue
            inter = iw * ih
            union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
            if inter / union > thr:
                ok = False
                break
        if ok:
            keep.append(i)
    return keep


@pytest.mark.parametrize("seed,thr", [(0, 0.5), (1, 0.3), (2, 0.7), (3, 0.0)])
def test_nms_matches_brute_force(seed, thr):
    rng = np.random.default_rng(seed)
    n = 300
    xy = rng.uniform(0, 200, (n, 2)).astype(np.float32)
    wh = rng.uniform(5, 60, (n, 2)).astype(np.float32)
    boxes = np.concatenate([xy, xy + wh], 1)
    scores = rng.choice(np.array([0.3, 0.5, 0.9], np.float32), n)  # many ties
    keep = utils.nms(boxes, scores, thr)
    assert keep.dtype == np.int64 and keep.ndim == 1
    assert keep.tolist() == brute_nms(boxes, scores, thr)


def test_nms_edges():
    b = np.array([[0, 0, 10, 10], [0, 0, 10, 10], [0, 0, 10, 5]], np.float32)
    s = np.array([0.5, 0.5, np.nan], np.float32)
    assert utils.nms(b, s, 0.5).tolist() == [0, 2]          # tie: lower index first; NaN last
    assert utils.nms(b, s, 1.0).tolist() == [0, 1, 2]       # IoU 1 is not above 1
    assert utils.nms(np.zeros((0, 4), np.float32), np.zeros(0, np.float32), 0.5).tolist() == []
    with pytest.raises(ValueError):
        utils.nms(np.zeros((3, 3), np.float32), np.zeros(3, np.float32), 0.5)
    with pytest.raises(ValueError):
        utils.nms(np.zeros((3, 4), np.float32), np.zeros(2, np.float32), 0.5)


def test_nms_ten_thousand_boxes():
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 5000, (10000, 2)).astype(np.float32)
    boxes = np.concatenate([xy, xy + 4], 1)
    keep = utils.nms(boxes, rng.random(10000, dtype=np.float32), 0.5)
    assert len(keep) > 9000 and len(set(keep.tolist())) == len(keep)
