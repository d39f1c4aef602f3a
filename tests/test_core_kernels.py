"""Rules of the core kernels that no engine test pins down on its own, through
the test-only module _core_test."""
import numpy as np
import pytest


def test_half_to_float_is_numpys_conversion_for_every_half(core):
    # NaN payloads and signs included: the fp16 box rows and the generic
    # per-element route (NumPy's own float()) must see the same values.
    halves = np.arange(65536, dtype=np.uint16).view(np.float16)
    want = halves.astype(np.float32).view(np.uint32)
    got = core.half_to_float_bits()
    assert got.dtype == np.uint32 and np.array_equal(got, want)


def _image(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]
RGBA = _image((33, 21, 4), 1)

# (image, normalised, packed for the vector loop); widths 10 and 21 leave
# pixels after the last block of eight
LAYOUTS = [
    pytest.param(_image((40, 70, 3)), True, True, id="packed-rgb"),
    pytest.param(_image((3, 10, 3), 2), True, True, id="packed-rgb-small"),
    pytest.param(RGBA[:, :, :3], True, True, id="rgb-in-4-bytes"),
    pytest.param(_image((40, 70, 3))[::2, ::3], True, False, id="strided"),
    pytest.param(_image((40, 70, 3))[::-1], True, True, id="rows-reversed"),
    pytest.param(_image((9, 11, 3))[:, ::2], True, False, id="strided-small"),
    pytest.param(_image((40, 70, 3)), False, True, id="packed-rgb-scaled"),
    pytest.param(RGBA, False, False, id="rgba-scaled"),
    pytest.param(_image((17, 19, 1)), False, False, id="grey-scaled"),
    pytest.param(_image((17, 19, 6)), False, False, id="six-channels-scaled"),
]


@pytest.mark.parametrize("path", ["automatic", "vector", "table", "scalar"])
@pytest.mark.parametrize("reverse", [True, False])
@pytest.mark.parametrize("image,normalised,packed", LAYOUTS)
def test_image_to_tensor_paths_give_numpys_values(core, image, normalised, packed, reverse, path):
    src = image[:, :, ::-1] if reverse else image
    if normalised:
        want = (src[:, :, :3].astype(np.float32) / np.float32(255.0) - np.float32(MEAN)) / np.float32(STD)
        got, taken = core.image_to_tensor_on(path, image, reverse, 255.0, MEAN, STD)
    else:
        want = src.astype(np.float32) / np.float32(255.0)
        got, taken = core.image_to_tensor_on(path, image, reverse, 255.0, None, None)
    assert np.array_equal(got.view(np.uint32), np.ascontiguousarray(want.transpose(2, 0, 1)).view(np.uint32))

    planes, pixels = want.shape[2], image.shape[0] * image.shape[1]
    vector = packed and planes == 3 and core.vector_image_path
    automatic = "vector" if vector else "table" if planes <= 4 and pixels >= 256 else "scalar"
    forced = {"vector": "vector" if vector else automatic,
              "table": "table" if planes <= 4 else automatic,
              "scalar": "scalar", "automatic": automatic}
    assert taken == forced[path]
