"""Image preprocessing: configuration, image validation, the pipeline and the
four transforms. Array results are compared bit for bit with NumPy computing
the same formulas in float64."""

import collections
import gc
import io
import re
import types
import weakref

import numpy as np
import pytest
from PIL import Image

from velkaron_anpr import picture_prep
from velkaron_anpr.picture_prep import CustomPicturePrep

from kit.pillow_watch import pillow_resizes


def make_cfg(**changes):
    cfg = {
        "crop_size": 50,
        "do_center_crop": False,
        "do_normalize": False,
        "do_rescale": False,
        "do_resize": False,
        "image_mean": [0.5, 0.5, 0.5],
        "image_std": [0.5, 0.5, 0.5],
        "resample": Image.BILINEAR,
        "rescale_factor": 1 / 255,
        "size": {"height": 32, "width": 128},
    }
    cfg.update(changes)
    return cfg


def prep_with(**changes):
    return CustomPicturePrep(make_cfg(**changes))


def exact(text):
    return "^" + re.escape(text) + "$"


def same_bits(a, b):
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype == np.longdouble:  # padding bytes carry no value
        return np.array_equal(a, b)
    return a.tobytes() == b.tobytes()


def rgb_image(width=7, height=5, seed=0):
    rng = np.random.default_rng(seed)
    return Image.fromarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8), "RGB")


def numpy_normalize(arr, mean, std):
    data = arr.astype(np.float64)
    mean, std = np.array(mean, dtype=np.float64), np.array(std, dtype=np.float64)
    if data.ndim == 3:
        mean, std = mean.reshape(1, 1, -1), std.reshape(1, 1, -1)
    else:
        mean, std = mean[0], std[0]
    return (data - mean) / std


# ------------------------------------------------------------- the module --
def test_module_names_and_class_shape():
    assert picture_prep.__all__ == ["CustomPicturePrep"]
    assert picture_prep.np is np and picture_prep.Image is Image
    assert CustomPicturePrep.__module__ + "." + CustomPicturePrep.__qualname__ == \
        "velkaron_anpr.picture_prep.CustomPicturePrep"
    p = prep_with()
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.other = 1

    class Derived(CustomPicturePrep):
        pass

    assert isinstance(Derived(make_cfg()), CustomPicturePrep)


# ------------------------------------------------------------ construction --
def test_plain_dict_is_copied_shallowly():
    cfg = make_cfg()
    p = CustomPicturePrep(cfg=cfg)
    assert p.cfg == cfg and p.cfg is not cfg
    cfg["extra"] = 1
    del cfg["resample"]
    cfg["size"]["height"] = 64
    assert "extra" not in p.cfg and "resample" in p.cfg
    assert p.cfg["size"]["height"] == 64
    assert p.expected_keys == ["crop_size", "do_center_crop", "do_normalize", "do_rescale", "do_resize",
                               "image_mean", "image_std", "resample", "rescale_factor", "size"]


def test_to_dict_provider_is_taken_first_and_stored_as_is():
    inner = make_cfg()

    class DotMapLike:
        def toDict(self):
            return inner

    class DictWithToDict(dict):
        def toDict(self):
            return inner

    assert CustomPicturePrep(DotMapLike()).cfg is inner
    assert CustomPicturePrep(DictWithToDict(make_cfg(crop_size=7))).cfg is inner

    class InheritsCopy(dict):
        pass

    assert type(CustomPicturePrep(InheritsCopy(make_cfg())).cfg) is dict


@pytest.mark.parametrize("arg, error, text", [
    ([1, 2], TypeError, "Expected dict or DotMap, got list"),
    (None, TypeError, "Expected dict or DotMap, got NoneType"),
    (collections.OrderedDict(make_cfg()), TypeError, "Expected dict, got collections.OrderedDict"),
    (types.SimpleNamespace(toDict=lambda: [1]), TypeError, "Expected dict, got list"),
    (types.SimpleNamespace(toDict=lambda: None), TypeError, "argument of type 'NoneType' is not iterable"),
])
def test_construction_refusals(arg, error, text):
    with pytest.raises(error, match=exact(text)):
        CustomPicturePrep(arg)


