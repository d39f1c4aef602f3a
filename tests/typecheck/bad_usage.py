"""Wrong calls: the type checker must report an error on each line marked
"# error", and on no other. Type-checked only (tests/test_stubs.py), never run."""

import numpy
from PIL import Image

from velkaron_anpr import secret
from velkaron_anpr.picture_prep import CustomPicturePrep
from velkaron_anpr.utils import nms
from velkaron_anpr.velkaron_anpr_d import zv_anpr_detector
from velkaron_anpr.velkaron_anpr_d_v14 import zv_anpr_detector_v14
from velkaron_anpr.velkaron_anpr_r import zv_anpr_ocr as legacy_ocr
from velkaron_anpr.velkaron_anpr_r_wrapper import zv_anpr_ocr


def wrong(image: numpy.ndarray, plate: Image.Image) -> None:
    reader = zv_anpr_ocr("small_int8", "kr")
    reader.predict([image]).upper()  # error: a list of crops gives a list
    text, confidence = reader.predict(image)
    confidence.upper()  # error: the confidence is an int
    reader.predict(image, image)  # error: one argument
    reader.predict(images=image)  # error: positional only
    zv_anpr_ocr(5, "kr")  # error: the model name is a str
    detector = zv_anpr_detector_v14("small_640p_fp32")
    detector.detector(image)[0]["box"]  # error: the v14 record has "bbox"
    zv_anpr_detector_v14("small_640p_fp32", "cpu", "0.25")  # error: a threshold is a number
    zv_anpr_detector("v11_small").detector(plate)  # error: the legacy detector takes an array
    zv_anpr_detector("v11_small").detector(image)[0]["bbox"]  # error: the legacy record has "box"
    legacy_text, _ = legacy_ocr("eu").predict(plate)
    legacy_text.upper()  # error: the legacy text may be None
    legacy_ocr("eu").predict(image)  # error: the legacy reader takes a Pillow image
    CustomPicturePrep({})(image)  # error: the preprocessor takes a Pillow image
    nms(image, image)  # error: the IoU threshold is required
    secret.SecurityEngine().encrypt_sensitive_data(b"plate")  # error: text, not bytes
