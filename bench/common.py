"""What every benchmark states beside its figures: the Pillow in use, and
whether an engine resized natively or through Pillow; and round-robin timing."""

import sys
import time

import PIL
from PIL import Image


def pillow_resize_calls(fn):
    """How often Pillow's Image.resize ran during fn(): watched through the
    profiler hook, not replaced, so the engine sees the Pillow it probed."""
    code = Image.Image.resize.__code__
    count = 0

    def watch(frame, event, arg):
        nonlocal count
        if event == "call" and frame.f_code is code:
            count += 1

    previous = sys.getprofile()
    sys.setprofile(watch)
    try:
        fn()
    finally:
        sys.setprofile(previous)
    return count


def resampler_line(fn):
    native = pillow_resize_calls(fn) == 0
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
