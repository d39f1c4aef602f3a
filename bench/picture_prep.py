"""normalize + rescale of a 384 x 384 x 3 uint8 plate image: CustomPicturePrep
against NumPy's whole-array expressions of the same steps, side by side in one
run. Goal: at least 3x faster.

Run: PYTHONPATH=src python bench/picture_prep.py
"""

import timeit

import numpy as np

from velkaron_anpr.picture_prep import CustomPicturePrep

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


def main():
    image = np.random.default_rng(0).integers(0, 256, (384, 384, 3), dtype=np.uint8)
    prep = CustomPicturePrep(CFG)

    def ours():
        return prep.rescale(prep.normalize(image))

    def reference():
        return numpy_steps(image)

    assert ours().tobytes() == reference().tobytes(), "results differ"
    runs = 200
    t_ours = min(timeit.repeat(ours, number=runs, repeat=5)) / runs
    t_numpy = min(timeit.repeat(reference, number=runs, repeat=5)) / runs
    ratio = t_numpy / t_ours
    print(f"normalize + rescale, (384, 384, 3) uint8")
    print(f"  CustomPicturePrep: {t_ours * 1e3:8.3f} ms")
    print(f"  NumPy expressions: {t_numpy * 1e3:8.3f} ms")
    print(f"  ratio: {ratio:.1f}x (goal >= 3x) {'met' if ratio >= 3 else 'NOT met'}")


if __name__ == "__main__":
    main()
