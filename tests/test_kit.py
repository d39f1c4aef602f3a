"""The test kit: model builders, packing and the model server."""

import os
import urllib.error
import urllib.request

import numpy as np
import pytest

import velkaron_tessaly

from kit import models
from kit.server import BASE_URL, SETTINGS


def test_kit_models_run_and_server_serves(server):
    import onnxruntime as ort

    reader = models.reader_model(np.eye(5, dtype=np.float32)[:3], height=8, width=16)
    sess = ort.InferenceSession(reader, providers=["CPUExecutionProvider"])
    out = sess.run(None, {"input": np.zeros((4, 3, 8, 16), np.float32)})[0]
    assert out.shape == (4, 3, 5)
    det = models.detector_v14_model([[0.5, 0.5, 0.1, 0.1, 0.9]], size=32)
    sess = ort.InferenceSession(det, providers=["CPUExecutionProvider"])
    assert sess.run(None, {"images": np.zeros((1, 3, 32, 32), np.float32)})[0].shape == (1, 1, 5)

    paths = models.serve_model_set(server, "reader_v15", "small_int8", [reader, b"{}"], version=2)
    assert paths[0].endswith(os.path.join("v15", "velkaron_anpr_r_v15_small_int8.dat"))
    url = BASE_URL
    with urllib.request.urlopen(url + "v15/velkaron_anpr_r_v15_small_int8_config.dat", timeout=5) as r:
        body = r.read()
        assert r.headers["Last-Modified"] and int(r.headers["Content-Length"]) == len(body)
    key = SETTINGS["model_key_first"] + SETTINGS["model_key_second"]
    assert velkaron_tessaly.zv_tessaly(key).decrypt_data(body, "velkaron_anpr_r_v15_small_int8_config.dat") == b"{}"
    server.set(status={"HEAD": 404})
    req = urllib.request.Request(url + "v15/velkaron_anpr_r_v15_small_int8.dat", method="HEAD")
    with pytest.raises(urllib.error.HTTPError):
        urllib.request.urlopen(req, timeout=5)