def test_attribute_test_only_swallows_attribute_error():
    class Broken:
        @property
        def toDict(self):
            raise RuntimeError("lookup broke")

    with pytest.raises(RuntimeError, match="lookup broke"):
        CustomPicturePrep(Broken())


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "missing 1 required positional argument: '{name}'"),
    ((1, 2), {}, "takes 2 positional arguments but 3 were given"),
    ((1,), {"{name}": 1}, "got multiple values for argument '{name}'"),
    ((1, 2), {"other": 1}, "got an unexpected keyword argument 'other'"),
])
def test_init_and_call_argument_errors_are_pythons(args, kwargs, text):
    p = prep_with()
    for method, name in ((p.__init__, "cfg"), (p, "image")):
        qual = "__init__" if name == "cfg" else "__call__"
        with pytest.raises(TypeError, match=exact(qual + "() " + text.format(name=name))):
            method(*args, **{k.format(name=name): v for k, v in kwargs.items()})


def test_failed_construction_keeps_fields_set_and_init_repeats():
    p = CustomPicturePrep.__new__(CustomPicturePrep)
    assert p.cfg is None and p.expected_keys is None
    with pytest.raises(ValueError):
        p.__init__(make_cfg(rescale_factor=0))
    assert p.cfg["rescale_factor"] == 0 and len(p.expected_keys) == 10
    p.__init__(make_cfg(crop_size=9))
    assert p.cfg["crop_size"] == 9


def missing(key):
    def change(cfg):
        del cfg[key]
    return change


def setter(path, value):
    def change(cfg):
        target = cfg
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def drop(path):
    def change(cfg):
        del cfg[path[0]][path[1]]
    return change


VALIDATION_CASES = [
    # (change, message or None when it passes)
    (missing("crop_size"), "Missing required key 'crop_size' in configuration"),
    (lambda c: (c.pop("crop_size"), c.pop("size")), "Missing required key 'crop_size' in configuration"),
    (missing("resample"), "Missing required key 'resample' in configuration"),
    (setter(["size"], [32, 128]), "Configuration 'size' must be a dictionary"),
    (drop(["size", "width"]), "Configuration 'size' must contain 'height' and 'width' keys"),
    (setter(["size", "height"], 224.0), "Image height and width must be integers"),
    (setter(["size", "width"], 0), "Image height and width must be positive"),
    (setter(["size", "height"], 8193), "Image dimensions too large (max: 8192x8192)"),
    (setter(["size"], {"height": 8192, "width": 8192}), None),
    (setter(["size", "height"], True), None),
    (setter(["image_mean"], np.array([0.5, 0.5, 0.5])), "Configuration 'image_mean' must be a list/tuple with 3 values"),
    (setter(["image_mean"], [0.5] * 4), "Configuration 'image_mean' must be a list/tuple with 3 values"),
    (setter(["image_mean"], (0.1, 0.2, 0.3)), None),
    (setter(["image_std"], "abc"), "Configuration 'image_std' must be a list/tuple with 3 values"),
    (setter(["image_mean", 1], "0.5"), "Mean and std values must be numbers (channel 1)"),
    (setter(["image_mean"], [-10.0, np.float64(1.0), 10]), None),
    (setter(["image_mean", 2], 10.5), "Suspicious mean value: 10.5 (channel 2)"),
    (setter(["image_std", 0], 0), "Invalid std value: 0 (channel 0)"),
    (setter(["image_std"], [10.0, 10.0, 10.0]), None),
    (setter(["image_std", 1], 10.01), "Invalid std value: 10.01 (channel 1)"),
    # all three checks of channel 0 run before channel 1
    (lambda c: (setter(["image_std", 0], -1)(c), setter(["image_mean", 1], 11)(c)),
     "Invalid std value: -1 (channel 0)"),
    (setter(["rescale_factor"], "0.5"), "Rescale factor must be a number"),
    (setter(["rescale_factor"], 0), "Invalid rescale factor: 0"),
    (setter(["rescale_factor"], 10.5), "Invalid rescale factor: 10.5"),
    (setter(["rescale_factor"], 10.0), None),
    (setter(["crop_size"], {"height": 32}), "Crop size dict must contain 'height' and 'width' keys"),
    (setter(["crop_size"], {"height": 32, "width": "64"}), "Crop dimensions must be integers"),
    (setter(["crop_size"], {"height": 0, "width": 64}), "Crop dimensions must be positive"),
    (setter(["crop_size"], {"height": 32, "width": 8193}), "Crop dimensions too large"),
    (setter(["crop_size"], {"height": 8192, "width": 8192}), None),
    (setter(["crop_size"], 224), None),
    (setter(["crop_size"], 0), "Invalid crop size"),
    (setter(["crop_size"], 8193), "Invalid crop size"),
    (setter(["crop_size"], 224.0), "Crop size must be int or dict with height/width"),
]


@pytest.mark.parametrize("change, message", VALIDATION_CASES)
def test_validation_rules(change, message):
    cfg = make_cfg()
    change(cfg)
    if message is None:
        CustomPicturePrep(cfg)
    else:
        with pytest.raises(ValueError, match=exact(message)):
            CustomPicturePrep(cfg)


