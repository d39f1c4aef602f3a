"""Decoding time of the legacy reader's engine against the same loop in NumPy.

usage: PYTHONPATH=src python bench/reader_legacy.py [--vocab 8000] [--steps 24] [--beams 4] [--rounds 5]

Both sides read the same precomputed decoder scores (a fake session that
answers at once), so only the decoding work is timed, in one run:
  engine: zv_anpr_r.predict / predict_beam (C++ softmax, argmax, top-k and
          candidate selection over the score buffer)
  numpy:  the same formulas written as a Python loop over NumPy calls
          (np.exp, np.max, np.sum, np.argmax, np.argsort)
and prints the best time of each, their ratio (numpy / engine) and the
engine's time per decoder run. The image preprocessor is stubbed: no image
is resized here (the Pillow version is printed all the same).
"""

import argparse
import time

import numpy as np
import PIL

from velkaron_anpr import velkaron_anpr_r as R
from velkaron_anpr.tokenizer import CustomTokenizer


class Decoder:
    def __init__(self, table):
        self.table = table

    def run(self, names, feed):
        t = feed["input_ids"].shape[1]
        return [self.table[t - 1][None, None, :]]


class Encoder:
    def run(self, names, feed):
        return [np.zeros((1, 4, 8), np.float32)]


def softmax(x):
    e = np.exp(x - np.max(x))
    return e / np.sum(e)


def numpy_greedy(dec, steps):
    ids, conf = [1], np.float32(1.0)
    for _ in range(steps):
        p = softmax(dec.run(None, {"input_ids": np.array([ids], np.int64)})[0][0, -1])
        conf = np.float32(conf * np.max(p))
        ids.append(int(np.argmax(p)))
    return int(float(conf) * 100)


def numpy_beam(dec, k, width):
    scores = np.zeros(k, np.float32)
    rows = [[1]] * k
    for _ in range(1, width):
        cands = []
        for b in range(k):
            p = softmax(dec.run(None, {"input_ids": np.array([rows[b]], np.int64)})[0][0, -1])
            for j in np.argsort(p)[-k:]:
                cands.append((np.float32(scores[b] + p[j]), int(j), b))
        order = np.argsort(np.array([c[0] for c in cands], np.float32))[-k:]
        kept = [cands[i] for i in order]
        scores = np.array([c[0] for c in kept], np.float32)
        rows = [rows[c[2]] + [c[1]] for c in kept]
    return int(float(np.max(scores)) * 100)


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", type=int, default=8000)
    ap.add_argument("--steps", type=int, default=24)
    ap.add_argument("--beams", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    table = rng.normal(0, 3, (a.steps + 1, a.vocab)).astype(np.float32)
    table[:, 2] = -1e4  # no end token: every run makes all its steps
    dec = Decoder(table)
    e = R.zv_anpr_r.__new__(R.zv_anpr_r)
    e.cfg = R._DotMap({"VoCab": ["x"] * (a.vocab - 3), "max_seq_length": a.steps, "num_beams": a.beams})
    e.custom_tokenizer = CustomTokenizer(vocab=["x"] * (a.vocab - 3), max_len=a.steps)
    e.feature_extractor2 = lambda img: {"pixel_values": [np.zeros((3, 4, 4), np.float32)]}
    e.encoder_session = Encoder()
    e.decoder_session = dec
    assert e.predict(1)[1] == numpy_greedy(dec, a.steps)
    assert e.predict_beam(1)[1] == numpy_beam(dec, a.beams, a.steps)
    print("legacy reader decoding, vocabulary %d, %d steps, %d beams; Pillow %s, no resize (preprocessor stubbed)"
          % (a.vocab, a.steps, a.beams, PIL.__version__))
    for name, mine, ref, runs in (
            ("greedy", lambda: e.predict(1), lambda: numpy_greedy(dec, a.steps), a.steps),
            ("beam", lambda: e.predict_beam(1), lambda: numpy_beam(dec, a.beams, a.steps), a.beams * (a.steps - 1))):
        t_engine, t_numpy = best(mine, a.rounds), best(ref, a.rounds)
        print("%-6s engine %8.3f ms   numpy %8.3f ms   ratio %.2f   engine per decoder run %.1f us" % (
            name, t_engine * 1e3, t_numpy * 1e3, t_numpy / t_engine, t_engine / runs * 1e6))


if __name__ == "__main__":
    main()
