"""What every benchmark states beside its figures: the Pillow in use, and
whether an engine resized natively or through Pillow; and round-robin timing.
What the benchmarks share with the tests (the NumPy references, the Pillow
watcher, the demo models) lives in tools/, put on sys.path here."""

import os
import sys
import time

import PIL

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))

from pillow_watch import pillow_resizes  # noqa: E402


def resampler_line(fn):
    native = pillow_resizes(fn) == 0
    return "Pillow %s; native resampler %s" % (PIL.__version__, "active" if native else "inactive (Pillow resized)")


def round_robin(*fns, seconds=1.5, min_rounds=7):
    """Best time of each function, measured in turns so that load on the
    machine falls on all of them alike. A function that returns a tuple of
    floats reports part times (seconds); the best of each part is kept too."""
    for fn in fns:
        fn()
    best = [None] * len(fns)
    rounds, start = 0, time.perf_counter()
    while rounds < min_rounds or time.perf_counter() - start < seconds:
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            parts = fn()
            total = time.perf_counter() - t0
            timed_parts = isinstance(parts, tuple) and all(isinstance(p, float) for p in parts)
            got = (total,) + (parts if timed_parts else ())
            best[i] = got if best[i] is None else tuple(min(a, b) for a, b in zip(best[i], got))
        rounds += 1
    return [b if len(b) > 1 else b[0] for b in best]


def verdict(ratio, goal, at_least=True):
    met = ratio >= goal if at_least else ratio <= goal
    return "met" if met else "NOT met"