# -------------------------------------------------------------- properties --
def test_property_assignment_rules():
    p = prep_with()
    before = p.cfg

    class MyDict(dict):
        pass

    long_name = type("N" * 250, (), {})
    for value, text in [(MyDict(), "Expected dict, got MyDict"), ([1], "Expected dict, got list"),
                        (long_name(), "Expected dict, got " + "N" * 200)]:
        with pytest.raises(TypeError, match=exact(text)):
            p.cfg = value
        assert p.cfg is before
    with pytest.raises(TypeError, match=exact("Expected list, got tuple")):
        p.expected_keys = ("size",)

    incomplete = {"size": 1}
    p.cfg = incomplete  # nothing validates again
    assert p.cfg is incomplete
    keys = ["x"]
    p.expected_keys = keys
    assert p.expected_keys is keys
    del p.cfg
    del p.expected_keys
    assert p.cfg is None and p.expected_keys is None
    p.cfg = None
    assert p.cfg is None


@pytest.mark.parametrize("call", [
    lambda: CustomPicturePrep.cfg.fget(5),
    lambda: CustomPicturePrep.cfg.fset(5, {}),
    lambda: CustomPicturePrep.expected_keys.fdel([]),
    lambda: CustomPicturePrep.__init__(5, make_cfg()),
    lambda: CustomPicturePrep.__call__(5, rgb_image()),
    lambda: CustomPicturePrep.normalize(object(), np.zeros((2, 2))),
    lambda: CustomPicturePrep.rescale("x", np.zeros(2)),
    lambda: CustomPicturePrep.center_crop(5, rgb_image()),
    lambda: CustomPicturePrep.resize(5, rgb_image()),
])
def test_foreign_self_is_refused_not_written_to(call):
    with pytest.raises(TypeError, match="^descriptor '.*' for 'CustomPicturePrep' objects doesn't apply to a "):
        call()


def test_fields_take_part_in_garbage_collection():
    class Marker:
        pass

    marker = Marker()
    ref = weakref.ref(marker)
    p = prep_with()
    p.cfg["marker"] = marker
    p.cfg["self"] = p  # a cycle through the instance
    keys = [p]
    p.expected_keys = keys
    assert any(o is p.cfg for o in gc.get_referents(p))
    del p, marker, keys
    gc.collect()
    assert ref() is None


# -------------------------------------------------------- image validation --
class FakeSized(Image.Image):
    """A real 1 x 1 image that reports another size, for the size limits."""

    fake_size = (1, 1)

    @property
    def size(self):
        return self.fake_size


def sized(width, height):
    im = Image.new("L", (1, 1), 7)
    im.__class__ = FakeSized
    im.fake_size = (width, height)
    return im


@pytest.mark.parametrize("image, text", [
    (np.zeros((4, 4, 3), np.uint8), "Expected PIL.Image.Image, got <class 'numpy.ndarray'>"),
    (None, "Expected PIL.Image.Image, got <class 'NoneType'>"),
    (Image.new("P", (4, 4)), "Unsupported image mode: P"),
    (Image.new("LA", (4, 4)), "Unsupported image mode: LA"),
    (Image.new("CMYK", (4, 4)), "Unsupported image mode: CMYK"),
    (Image.new("I;16", (4, 4)), "Unsupported image mode: I;16"),
    (sized(16385, 16384), "Image too large (max: 16384x16384)"),
    (sized(16384, 16385), "Image too large (max: 16384x16384)"),
    (sized(0, 5), "Image dimensions must be positive"),
])
def test_refused_images_are_not_wrapped(image, text):
    with pytest.raises(ValueError, match=exact(text)):
        prep_with(do_normalize=True)(image)


def test_largest_image_passes_validation():
    out = prep_with()(sized(16384, 16384))
    assert out["pixel_values"][0].shape == (1, 1)


def posing_as(cls, mode="RGB"):
    im = Image.new(mode, (4, 4))
    im.__class__ = cls
    im.fake_size = (4, 4)
    return im


def test_verify_failure_is_corruption_and_load_failure_passes_unchanged():
    class Corrupt(FakeSized):
        def verify(self):
            raise OSError("bad chunk")

    class Unloadable(FakeSized):
        def load(self):
            raise OSError("cannot load")

    with pytest.raises(ValueError, match=exact("Image appears to be corrupted")) as ei:
        prep_with()(posing_as(Corrupt))
    assert isinstance(ei.value.__context__, OSError)
    with pytest.raises(OSError, match=exact("cannot load")):
        prep_with()(posing_as(Unloadable))

    good = io.BytesIO()
    rgb_image(20, 20).save(good, "PNG")
    truncated = io.BytesIO(good.getvalue()[:-30])
    with pytest.raises(ValueError, match=exact("Image appears to be corrupted")):
        prep_with()(Image.open(truncated))


