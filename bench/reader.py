"""Reader speed, side by side in one run: the C++ reader against the same
preprocessing and decoding written with NumPy (tools/numpy_references.py, the
reference the tests check the reader against).

1. predict on a batch of 32 crops and on one crop, time outside session.run
   (goals: 8x and 4x).
2. decoding of a (32, 30, 100) output alone, timed directly: from the
   session's return to predict's (goal: 20x).
3. 8 threads predicting on one reader, the session answering a fixed
   output: throughput against one thread (the reader's own work only).
The Pillow version and whether the native resampler ran are printed.

Run from the repository root with the built modules on the path:
    PYTHONPATH=src python bench/reader.py
"""

import json
import os
import sys
import threading
import time

import numpy as np
import onnxruntime
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import resampler_line, verdict  # noqa: E402
import demo_models as models  # noqa: E402
from numpy_references import ref_decode, ref_preprocess  # noqa: E402
from velkaron_anpr import velkaron_anpr_r_v15 as r15  # noqa: E402

N, T, V = 32, 30, 100
H, W = 32, 128
REPEAT = 40
ALLOWED = [3] + list(range(10, 60))
VOCAB = ["<p>", "<s>", "<u>", "</s>"] + [chr(0x41 + (i % 26)) + str(i // 26) for i in range(V - 4)]
CONFIG = dict(vocab=VOCAB, national_mappings={"kor": ALLOWED}, mean=[0.485, 0.456, 0.406],
              std=[0.229, 0.224, 0.225], input_size=[H, W], max_seq_length=T)
MEAN = np.array(CONFIG["mean"], np.float32)
STD = np.array(CONFIG["std"], np.float32)


class TimedSession:
    """An ONNX Runtime session that adds up the time spent in run()."""

    spent = 0.0
    returned = 0.0  # when the last run() returned
    table = None  # when set, run() answers this output instead of running the model

    def __init__(self, model, providers):
        self.inner = REAL_SESSION(model, providers=providers)

    def get_inputs(self):
        return self.inner.get_inputs()

    def get_outputs(self):
        return self.inner.get_outputs()

    def get_providers(self):
        return self.inner.get_providers()

    def run(self, names, feed):
        start = time.perf_counter()
        out = [TimedSession.table] if TimedSession.table is not None else self.inner.run(names, feed)
        TimedSession.returned = time.perf_counter()
        TimedSession.spent += TimedSession.returned - start
        return out


REAL_SESSION = onnxruntime.InferenceSession


# ------------------------------------------------------ NumPy reference --
def np_predict(session, images):
    batch = ref_preprocess(images, H, W, MEAN, STD)
    out = session.run([session.get_outputs()[0].name], {session.get_inputs()[0].name: batch})[0]
    return [ref_decode(out[i], ALLOWED, VOCAB) for i in range(len(images))]


# ---------------------------------------------------------------- timing --
def best_once(fn):
    """(time outside session.run, wall time, result) of one call."""
    TimedSession.spent = 0.0
    start = time.perf_counter()
    result = fn()
    total = time.perf_counter() - start
    return total - TimedSession.spent, total, result


def best(fn):
    """The call of REPEAT with the least time outside session.run."""
    return min((best_once(fn) for _ in range(REPEAT)), key=lambda t: t[0])


def plate_logits(rng, length):
    """Noisy scores of a plate of `length` characters, then the end id."""
    logits = rng.normal(0, 2, (T, V)).astype(np.float32)
    logits[:, 3] = -20.0
    for t in range(min(length, T)):
        logits[t, ALLOWED[1 + t % (len(ALLOWED) - 1)]] += 8.0
    if length < T:
        logits[length, 3] = 12.0
    return logits


def load_reader(logits, config):
    model = models.reader_model(logits, *config["input_size"])
    r15.download_anpr_ocr_v15_model = lambda name: ["model", "config"]
    r15.decrypt_file = {"model": model, "config": json.dumps(config).encode()}.get
    return r15.zv_anpr_ocr_v15("small_fp32", "kr", "cpu"), model


def main():
    rng = np.random.default_rng(0)
    onnxruntime.InferenceSession = TimedSession
    reader, model = load_reader(plate_logits(rng, 9), CONFIG)
    session = TimedSession(model, providers=["CPUExecutionProvider"])
    crops = [rng.integers(0, 256, (int(rng.integers(24, 64)), int(rng.integers(80, 220)), 3), dtype=np.uint8)
             for _ in range(N)]

    print(f"reader benchmark: {N} crops -> {H}x{W}, output ({N}, {T}, {V}), {len(ALLOWED)} allowed ids, "
          f"best of {REPEAT}")
    print("  " + resampler_line(lambda: reader.predict(crops)))

    def resize_only(batch):
        return lambda: [np.asarray(Image.fromarray(c).resize((W, H), Image.BILINEAR), dtype=np.uint8) for c in batch]

    for batch, goal in ((crops, 8.0), (crops[:1], 4.0)):
        # interleaved, so that a busy machine slows all three alike
        runs = [(best_once(lambda: reader.predict(batch)), best_once(lambda: np_predict(session, batch)),
                 best_once(resize_only(batch))) for _ in range(REPEAT)]
        ours, ours_total, ours_result = min((r[0] for r in runs), key=lambda t: t[0])
        ref, ref_total, ref_result = min((r[1] for r in runs), key=lambda t: t[0])
        pillow = min(r[2][0] for r in runs)
        assert ours_result == ref_result, "the two implementations disagree"
        print(f"  {len(batch):2d} crops, outside session.run: C++ {ours * 1e3:8.3f} ms   NumPy {ref * 1e3:8.3f} ms   "
              f"ratio {ref / ours:6.1f}x (goal {goal:.0f}x) {verdict(ref / ours, goal)}")
        print(f"            in total:            C++ {ours_total * 1e3:8.3f} ms   NumPy {ref_total * 1e3:8.3f} ms;"
              f" Pillow's fromarray + resize + asarray alone {pillow * 1e3:.3f} ms")

    # Decoding alone, timed from session.run's return to predict's, on a
    # reader with a 1 x 1 input. No end id: all T positions.
    small, _ = load_reader(plate_logits(rng, T), dict(CONFIG, input_size=[1, 1]))
    table = np.stack([plate_logits(rng, T) for _ in range(N)])
    tiny = [np.zeros((1, 1, 3), np.uint8)] * N
    TimedSession.table = table

    def decode_once():
        small.predict(tiny)
        return time.perf_counter() - TimedSession.returned

    decode = min(decode_once() for _ in range(REPEAT))
    scaling(reader, crops, table)
    TimedSession.table = None
    np_dec = min(_timed(lambda: [ref_decode(table[i], ALLOWED, VOCAB) for i in range(N)]) for _ in range(5))
    print(f"  decoding ({N}, {T}, {V}):       C++ {decode * 1e3:8.3f} ms   NumPy {np_dec * 1e3:8.3f} ms   "
          f"ratio {np_dec / decode:6.1f}x (goal 20x) {verdict(np_dec / decode, 20.0)}")


def scaling(reader, crops, table, threads=8, calls=150):
    """Batches of crops predicted by `threads` threads on one reader, against one thread."""
    TimedSession.table = table

    def work():
        for _ in range(calls):
            reader.predict(crops)

    def rate(n):
        pool = [threading.Thread(target=work) for _ in range(n)]
        start = time.perf_counter()
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return n * calls / (time.perf_counter() - start)

    one = max(rate(1) for _ in range(3))
    many = max(rate(threads) for _ in range(3))
    print(f"  {threads} threads on one reader ({len(crops)} crops a call): {many / one:4.1f}x the calls/s"
          f" of one thread ({one:.0f} calls/s alone)")


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
