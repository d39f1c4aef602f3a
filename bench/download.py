"""Fetch time of a large model file: the provisioning module against a plain read.

usage: PYTHONPATH=src python bench/download.py [--mb 200] [--rounds 3]

Serves a generated model file (random content packed as a version-1 file, in a
temporary folder removed afterwards) from the loopback model server
(tools/serve_models.py in its own process) on the build's base URL, then
alternates, in one run:
  module: download_anpr_detector_v14_model (HEAD + GET, 8192-byte chunks,
          progress line on stdout, temporary file, the check that the body
          opens as the model file, atomic replace); once more with the
          progress line sent to the null device, which separates the
          console's share from the module's own
  plain:  urllib.request.urlopen + read(8192) into a file, nothing else
  check:  decrypt_file of the cached copy: the work the fetch's check adds
          (one read of the file and one decryption)
and prints the best time of each, the check's share of the fetch, and the
ratio of the fetch to plain read + check (the same work done by hand).
Goal: ratio <= 1.25.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from pack_model import load_settings, pack_bytes  # noqa: E402

NAME = "small_640p_fp32"
FILE = "velkaron_anpr_d_v14_%s.dat" % NAME


def make_model_file(path, size):
    """A real model file of exactly ``size`` bytes."""
    overhead = len(pack_bytes(b"", FILE))
    data = pack_bytes(os.urandom(size - overhead), FILE)
    with open(path, "wb") as fh:
        fh.write(data)


def plain_read(url, dest):
    with urllib.request.urlopen(url, timeout=30) as resp, open(dest, "wb") as out:
        while True:
            chunk = resp.read(8192)
            if not chunk:
                break
            out.write(chunk)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="velkaron-bench-")
    srv = None
    try:
        models_dir = os.path.join(tmp, "models")
        home = os.path.join(tmp, "home")
        os.makedirs(models_dir)
        os.makedirs(home)
        size = a.mb * 1_000_000
        make_model_file(os.path.join(models_dir, FILE), size)

        base = load_settings()["base_url"]
        # The model server in its own process, as a real one would be.
        srv = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "serve_models.py"), models_dir],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not srv.stdout.readline():  # "serving ..." once it listens
            raise SystemExit("the model server did not start: is %s taken?" % base)

        os.environ["HOME"] = home
        os.environ.pop("VELKARON_VERBOSE", None)
        os.environ.pop("VELKARON_ANPR_SKIP_UPDATE", None)
        from velkaron_anpr import velkaron_anpr_p as p

        cache = os.path.join(home, ".velkaron", "velkaron_anpr_data")
        plain_dest = os.path.join(tmp, "plain.dat")
        best = {"module": float("inf"), "quiet": float("inf"), "plain": float("inf"), "check": float("inf")}
        devnull = open(os.devnull, "w")
        for _ in range(a.rounds):
            for label in ("module", "quiet"):
                shutil.rmtree(cache, ignore_errors=True)
                shown = sys.stdout
                if label == "quiet":
                    sys.stdout = devnull
                try:
                    t0 = time.perf_counter()
                    path = p.download_anpr_detector_v14_model(NAME)
                    best[label] = min(best[label], time.perf_counter() - t0)
                finally:
                    sys.stdout = shown
                assert os.path.getsize(path) == size

            t0 = time.perf_counter()
            plain_len = len(p.decrypt_file(path))
            best["check"] = min(best["check"], time.perf_counter() - t0)
            assert plain_len == size - len(pack_bytes(b"", FILE))

            t0 = time.perf_counter()
            plain_read(base + FILE, plain_dest)
            best["plain"] = min(best["plain"], time.perf_counter() - t0)
            assert os.path.getsize(plain_dest) == size
            os.remove(plain_dest)
    finally:
        if srv is not None:
            srv.terminate()
            srv.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    by_hand = best["plain"] + best["check"]
    ratio = best["module"] / by_hand
    print("file: %d MB, best of %d rounds" % (a.mb, a.rounds))
    print("module fetch: %.3f s (%.0f MB/s)" % (best["module"], a.mb / best["module"]))
    print("module fetch, progress line to %s: %.3f s" % (os.devnull, best["quiet"]))
    print("plain read:   %.3f s (%.0f MB/s)" % (best["plain"], a.mb / best["plain"]))
    print("check alone (read + decrypt of the copy): %.3f s, %.0f%% of the module fetch"
          % (best["check"], 100 * best["check"] / best["module"]))
    print("ratio module/(plain read + check): %.2fx (goal <= 1.25x): %s"
          % (ratio, "met" if ratio <= 1.25 else "NOT met"))


if __name__ == "__main__":
    main()