def test_images_opened_from_files_are_processed(tmp_path):
    source = rgb_image(12, 9)
    path = tmp_path / "plate.png"
    source.save(path)
    buffer = io.BytesIO(path.read_bytes())
    expected = prep_with(do_normalize=True)(source)["pixel_values"][0]
    loaded = Image.open(path)
    loaded.load()  # pixels decoded, file closed: nothing left to verify
    for opened in (Image.open(path), Image.open(buffer), loaded):
        got = prep_with(do_normalize=True)(opened)["pixel_values"][0]
        assert same_bits(got, expected)
        assert np.array_equal(np.array(opened), np.array(source))  # still usable by the caller
    closed = Image.open(path)
    closed.close()  # file gone before its pixels were read
    with pytest.raises(ValueError, match=exact("Image appears to be corrupted")):
        prep_with()(closed)


# ---------------------------------------------------------------- pipeline --
def test_all_flags_off_gives_pixel_values_channels_first():
    im = rgb_image(7, 5)
    out = prep_with()(image=im)
    assert list(out) == ["pixel_values"] and len(out["pixel_values"]) == 1
    arr = out["pixel_values"][0]
    assert arr.dtype == np.float32 and arr.shape == (3, 5, 7)
    assert np.array_equal(arr, np.array(im).transpose(2, 0, 1).astype(np.float32))


@pytest.mark.parametrize("normalize, rescale", [(False, True), (True, False), (True, True)])
def test_element_values_by_flags(normalize, rescale):
    mean, std, factor = [0.5, 0.25, 0.125], [0.5, 0.3, 0.7], 1 / 255
    pixels = np.array([[[255, 0, 128], [1, 254, 77]]], np.uint8)
    im = Image.fromarray(pixels, "RGB")
    p = prep_with(do_normalize=normalize, do_rescale=rescale, image_mean=mean, image_std=std,
                  rescale_factor=factor)
    ref = pixels.astype(np.float64)
    if normalize:
        ref = numpy_normalize(pixels, mean, std)
    if rescale:
        ref = ref * factor
    got = p(im)["pixel_values"][0]
    assert same_bits(got, np.transpose(ref, (2, 0, 1)).astype(np.float32))
    if normalize and rescale:
        assert got[0, 0, 0] == np.float32(((255 - 0.5) / 0.5) * (1 / 255))  # about 1.9961, not 1.0
        assert abs(got[0, 0, 0] - 1.9961) < 1e-4


def test_modes_rgba_and_l():
    rgba = Image.fromarray(np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4), "RGBA")
    assert prep_with()(rgba)["pixel_values"][0].shape == (4, 2, 3)
    try:
        np.zeros((2, 3, 4)) - np.zeros((1, 1, 3))
    except ValueError as e:
        numpy_text = str(e)
    with pytest.raises(ValueError, match=exact("Image processing failed: Image normalization failed: " + numpy_text)):
        prep_with(do_normalize=True)(rgba)

    grey = np.array([[0, 100, 255], [3, 4, 5]], np.uint8)
    p = prep_with(do_normalize=True, image_mean=[0.3, 9.0, 9.0], image_std=[0.2, 9.0, 9.0])
    got = p(Image.fromarray(grey, "L"))["pixel_values"][0]
    assert same_bits(got, ((grey.astype(np.float64) - 0.3) / 0.2).astype(np.float32))


def test_crop_then_resize_and_caller_image_unchanged():
    im = rgb_image(101, 81)
    before = im.tobytes()
    p = prep_with(do_center_crop=True, do_resize=True, do_normalize=True, do_rescale=True)
    got = p(im)["pixel_values"][0]
    assert im.tobytes() == before and im.size == (101, 81)
    ref_img = im.crop((25, 15, 75, 65)).resize((128, 32), resample=Image.BILINEAR)
    ref = numpy_normalize(np.array(ref_img), [0.5] * 3, [0.5] * 3) * (1 / 255)
    assert same_bits(got, np.transpose(ref, (2, 0, 1)).astype(np.float32))


