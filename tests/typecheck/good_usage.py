"""Every public call used as the README and help() show it: the type checker
must accept all of it. Type-checked only (tests/test_stubs.py), never run."""

from typing import List, Optional, Tuple

import numpy
from PIL import Image
from typing_extensions import assert_type

from velkaron_anpr import secret
from velkaron_anpr.picture_prep import CustomPicturePrep
from velkaron_anpr.utils import nms
from velkaron_anpr.velkaron_anpr_d import zv_anpr_d, zv_anpr_detector
from velkaron_anpr.velkaron_anpr_d_v14 import zv_anpr_detector_v14, zv_anpr_detector_v14_cpu
from velkaron_anpr.velkaron_anpr_p import (decrypt_file, download_anpr_detector_model,
                                           download_anpr_detector_v14_model, download_anpr_ocr_model,
                                           download_anpr_ocr_v14_model, download_anpr_ocr_v15_model)
from velkaron_anpr.velkaron_anpr_r import zv_anpr_ocr as legacy_ocr
from velkaron_anpr.velkaron_anpr_r import zv_anpr_r
from velkaron_anpr.velkaron_anpr_r_v14 import zv_anpr_ocr_v14
from velkaron_anpr.velkaron_anpr_r_v15 import zv_anpr_ocr_v15
from velkaron_anpr.velkaron_anpr_r_wrapper import zv_anpr_ocr


def readme_loop(image: numpy.ndarray) -> None:
    detector = zv_anpr_detector_v14("small_640p_fp32", backend="auto")
    reader = zv_anpr_ocr("small_int8", "kr")
    for rec in detector.detector(image):
        x1, y1, x2, y2 = map(int, rec["bbox"])
        text, confidence = reader.predict(image[y1:y2, x1:x2])
        print(text.upper(), confidence + 1, rec["score"] * 2.0, rec["class"].upper())
    crops = [image[:10, :20], image[10:, 20:]]
    for text, confidence in reader.predict(crops):
        print(text.lower(), confidence // 2)
    reader.set_region("eu")


def v14_v15(image: numpy.ndarray, plate: Image.Image) -> None:
    detector = zv_anpr_detector_v14("v14_small_640p_fp32", "cpu", 0.3, iou_thres=0.45)
    assert_type(detector.detector(plate)[0]["bbox"], List[float])
    assert detector.detector(None) == []
    direct = zv_anpr_detector_v14_cpu("small", "640p", backend="cpu", precision="fp32", conf_thres=0.25)
    direct.detector(image)
    v15 = zv_anpr_ocr_v15("small_int8", "kr", "cpu")
    v14 = zv_anpr_ocr_v14("v14_small_fp32", "Korea")
    assert_type(v15.predict(image), Tuple[str, int])
    assert_type(v15.predict(plate), Tuple[str, int])
    assert_type(v14.predict([image]), List[Tuple[str, int]])
    assert_type(zv_anpr_ocr("small_fp32", "kr", version="v14", backend="cpu").predict(image), Tuple[str, int])
    zv_anpr_ocr("small_int8", "kr", None, None)


def legacy(image: numpy.ndarray, plate: Image.Image, model: bytes) -> None:
    detector = zv_anpr_detector("v11_small", conf_thres=0.5, iou_thres=0.4)
    for rec in detector.detector(image):
        x1, y1, x2, y2 = rec["box"]
        print(x1 + y1 + x2 + y2, rec["score"], rec["class_id"] + 1)
    engine = zv_anpr_d(model, 0.7, 0.5, "v10_small")
    engine.conf_threshold = 0.25
    engine.iou_threshold = engine.conf_threshold * 2
    assert_type(engine.detect_objects(image)[0]["class_id"], int)

    reader = legacy_ocr("eu")
    text, confidence = reader.predict(plate)
    assert_type(text, Optional[str])
    if text is not None:
        print(text.upper(), confidence + 1)
    assert_type(reader.inference.predict_beam(plate), Tuple[Optional[str], int])
    own = zv_anpr_r(b"cfg", b"prep", b"encoder", b"decoder", verbose=1)
    own.predict(plate)
    own.infer_image_to_text(plate)

    prep = CustomPicturePrep({"size": {"height": 32, "width": 64}})
    pixels = prep(plate)["pixel_values"][0]
    assert_type(pixels, numpy.ndarray)
    prep.rescale(prep.normalize(numpy.asarray(prep.resize(prep.center_crop(plate)))))


def provisioning_and_utils(boxes: numpy.ndarray, scores: numpy.ndarray) -> None:
    assert_type(decrypt_file(download_anpr_detector_v14_model("small_640p_fp32")), bytes)
    assert_type(download_anpr_detector_model("v11_small"), str)
    model, config = download_anpr_ocr_v15_model("small_int8")
    paths: List[str] = download_anpr_ocr_v14_model("small_fp32") + download_anpr_ocr_model("eu")
    print(model, config, paths)
    keep = nms(boxes, scores, 0.5)
    print(boxes[keep])


def security() -> None:
    secret.token_signing_key = bytes(20)
    secret.master_seed_codes = [65, 66]
    secret.vault_seed_codes = [67]
    secret.vault_password = b"dev only"
    engine = secret.SecurityEngine()
    token = engine.encrypt_sensitive_data("plate")
    assert_type(engine.decrypt_sensitive_data(token), Optional[str])
    vault = secret.KeyVault()
    if vault.unlock_vault("password"):
        vault.store_secret(key="plate", value="hello")
        print(vault.retrieve_secret("plate"))
    tokens = secret.TokenEngine()
    signed = tokens.generate_auth_token("user", password="unused")
    assert tokens.validate_auth_token(signed)
