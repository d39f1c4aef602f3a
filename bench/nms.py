"""NMS: the detectors' `utils.nms` against the plain greedy loop, side by side in one run.

    PYTHONPATH=src python bench/nms.py

The plain loop (each candidate against every kept box, in the test module of
a development build) is the reference the packed NMS must equal decision for
decision; the ratio is its time over the packed kernel's, at the box counts the v14
detector meets (83 boxes after the threshold on a sparse 1080p table, 863 on
a dense one) and at a few thousand. Goal: no ratio below 1.

A crafted input then runs in a child process: tiny boxes and 1,000 boxes that
span the whole range, kept by a threshold of 1. Its peak memory must stay
linear in the input (goal: below 64 MB over the child's baseline for a
1.5 MB input); nothing is asserted.
"""

import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import round_robin, verdict  # noqa: E402

from velkaron_anpr import utils  # noqa: E402
from velkaron_anpr import _core_test as core  # noqa: E402


def detector_boxes(n, seed=9):
    """Overlapping candidates around a few objects, as a detector emits them."""
    rng = np.random.default_rng(seed)
    objects = max(2, n // 20)
    centres = rng.uniform(50, 1800, (objects, 2))
    c = centres[rng.integers(0, objects, n)] + rng.normal(0, 6, (n, 2))
    wh = rng.uniform(20, 80, (n, 2))
    return np.concatenate([c - wh / 2, c + wh / 2], 1).astype(np.float32), rng.random(n, dtype=np.float32)


CRAFTED = r"""
import resource, sys, time
import numpy as np
from velkaron_anpr import utils
n, wide = 78000, 1000
rng = np.random.default_rng(1)
xy = rng.uniform(0, 1000, (n, 2)).astype(np.float32)
boxes = np.concatenate([xy, xy + 1], 1)
boxes[:wide] = [0, 0, 1000, 1000]
scores = rng.random(n, dtype=np.float32)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
keep = utils.nms(boxes, scores, 1.0)
t = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(boxes.nbytes + scores.nbytes, len(keep), (peak - base) / 1024, t)
"""


def main():
    # "packed" is the kernel utils.nms runs, called through the same binding as
    # the plain loop: the ratio compares the loops alone. utils.nms adds its
    # argument conversions (about 5 us).
    print("%-8s %10s %10s %10s %8s %s" % ("boxes", "utils.nms", "packed", "plain", "ratio", "goal 1x"))
    for n in (83, 863, 3000):
        boxes, scores = detector_boxes(n)
        assert utils.nms(boxes, scores, 0.5).tolist() == core.nms_reference(boxes, scores, 0.5).tolist()
        t_nms, t_packed, t_ref = round_robin(lambda: utils.nms(boxes, scores, 0.5),
                                             lambda: core.nms_packed(boxes, scores, 0.5, True),
                                             lambda: core.nms_reference(boxes, scores, 0.5), seconds=1.0)
        ratio = t_ref / t_packed
        print("%-8d %8.3fms %8.3fms %8.3fms %7.2fx %s" % (n, t_nms * 1e3, t_packed * 1e3, t_ref * 1e3, ratio,
                                                          verdict(ratio, 1.0)))
    out = subprocess.run([sys.executable, "-c", CRAFTED], capture_output=True, text=True, check=True).stdout
    size, kept, peak_mb, t = out.split()
    print("crafted %.1f MB input (1,000 boxes spanning the range): %s kept, peak +%.0f MB (goal < 64 MB: %s),"
          " %.1fms" % (int(size) / 2**20, kept, float(peak_mb), verdict(float(peak_mb), 64, at_least=False),
                       float(t) * 1e3))


if __name__ == "__main__":
    main()