def test_invalid_values_after_float32_and_wrapped_transform_errors():
    p = prep_with(do_normalize=True)
    p.cfg["image_std"] = [1e-300, 1.0, 1.0]  # finite in float64, infinite in float32
    with pytest.raises(ValueError, match=exact("Image processing failed: Processed image contains invalid values")), \
            pytest.warns(RuntimeWarning, match="overflow"):
        p(rgb_image())

    p = prep_with(do_center_crop=True, crop_size=224)
    with pytest.raises(ValueError, match=exact("Image processing failed: Crop size (224x224) larger than image (7x5)")) as ei:
        p(rgb_image())
    assert isinstance(ei.value.__context__, ValueError)

    p.cfg = None
    with pytest.raises(ValueError, match="^Image processing failed: "):
        p(rgb_image())


def test_final_finiteness_test_is_numpys_for_array_subclasses():
    class Masking(CustomPicturePrep):
        def rescale(self, image):
            out = np.ma.masked_array(image.astype(np.float64))
            out[0, 0, 0] = np.nan
            out[0, 0, 0] = np.ma.masked  # a masked NaN counts as finite
            return out

    got = Masking(make_cfg(do_rescale=True))(rgb_image(3, 2))["pixel_values"][0]
    assert type(got) is np.ma.MaskedArray and got.mask[0, 0, 0]


def test_methods_are_looked_up_on_the_instance():
    seen = []

    class Derived(CustomPicturePrep):
        def rescale(self, image):
            seen.append(image.copy())
            return image * 2

    p = Derived(make_cfg(do_normalize=True, do_rescale=True))
    im = rgb_image(3, 2)
    got = p(im)["pixel_values"][0]
    normalized = numpy_normalize(np.array(im), [0.5] * 3, [0.5] * 3)
    assert same_bits(seen[0], normalized)
    assert same_bits(got, np.transpose(normalized * 2, (2, 0, 1)).astype(np.float32))


def test_flags_read_at_every_call():
    p = prep_with(do_center_crop=True, do_resize=True, do_normalize=True, do_rescale=True)
    im = rgb_image(101, 81)
    p.cfg = {"crop_size": 1}  # no flags: every step skipped
    assert same_bits(p(im)["pixel_values"][0], np.array(im).transpose(2, 0, 1).astype(np.float32))
    p.cfg = make_cfg(do_rescale="yes", do_normalize="")
    assert same_bits(p(im)["pixel_values"][0],
                     np.transpose(np.array(im) * (1 / 255), (2, 0, 1)).astype(np.float32))


# ------------------------------------------------------------- center_crop --
class Recorder:
    """An object with the image methods the transforms use."""

    def __init__(self, width, height):
        self.size = (width, height)
        self.calls = []

    def crop(self, box):
        self.calls.append(box)
        return "cropped"

    def resize(self, size, resample):
        self.calls.append((size, resample))
        return "resized"


@pytest.mark.parametrize("crop_size, size, box", [
    (50, (101, 81), (25, 15, 75, 65)),
    ({"height": 32, "width": 64}, (100, 50), (18, 9, 82, 41)),
    ({"height": 50, "width": 100}, (100, 50), (0, 0, 100, 50)),
    (True, (3, 3), (1, 1, 2, 2)),
])
def test_center_crop_boxes(crop_size, size, box):
    p = prep_with()
    p.cfg["crop_size"] = crop_size
    image = Recorder(*size)
    assert p.center_crop(image) == "cropped" and image.calls == [box]


def test_center_crop_on_pillow_image():
    im = rgb_image(101, 81)
    out = prep_with().center_crop(im)
    assert out.size == (50, 50) and out.tobytes() == im.crop((25, 15, 75, 65)).tobytes()


class Overflowing(int):
    def __sub__(self, other):
        raise OverflowError("too big to subtract")


class Dividing(int):
    def __sub__(self, other):
        raise ZeroDivisionError("odd")


@pytest.mark.parametrize("crop_size, size, error, text", [
    (224, (200, 300), ValueError, "Crop size (224x224) larger than image (200x300)"),
    ({"height": 400, "width": 100}, (200, 300), ValueError, "Crop size (100x400) larger than image (200x300)"),
    (224.0, (300, 300), ValueError, "Invalid crop_size configuration"),
    (10, (0, 300), ValueError, "Invalid image dimensions for cropping"),
    (10, (300, -1), ValueError, "Invalid image dimensions for cropping"),
    ({"height": 10}, (300, 300), KeyError, "'width'"),
    (10, (Overflowing(300), 300), ValueError, "Error calculating crop coordinates: too big to subtract"),
    (10, (Dividing(300), 300), ZeroDivisionError, "odd"),
])
def test_center_crop_errors(crop_size, size, error, text):
    p = prep_with()
    p.cfg["crop_size"] = crop_size
    with pytest.raises(error, match=exact(text)):
        p.center_crop(Recorder(*size))


