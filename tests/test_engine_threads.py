"""Engines at the edges of the interpreter: a daemon thread still inside a call
when the interpreter exits, a detector constructed again while another thread
detects with it, a module's np.empty replaced by one that answers too small an
array, and arguments that refer back to the detector at exit. Each case runs
in a child interpreter, so a crash fails its test instead of ending the run."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import sys
sys.path.insert(0, {HERE!r})
"""


def child(*parts, timeout=300, env=None):
    code = "\n".join(textwrap.dedent(p) for p in (PRELUDE,) + parts)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          cwd=HERE, env=env)


def run_child(*parts):
    out = child(*parts)
    assert out.returncode == 0 and out.stdout.rstrip().endswith("ok"), (
        f"exit {out.returncode}\n{out.stdout[-3000:]}\n{out.stderr[-6000:]}")


# A daemon thread loops in a call that releases the GIL; the main thread ends
# once the loop is running, while the thread is inside the call.
DAEMON_AT_EXIT = {
    "utils.nms": """
        import numpy as np
        from velkaron_anpr import utils
        rng = np.random.default_rng(0)
        xy = rng.uniform(0, 1000, (3000, 2)).astype(np.float32)
        boxes = np.concatenate([xy, xy + 50], axis=1)
        scores = rng.uniform(0, 1, 3000).astype(np.float32)
        def call():
            utils.nms(boxes, scores, 0.5)
    """,
    "picture_prep": """
        import numpy as np
        from PIL import Image
        from velkaron_anpr.picture_prep import CustomPicturePrep
        prep = CustomPicturePrep({"crop_size": 50, "do_center_crop": False, "do_normalize": True,
                                  "do_rescale": True, "do_resize": False, "image_mean": [0.5, 0.5, 0.5],
                                  "image_std": [0.5, 0.5, 0.5], "resample": Image.BILINEAR,
                                  "rescale_factor": 1 / 255, "size": {"height": 32, "width": 128}})
        image = np.random.default_rng(0).uniform(0, 1, (1024, 1024, 3)).astype(np.float32)
        def call():
            prep.normalize(image)
    """,
}


@pytest.mark.parametrize("call", list(DAEMON_AT_EXIT))
def test_daemon_thread_inside_a_call_at_exit(call):
    # What the daemon thread holds when the interpreter ends it between two
    # calls is no leak: the child's leak report is off, as in a released build.
    env = dict(os.environ, VELKARON_LEAK_REPORT="0")
    for _ in range(3):
        out = child(DAEMON_AT_EXIT[call], """
        import threading
        started = threading.Event()
        def loop():
            started.set()
            while True:
                call()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        call()
        """, env=env)
        assert (out.returncode, out.stderr) == (0, "")


DETECTOR = """
import numpy as np
from kit import models
from velkaron_anpr import velkaron_anpr_d_v14 as mod

mod.download_anpr_detector_v14_model = lambda stem: stem
mod.decrypt_file = lambda path: models.detector_v14_model([[0.5, 0.5, 0.1, 0.1, 0.9]])
IMAGE = np.random.default_rng(0).integers(0, 256, (72, 128, 3), dtype=np.uint8)
"""


def test_detector_constructed_again_while_another_thread_detects():
    # Each detection is sized once: a construction with the other resolution
    # meanwhile changes no tensor that a running call writes.
    run_child(DETECTOR, """
        import threading, time
        det = mod.zv_anpr_detector_v14_cpu("small", "640p", "cpu", "fp32")
        expected = det.detector(IMAGE)
        stop = time.monotonic() + 2.0
        errors = []
        def detect():
            while time.monotonic() < stop:
                try:
                    if det.detector(IMAGE) != expected:
                        errors.append("changed result")
                except RuntimeError as e:  # caught between two constructions
                    if str(e) != "Detector not initialized":
                        errors.append(repr(e))
        def construct():
            while time.monotonic() < stop:
                for res in ("320p", "640p"):
                    det.__init__("small", res, "cpu", "fp32")
        threads = [threading.Thread(target=detect) for _ in range(4)] + [threading.Thread(target=construct)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors[:3]
        print("ok")
    """)


READER = """
import json
import numpy as np
from kit import models
from velkaron_anpr import velkaron_anpr_r_{v} as mod

VOCAB = ["<p>", "<s>", "<u>", "</s>", "K"]
CFG = dict(vocab=VOCAB, national_mappings={{"kor": [4]}}, mean=[0.5, 0.4, 0.3], std=[0.25, 0.2, 0.1],
           input_size=[8, 16], max_seq_length=4)
FILES = {{"model.dat": models.reader_model(np.zeros((2, len(VOCAB)), np.float32), 8, 16),
         "config.dat": json.dumps(CFG).encode()}}
setattr(mod, "download_anpr_ocr_{v}_model", lambda name: ["model.dat", "config.dat"])
mod.decrypt_file = lambda path: FILES[path]
IMAGE = np.random.default_rng(0).integers(0, 256, (5, 7, 3), dtype=np.uint8)
engine = mod.zv_anpr_ocr_{v}("small_fp32", "kr")
call = lambda: engine.predict([IMAGE, IMAGE])
"""


@pytest.mark.parametrize("engine", ["detector_v14", "reader_v15", "reader_v14"])
def test_np_empty_answering_a_smaller_array(engine):
    # The smaller array is a view into a larger buffer: the canary bytes behind
    # it stay as they are, and the call is refused.
    setup = (DETECTOR + 'engine = mod.zv_anpr_detector_v14_cpu("small", "320p", "cpu", "fp32")\n'
             'call = lambda: engine.detector(IMAGE)\n') if engine == "detector_v14" else \
        READER.format(v=engine[-3:])
    run_child(setup, """
        import types
        canary = np.full(1 << 21, 0xA5, np.uint8)
        handed = []
        def smaller(shape, dtype=None):
            shape = tuple(shape[:-1]) + (shape[-1] // 2,)
            n = int(np.prod(shape))
            handed.append(n * 4)
            return canary[:n * 4].view(np.float32).reshape(shape)
        mod.np = types.SimpleNamespace(**vars(np))
        mod.np.empty = smaller
        try:
            call()
        except ValueError as e:
            assert "np.empty answered an array of shape" in str(e), e
        else:
            raise AssertionError("the smaller array was taken")
        assert handed and (canary[handed[0]:] == 0xA5).all()
        print("ok")
    """)


def test_str_subclass_arguments_referring_back_make_no_leak_at_exit():
    # The detector keeps exact str copies: a str subclass instance that holds
    # the detector forms no cycle hidden from the collector.
    out = child(DETECTOR, """
        class Text(str):
            pass
        det = mod.zv_anpr_detector_v14_cpu.__new__(mod.zv_anpr_detector_v14_cpu)
        res, prec = Text("640p"), Text("fp32")
        res.owner = prec.owner = det
        det.__init__("small", res, "cpu", prec)
        assert det.detector(IMAGE)
        del det, res, prec
        print("ok")
    """)
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "ok", "")
