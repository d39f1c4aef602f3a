"""Whether an engine resized through Pillow: Pillow's resize watched through
the profiler hook, never replaced, so the engine still sees the Pillow it
probed at import."""

import sys

from PIL import Image


def pillow_resizes(fn):
    """How often Pillow's Image.resize ran during fn()."""
    code, seen = Image.Image.resize.__code__, []
    previous = sys.getprofile()
    sys.setprofile(lambda frame, event, arg: seen.append(1) if event == "call" and frame.f_code is code else None)
    try:
        fn()
    finally:
        sys.setprofile(previous)
    return len(seen)