def test_center_crop_config_lookups_and_size_unpacking():
    p = prep_with()
    odd = Recorder(1, 1)
    odd.size = (1, 2, 3)
    with pytest.raises(ValueError, match=exact("too many values to unpack (expected 2)")):
        p.center_crop(odd)
    del p.cfg["crop_size"]
    with pytest.raises(KeyError):
        p.center_crop(Recorder(5, 5))
    p.cfg = None
    with pytest.raises(TypeError, match=exact("'NoneType' object is not subscriptable")):
        p.center_crop(Recorder(5, 5))


# ------------------------------------------------------------------ resize --
def test_resize_pillow_image_ignores_aspect_ratio():
    im = rgb_image(40, 40)
    out = prep_with().resize(im)
    assert out.size == (128, 32)
    assert out.tobytes() == im.resize((128, 32), resample=Image.BILINEAR).tobytes()


class SubImage(Image.Image):
    pass


def sub_image(im):
    out = SubImage()
    out.im, out._mode, out._size = im.im, im.mode, im.size
    return out


@pytest.mark.parametrize("case, native", [
    ("rgb", True), ("int-filter", True), ("same-size", True), ("upscale", True),
    ("bicubic", False), ("grey", False), ("rgba", False), ("subclass", False),
])
def test_bilinear_resize_of_an_rgb_image_is_pillows_bytes(case, native):
    im = rgb_image(300, 170, seed=4)
    im.info["dpi"] = (72, 72)
    resample, size = Image.BILINEAR, {"height": 37, "width": 101}
    if case == "int-filter":
        resample = 2
    elif case == "same-size":
        size = {"height": 170, "width": 300}
    elif case == "upscale":
        size = {"height": 400, "width": 333}
    elif case == "bicubic":
        resample = Image.BICUBIC
    elif case in ("grey", "rgba"):
        im = im.convert({"grey": "L", "rgba": "RGBA"}[case])
    elif case == "subclass":
        im = sub_image(im)
    p = prep_with(resample=resample, size=size)
    assert (pillow_resizes(lambda: p.resize(im)) == 0) is native
    got, want = p.resize(im), Image.Image.resize(im, (size["width"], size["height"]), resample=resample)
    assert (got.mode, got.size, got.info) == (want.mode, want.size, want.info)
    assert got.tobytes() == want.tobytes() and got is not im


@pytest.mark.parametrize("size, resample, call", [
    ({"height": "64", "width": 10.9}, Image.NEAREST, ((10, 64), Image.NEAREST)),
    ({"height": 8192, "width": 8192}, None, ((8192, 8192), None)),
    ({"height": 32, "width": 128}, "absent", ((128, 32), Image.LANCZOS)),
])
def test_resize_reads_size_and_filter(size, resample, call):
    p = prep_with(resample=resample)
    p.cfg["size"] = size
    if resample == "absent":
        del p.cfg["resample"]
    image = Recorder(1, 1)
    assert p.resize(image) == "resized" and image.calls == [call]


@pytest.mark.parametrize("size, text", [
    ({"height": "abc", "width": 5}, "Invalid resize configuration: invalid literal for int() with base 10: 'abc'"),
    ({"height": 5}, "Invalid resize configuration: 'width'"),
    ("absent", "Invalid resize configuration: 'size'"),
    ({"height": 0, "width": 5}, "Target dimensions must be positive"),
    ({"height": 5, "width": -1}, "Target dimensions must be positive"),
    ({"height": 5, "width": 8193}, "Target dimensions too large"),
])
def test_resize_errors(size, text):
    p = prep_with()
    if size == "absent":
        del p.cfg["size"]
    else:
        p.cfg["size"] = size
    with pytest.raises(ValueError, match=exact(text)):
        p.resize(Recorder(1, 1))


def test_resize_failure_of_the_image_and_module_lookup(monkeypatch):
    class Failing(Recorder):
        def resize(self, size, resample):
            raise RuntimeError("no memory")

    with pytest.raises(ValueError, match=exact("Image resize failed: no memory")) as ei:
        prep_with().resize(Failing(1, 1))
    assert isinstance(ei.value.__context__, RuntimeError)

    p = prep_with()
    del p.cfg["resample"]
    monkeypatch.setattr(picture_prep, "Image", types.SimpleNamespace(LANCZOS="filter"))
    image = Recorder(1, 1)
    p.resize(image)
    assert image.calls == [((128, 32), "filter")]
    monkeypatch.setattr(picture_prep, "Image", types.SimpleNamespace())
    with pytest.raises(AttributeError):  # not a configuration error
        p.resize(image)


