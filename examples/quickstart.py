"""The main job end to end on the local demo deployment.

Builds two small demo models (a v14 plate detector and a v15 plate reader),
packs them into encrypted model files, serves them on the development model
server (the base URL of deploy/dev-settings.json), then detects the plate on a
generated street image and reads the cropped plate, printing every download
step with VELKARON_VERBOSE=1. The model cache is a throwaway folder.
"""

import json
import os
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import demo_models as models  # noqa: E402
from pack_model import load_settings  # noqa: E402
from serve_models import BackgroundServer  # noqa: E402

PLATE = "12가3456"
# Reader ids 0 to 3 are special (3 ends the text); characters start at 4.
VOCAB = ["<pad>", "<s>", "</s>", "<end>"] + list("0123456789") + ["가", "나", "다"]


def demo_reader():
    ids = [VOCAB.index(ch) for ch in PLATE] + [3]
    logits = np.full((len(ids), len(VOCAB)), -4.0, np.float32)
    logits[np.arange(len(ids)), ids] = 6.0
    config = {
        "vocab": VOCAB,
        "national_mappings": {"kr": [3] + list(range(4, len(VOCAB)))},  # the end id must stay allowed
        "mean": [0.5, 0.5, 0.5],
        "std": [0.5, 0.5, 0.5],
        "input_size": [32, 128],
        "max_seq_length": len(ids),
    }
    return models.reader_model(logits, 32, 128), json.dumps(config).encode()


def street_image():
    img = np.full((720, 1280, 3), (70, 80, 90), np.uint8)
    img[324:396, 512:768] = (235, 235, 235)  # the plate the demo detector reports
    return img


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = os.path.join(tmp, "home")  # a throwaway model cache
        os.environ["VELKARON_VERBOSE"] = "1"
        try:
            server = BackgroundServer(os.path.join(tmp, "models"), load_settings()["base_url"])
        except OSError as e:  # the demo port is taken: say what to do, not a traceback
            sys.exit("quickstart: %s" % e.strerror)
        try:
            det = models.detector_v14_model([[0.5, 0.5, 0.2, 0.1, 0.8]], size=640)
            models.serve_model_set(server, "detector_v14", "small_640p_fp32", [det])
            models.serve_model_set(server, "reader_v15", "small_int8", list(demo_reader()), version=2)

            from velkaron_anpr.velkaron_anpr_p import decrypt_file, download_anpr_detector_v14_model
            from velkaron_anpr.velkaron_anpr_d_v14 import zv_anpr_detector_v14
            from velkaron_anpr.velkaron_anpr_r_wrapper import zv_anpr_ocr

            print("== provisioning: fetch and decrypt one model file")
            path = download_anpr_detector_v14_model("small_640p_fp32")
            print("decrypted %d bytes from %s" % (len(decrypt_file(path)), path))

            print("\n== detection")
            detector = zv_anpr_detector_v14("small_640p_fp32", backend="cpu")
            img = street_image()
            records = detector.detector(img)
            for rec in records:
                print(rec)

            print("\n== reading")
            reader = zv_anpr_ocr("small_int8", "kr")
            for rec in records:
                x1, y1, x2, y2 = (int(round(v)) for v in rec["bbox"])
                text, confidence = reader.predict(img[y1:y2, x1:x2])
                print("plate %r read as %r with %d%% confidence" % (rec["bbox"], text, confidence))
        finally:
            server.close()


if __name__ == "__main__":
    main()
