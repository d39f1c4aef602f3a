"""The main job end to end on the local demo deployment.

Builds small demo models, packs them into encrypted model files, serves them on
the development model server (the base URL of deploy/dev-settings.json) and
fetches one through plain HTTP.
"""

import os
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from kit import models  # noqa: E402
from kit.server import BASE_URL, ModelServer  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as tmp:
        server = ModelServer(os.path.join(tmp, "models"))
        try:
            det = models.detector_v14_model([[0.5, 0.5, 0.2, 0.1, 0.8]], size=640)
            (path,) = models.serve_model_set(server, "detector_v14", "small_640p_fp32", [det])
            name = os.path.basename(path)
            print("serving %s (%d bytes) at %s" % (name, os.path.getsize(path), BASE_URL))
            with urllib.request.urlopen(BASE_URL + name, timeout=5) as r:
                print("fetched %d bytes, Last-Modified %s" % (len(r.read()), r.headers["Last-Modified"]))
        finally:
            server.close()


if __name__ == "__main__":
    main()