# --------------------------------------------------------------- normalize --
def test_normalize_maps_and_leaves_input_alone():
    arr = np.zeros((2, 2, 3), np.uint8)
    arr[0, 0] = 255
    before = arr.copy()
    out = prep_with().normalize(arr)
    assert out.dtype == np.float64 and out.shape == (2, 2, 3)
    assert (out[0, 0] == 509.0).all() and (out[1:] == -1.0).all()
    assert np.array_equal(arr, before)


MEAN, STD = [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]


def sample(dtype, shape, seed=1):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, shape).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, dtype=dtype.newbyteorder("="), endpoint=True).astype(dtype)
    return (rng.standard_normal(shape) * 300).astype(dtype)


def test_array_subclasses_keep_their_own_arithmetic():
    data = np.ma.masked_array(sample(np.uint8, (3, 4, 3)), mask=np.zeros((3, 4, 3), bool))
    data.mask[0, 0, 0] = True
    p = prep_with(image_mean=MEAN, image_std=STD)
    got, ref = p.normalize(data), numpy_normalize(data, MEAN, STD)
    assert type(got) is np.ma.MaskedArray and got.mask[0, 0, 0]
    assert same_bits(got.data, ref.data)
    scaled = p.rescale(got)
    assert type(scaled) is np.ma.MaskedArray and same_bits(scaled.data, (ref * (1 / 255)).data)


def test_large_results_never_share_memory():
    # Big results come from recycled buffers: a live result must never be handed out again.
    p = prep_with()
    big = sample(np.uint8, (400, 400, 3))
    first = p.normalize(big)
    kept = first.copy()
    for _ in range(3):
        scaled = p.rescale(p.normalize(big[::-1]))
        assert not np.shares_memory(first, scaled)
        del scaled
    assert same_bits(first, kept)


DTYPES = [bool, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
          np.float16, np.float32, np.float64, np.longdouble, ">f8", ">i4", object]

LAYOUTS = {
    "contiguous": lambda a: a,
    "fortran": np.asfortranarray,
    "strided": lambda a: a[::2, ::-1],
    "channels reversed": lambda a: a[..., ::-1] if a.ndim == 3 else a.T,
}


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("shape", [(6, 5, 3), (6, 5), (6, 5, 1)])
def test_normalize_equals_numpy_bit_for_bit(dtype, layout, shape):
    arr = LAYOUTS[layout](sample(dtype, shape))
    if dtype is object:
        arr = arr.astype(np.int64).astype(object)
    got = prep_with(image_mean=MEAN, image_std=STD).normalize(arr)
    assert same_bits(got, numpy_normalize(arr, MEAN, STD))


@pytest.mark.parametrize("mean, std, shape", [
    ([0.5], [0.25], (4, 3, 3)),  # one value broadcasts over the channels
    ([[0.1, 0.2, 0.3]], [[1.0, 2.0, 3.0]], (4, 3, 3)),  # nested lists flatten
    ([0.1, 0.2, 0.3], [2.0], (4, 3, 1)),
    ([[1.0, 2.0], [3.0, 4.0]], [[0.5, 0.25]], (3, 2)),  # 2-D: a row of the mean per column
])
def test_normalize_reassigned_configuration_broadcasts_as_numpy(mean, std, shape):
    arr = sample(np.uint8, shape)
    p = prep_with()
    p.cfg.update(image_mean=mean, image_std=std)
    assert same_bits(p.normalize(arr), numpy_normalize(arr, mean, std))


def numpy_error(fn):
    try:
        fn()
    except Exception as e:
        return str(e)
    raise AssertionError("NumPy accepted it")


