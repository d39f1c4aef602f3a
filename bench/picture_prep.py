"""normalize + rescale of a uint8 image: CustomPicturePrep against NumPy's
whole-array expressions of the same steps, side by side in one run. Goals: at
least 3x faster on a 384 x 384 plate image, 5x on a 1080p frame (where fresh
50 MB buffers would cost more than the arithmetic). Then the whole call
(resize to 384 x 384 with the bilinear filter, normalize, rescale) of a 1080p
image, with the Pillow version and whether the native resampler ran.

Run: PYTHONPATH=src python bench/picture_prep.py
"""

import os
import sys
import timeit

import numpy as np
from PIL import Image

from velkaron_anpr.picture_prep import CustomPicturePrep

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import resampler_line, verdict  # noqa: E402

CFG = {
    "crop_size": 384, "do_center_crop": False, "do_normalize": True, "do_rescale": True, "do_resize": False,
    "image_mean": [0.485, 0.456, 0.406], "image_std": [0.229, 0.224, 0.225], "resample": 2,
    "rescale_factor": 1 / 255, "size": {"height": 384, "width": 384},
}


def numpy_steps(image):
    mean = np.array(CFG["image_mean"], dtype=np.float64).reshape(1, 1, -1)
    std = np.array(CFG["image_std"], dtype=np.float64).reshape(1, 1, -1)
    data = image.astype(np.float64)
    result = (data - mean) / std
    if not np.isfinite(result).all():
        raise ValueError("Normalization produced invalid values")
    factor = float(CFG["rescale_factor"])
    result = result * factor
    if not np.isfinite(result).all():
        raise ValueError("Rescaling produced invalid values")
    return result


def numpy_call(image):
    size = (CFG["size"]["width"], CFG["size"]["height"])
    array = numpy_steps(np.array(image.copy().resize(size, resample=CFG["resample"]), dtype=np.uint8))
    return np.transpose(array, (2, 0, 1)).astype(np.float32)


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    prep = CustomPicturePrep(CFG)
    print("normalize + rescale")
    for shape, goal, number in (((384, 384, 3), 3.0, 100), ((1080, 1920, 3), 5.0, 3)):
        image = np.random.default_rng(0).integers(0, 256, shape, dtype=np.uint8)

        def ours():
            return prep.rescale(prep.normalize(image))

        def reference():
            return numpy_steps(image)

        assert ours().tobytes() == reference().tobytes(), "results differ"
        t_ours, t_numpy = best(ours, number), best(reference, number)
        ratio = t_numpy / t_ours
        print(f"  {str(shape):16s} CustomPicturePrep {t_ours * 1e3:8.3f} ms   NumPy {t_numpy * 1e3:8.3f} ms   "
              f"ratio {ratio:.1f}x (goal {goal:.0f}x) {verdict(ratio, goal)}")

    frame = Image.fromarray(np.random.default_rng(1).integers(0, 256, (1080, 1920, 3), dtype=np.uint8))
    call = dict(CFG, do_resize=True)
    prep = CustomPicturePrep(call)
    got = prep(frame)["pixel_values"][0]
    assert got.tobytes() == numpy_call(frame).tobytes(), "results differ"
    print(f"whole call on a 1080p image, resized to 384 x 384 (resample={CFG['resample']}): "
          + resampler_line(lambda: prep(frame)))
    t_ours, t_numpy = best(lambda: prep(frame), 5), best(lambda: numpy_call(frame), 5)
    print(f"  CustomPicturePrep {t_ours * 1e3:8.3f} ms   Pillow + NumPy {t_numpy * 1e3:8.3f} ms   "
          f"ratio {t_numpy / t_ours:.1f}x")


if __name__ == "__main__":
    main()