@pytest.mark.parametrize("arr, cfg_change, error, text", [
    (np.zeros((3, 4, 4), np.uint8), {}, ValueError, "Image normalization failed: " +
     numpy_error(lambda: np.zeros((3, 4, 4)) - np.zeros((1, 1, 3)))),
    (np.zeros((3, 4, 3), np.uint8), {"image_std": [1.0, 2.0]}, ValueError, "Image normalization failed: " +
     numpy_error(lambda: np.zeros((3, 4, 3)) / np.zeros((1, 1, 2)))),
    (np.zeros((3, 4), np.uint8), {"image_mean": 0.5}, ValueError, "Image normalization failed: " +
     numpy_error(lambda: np.array(0.5)[0])),
    (np.zeros(5, np.uint8), {}, ValueError, "Invalid image dimensions: 1"),
    (np.zeros((1, 1, 1, 1)), {}, ValueError, "Invalid image dimensions: 4"),
    (np.zeros((0, 5)), {}, ValueError, "Cannot normalize empty image array"),
    (np.zeros((0,)), {}, ValueError, "Cannot normalize empty image array"),
    (np.zeros((2, 2, 3)), {"image_std": [0.5, 0, 0.5]}, ValueError,
     "Image normalization failed: Normalization produced invalid values"),
    (np.array([[0.0, np.nan]]), {}, ValueError, "Image normalization failed: Normalization produced invalid values"),
    (np.zeros((2, 2)), {"image_mean": "absent"}, ValueError, "Image normalization failed: 'image_mean'"),
    (np.zeros((2, 2)), {"image_mean": ["a", 1, 2]}, ValueError, "Image normalization failed: " +
     numpy_error(lambda: np.array(["a", 1, 2], dtype=np.float64))),
    (None, {}, TypeError, "Argument 'image' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (Image.new("RGB", (2, 2)), {}, TypeError, "Argument 'image' has incorrect type (expected numpy.ndarray, got Image)"),
])
def test_normalize_errors(arr, cfg_change, error, text):
    p = prep_with()
    for key, value in cfg_change.items():
        if value == "absent":
            del p.cfg[key]
        else:
            p.cfg[key] = value
    with pytest.raises(error, match=exact(text)):
        p.normalize(arr)


def test_type_check_comes_before_everything():
    p = CustomPicturePrep.__new__(CustomPicturePrep)
    for method in (p.normalize, p.rescale):
        with pytest.raises(TypeError, match="incorrect type"):
            method([1, 2])


def test_transforms_take_exactly_one_positional_argument():
    p = prep_with()
    arr = np.ones((2, 2))
    for method in (p.normalize, p.rescale, p.center_crop, p.resize):
        with pytest.raises(TypeError):
            method(image=arr)
        with pytest.raises(TypeError):
            method()
        with pytest.raises(TypeError):
            method(arr, arr)


# ----------------------------------------------------------------- rescale --
@pytest.mark.parametrize("dtype", [d for d in DTYPES if d is not object] + [np.complex128], ids=str)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_rescale_equals_numpy_bit_for_bit(dtype, layout):
    arr = LAYOUTS[layout](sample(dtype, (6, 5, 3)))
    if dtype is np.complex128:
        arr = arr + 1j
    factor = 1 / 255
    got = prep_with(rescale_factor=factor).rescale(arr)
    assert same_bits(got, arr * factor)


@pytest.mark.parametrize("factor", [1 / 255, 0.7, 3e-5, 1.0])
def test_rescale_float16_every_value(factor):
    arr = np.arange(65536, dtype=np.uint16).view(np.float16)
    arr = arr[np.isfinite(arr)]
    assert same_bits(prep_with(rescale_factor=factor).rescale(arr), arr * factor)


@pytest.mark.parametrize("arr", [np.full(4, 255, np.uint8), np.ones((2, 1, 3, 2), np.uint8) * 255,
                                 np.array(255, np.uint8)], ids=["1-D", "4-D", "0-D"])
def test_rescale_any_shape(arr):
    got = prep_with().rescale(arr)
    assert type(got) is type(arr * (1 / 255))
    assert np.all(got == 1.0) and got.dtype == np.float64


def test_rescale_factor_conversion():
    p = prep_with()
    p.cfg["rescale_factor"] = "0.5"  # float() of a numeric string
    assert same_bits(p.rescale(np.array([3], np.uint8)), np.array([1.5]))


@pytest.mark.parametrize("arr, factor, text", [
    (np.array([1e300]), 1e10, "Image rescaling failed: Rescaling produced invalid values"),
    (np.array([3e38], np.float32), 10.0, "Image rescaling failed: Rescaling produced invalid values"),
    (np.array([1.0]), float("nan"), "Image rescaling failed: Rescaling produced invalid values"),
    (np.array([1.0]), "absent", "Image rescaling failed: 'rescale_factor'"),
    (np.array([1.0]), "x", "Image rescaling failed: could not convert string to float: 'x'"),
    (np.zeros((3, 0)), 1.0, "Cannot rescale empty image array"),
])
def test_rescale_errors(arr, factor, text):
    p = prep_with()
    if factor == "absent":
        del p.cfg["rescale_factor"]
    else:
        p.cfg["rescale_factor"] = factor
    with pytest.raises(ValueError, match=exact(text)):
        p.rescale(arr)
    with pytest.raises(TypeError, match=exact("Argument 'image' has incorrect type (expected numpy.ndarray, got Image)")):
        p.rescale(Image.new("L", (1, 1)))
