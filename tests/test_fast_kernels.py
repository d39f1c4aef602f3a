"""The faster kernels against their references: the native bilinear resize
against the installed Pillow, byte for byte; the packed NMS against the
scalar NMS; the one-pass top-k against a full sort."""

import subprocess
import sys
import textwrap
import types

import numpy as np
import PIL
import pytest
from PIL import Image


# (height, width, out_height, out_width): down- and upscales, one axis only,
# single pixels, tall and wide images, the engines' own sizes.
SIZES = [
    (1, 1, 1, 1), (1, 1, 7, 5), (9, 14, 1, 1), (1, 40, 1, 13), (40, 1, 13, 1),
    (37, 53, 11, 29), (90, 40, 20, 30), (200, 60, 32, 48), (64, 64, 10, 60),
    (31, 120, 9, 35), (120, 31, 35, 9), (13, 17, 40, 50), (50, 20, 45, 60),
    (33, 77, 33, 20), (41, 29, 7, 29), (75, 5, 16, 3), (300, 17, 64, 256),
    (108, 192, 64, 64), (480, 640, 640, 640), (72, 300, 32, 128), (5, 400, 2, 33),
    (17, 19, 16, 18), (16, 18, 17, 19), (255, 3, 2, 254),
]


def rng_image(h, w, c=3, seed=0):
    shape = (h, w) if c == 1 else (h, w, c)
    return np.random.default_rng(seed + 131 * h + w).integers(0, 256, shape, dtype=np.uint8)


def pillow(a, oh, ow):
    return np.asarray(Image.fromarray(a).resize((ow, oh), Image.BILINEAR))


@pytest.fixture(scope="module", autouse=True)
def probed(core):
    core.probe_bilinear(Image)
    return core.bilinear_probe()


def test_probe_matches_the_installed_pillow(probed):
    version, rule, active = probed
    assert version == PIL.__version__ and active
    major = int(version.split(".")[0])
    assert rule == ("vertical first when the height shrinks most" if major >= 13 else "horizontal first")


def test_a_pillow_that_fails_or_differs_leaves_the_native_path_off(core):
    def broken(a):
        raise OSError("no")

    class Shifted:  # resizes with Pillow, then changes one byte
        def __init__(self, a):
            self.image = Image.fromarray(a)

        def resize(self, size, resample):
            out = bytearray(self.image.resize(size, resample).tobytes())
            out[0] ^= 1
            return types.SimpleNamespace(tobytes=lambda: bytes(out))

    try:
        for fromarray in (broken, Shifted):
            fake = types.SimpleNamespace(fromarray=fromarray, BILINEAR=Image.BILINEAR, Image=Image.Image)
            core.probe_bilinear(fake)
            assert core.bilinear_probe()[2] is False
            assert not core.native_bilinear(fake) and not core.native_bilinear(Image)
    finally:
        core.probe_bilinear(Image)
    assert core.bilinear_probe()[2] is True


def test_the_import_probes_run_once_per_process():
    # The first module to import probes and leaves its answers on sys; a later
    # module with the same Pillow and NumPy objects takes them without a
    # probe's calls (counted where the keys do not look); other objects probe again.
    code = textwrap.dedent("""
        import sys, PIL, numpy as np
        from PIL import Image
        assert not hasattr(sys, "_velkaron_anpr_probes")
        import velkaron_anpr.picture_prep, velkaron_anpr.velkaron_anpr_r
        answers = sys._velkaron_anpr_probes
        (key, rule), (exp_key, source) = answers["pillow bilinear"], answers["numpy exp"]
        assert key == (PIL.__version__, Image, Image.fromarray, Image.BILINEAR, Image.Image.resize), key
        assert rule in (0, 1) and exp_key == (np.__version__, np.exp) and source in (0, 1)
        calls = []
        def counted(f):
            return lambda *a, **k: calls.append(f.__name__) or f(*a, **k)
        np.frombuffer, np.linspace = counted(np.frombuffer), counted(np.linspace)
        import velkaron_anpr.velkaron_anpr_d, velkaron_anpr.velkaron_anpr_r_v15
        assert calls == [], calls
        Image.fromarray = counted(Image.fromarray)
        import velkaron_anpr.velkaron_anpr_d_v14
        assert calls.count("frombuffer") == 15 and "linspace" not in calls, calls
        assert answers["pillow bilinear"] == ((*key[:2], Image.fromarray, *key[3:]), rule)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("h,w,oh,ow", SIZES)
@pytest.mark.parametrize("channels", [3, 1])
def test_resize_is_pillows_bytes(core, h, w, oh, ow, channels):
    a = rng_image(h, w, channels)
    want = pillow(a, oh, ow)
    order = core.bilinear_pass_order(h, w, oh, ow)
    for vector in (True, False):
        assert np.array_equal(core.resize_bilinear(a, oh, ow, order, vector), want)
    # The other order computes its own bytes the same way on both loops.
    other = "vertical" if order == "horizontal" else "horizontal"
    assert np.array_equal(core.resize_bilinear(a, oh, ow, other, True), core.resize_bilinear(a, oh, ow, other, False))


def test_both_orders_occur_and_differ(core):
    # Both axes shrink, the height most: the orders round differently.
    a = rng_image(200, 60)
    hf, vf = (core.resize_bilinear(a, 32, 48, o, True) for o in ("horizontal", "vertical"))
    assert (hf != vf).mean() > 0.05
    want = pillow(a, 32, 48)
    assert np.array_equal(hf if core.bilinear_pass_order(200, 60, 32, 48) == "horizontal" else vf, want)


BASE = rng_image(120, 160, seed=7)


@pytest.mark.parametrize("view", [
    BASE[::2, ::3], BASE[::-1], BASE[:, ::-1], BASE[..., ::-1], BASE[10:50, 7:90],
    np.ascontiguousarray(BASE.transpose(1, 0, 2)).transpose(1, 0, 2),
    np.ascontiguousarray(np.broadcast_to(BASE[:1], (30, 160, 3)))[:, ::-2],
    np.dstack([BASE, BASE[..., :1]])[..., :3],
], ids=["step", "rows-reversed", "cols-reversed", "channels-reversed", "slice", "transposed", "neg-step",
        "four-byte-pixels"])
@pytest.mark.parametrize("oh,ow", [(37, 91), (200, 50), (1, 1), (90, 20)])
def test_strided_inputs_are_read_in_place(core, view, oh, ow):
    want = pillow(view, oh, ow)
    order = core.bilinear_pass_order(view.shape[0], view.shape[1], oh, ow)
    for vector in (True, False):
        assert np.array_equal(core.resize_bilinear(view, oh, ow, order, vector), want)


MEAN, STD = [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]


@pytest.mark.parametrize("h,w,oh,ow", [(90, 40, 20, 30), (37, 53, 11, 29), (480, 640, 64, 64), (3, 5, 17, 23)])
@pytest.mark.parametrize("reverse", [True, False])
def test_fused_tensor_is_the_numpy_formula_on_pillows_bytes(core, h, w, oh, ow, reverse):
    a = rng_image(h, w)[::-1]
    px = pillow(a, oh, ow)
    if reverse:
        px = px[..., ::-1]
    m, s = np.array(MEAN, np.float32), np.array(STD, np.float32)
    want = ((px.astype(np.float32) / 255.0 - m) / s).transpose(2, 0, 1)
    order = core.bilinear_pass_order(h, w, oh, ow)
    for vector in (True, False):
        got = core.resize_to_tensor(a, oh, ow, order, reverse, 255.0, MEAN, STD, vector)
        assert got.dtype == np.float32 and got.shape == (3, oh, ow)
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def test_native_path_only_for_the_probed_pillow(core, monkeypatch):
    assert core.native_bilinear(Image)
    assert not core.native_bilinear(types.SimpleNamespace(fromarray=Image.fromarray, BILINEAR=Image.BILINEAR))
    monkeypatch.setattr(Image, "fromarray", lambda a: Image.Image.fromarray(a))
    assert not core.native_bilinear(Image)
    monkeypatch.undo()
    monkeypatch.setattr(Image.Image, "resize", lambda self, *a, **k: None)
    assert not core.native_bilinear(Image)
    monkeypatch.undo()
    monkeypatch.delattr(Image, "BILINEAR")
    assert not core.native_bilinear(Image)


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("obj,ok", [
    (np.zeros((4, 5, 3), np.uint8), True),
    (np.zeros((4, 5, 3), np.uint8)[::-1, ::2], True),
    (np.zeros((4, 5, 3), np.uint8).view(Sub), False),   # fromarray may read a subclass otherwise
    (np.zeros((4, 5, 3), np.float32), False),
    (np.zeros((4, 5, 4), np.uint8), False),
    (np.zeros((4, 5), np.uint8), False),
    (np.zeros((0, 5, 3), np.uint8), False),
    ([[[1, 2, 3]]], False),
])
def test_which_arrays_take_the_native_path(core, obj, ok):
    assert core.rgb_array_view(obj) is ok


# ------------------------------------------------------- image input --
def scaled(a, oh, ow):
    """The tensor the image-input service writes: Pillow's resize, channels reversed, / 255."""
    return (pillow(a, oh, ow)[..., ::-1].astype(np.float32) / np.float32(255)).transpose(2, 0, 1)


class Mutating(np.ndarray):
    """Zeroes the batch's first image when Pillow reads this one."""
    victim = None

    @property
    def __array_interface__(self):
        Mutating.victim[...] = 0
        return np.ndarray.__array_interface__.__get__(self)


REPLACED = types.SimpleNamespace(fromarray=Image.fromarray, BILINEAR=Image.BILINEAR)


@pytest.mark.parametrize("image_module,arrow,accept,routes", [
    (Image, True, lambda c, h, w: True, ["native", "native"]),
    (REPLACED, True, lambda c, h, w: True, ["arrow", "arrow"]),     # a replaced Image: the Pillow route
    (REPLACED, False, lambda c, h, w: True, ["numpy", "numpy"]),    # no Arrow export: the NumPy copy
    (Image, True, lambda c, h, w: False, ["uncovered", "uncovered"]),   # nothing the tensor takes
])
def test_image_input_takes_the_first_route_the_tensor_accepts(core, monkeypatch, image_module, arrow, accept,
                                                               routes):
    if not arrow:
        monkeypatch.delattr(Image.Image, "__arrow_c_array__", raising=False)
    images = [rng_image(40, 90, seed=1), rng_image(23, 17, seed=2)[::-1, ::2]]
    got, tensor = core.image_input(images, image_module, np, 16, 48, accept)
    assert got == routes
    for i, a in enumerate(images):
        want = scaled(a, 16, 48) if routes[i] != "uncovered" else np.full((3, 16, 48), -1, np.float32)
        assert np.array_equal(tensor[i].view(np.uint32), want.view(np.uint32))


def test_image_input_reads_waiting_images_before_pillow_runs_code(core):
    first = rng_image(30, 50, seed=3)
    Mutating.victim = first
    second = rng_image(12, 20, seed=4).view(Mutating)  # not an exact ndarray: through Pillow
    want = scaled(first, 8, 24)
    got, tensor = core.image_input([first, second], Image, np, 8, 24, lambda c, h, w: True)
    assert got[0] == "native" and got[1] in ("arrow", "numpy") and not first.any()
    assert np.array_equal(tensor[0].view(np.uint32), want.view(np.uint32))


def test_image_input_leaves_grey_images_to_the_module(core):
    got, tensor = core.image_input([rng_image(10, 10, c=1)], REPLACED, np, 4, 4, lambda c, h, w: True)
    assert got == ["uncovered"] and (tensor == -1).all()


# ------------------------------------------------------------------ NMS --
def random_boxes(seed, n, spread=200.0):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, spread, (n, 2)).astype(np.float32)
    wh = rng.uniform(-2, 60, (n, 2)).astype(np.float32)  # a few inverted boxes too
    boxes = np.concatenate([xy, xy + wh], 1)
    scores = rng.choice(np.array([0.3, 0.5, 0.9, np.nan], np.float32), n, p=[0.3, 0.3, 0.3, 0.1])
    return boxes, scores


@pytest.mark.parametrize("seed,n,thr", [(0, 300, 0.5), (1, 301, 0.3), (2, 7, 0.7), (3, 500, 0.0),
                                        (4, 2000, 0.5), (5, 3, 1.0), (6, 1, 0.5), (7, 900, 0.1)])
@pytest.mark.parametrize("corners", ["finite", "nan"])
def test_packed_nms_keeps_the_reference_decisions(core, seed, n, thr, corners):
    boxes, scores = random_boxes(seed, n)
    boxes[::7, 2] = boxes[::7, 0]  # no width: dropped by nothing, drops nothing
    if corners == "nan":
        boxes[::17, 0] = np.nan  # NaN corners take the reference's branches
    want = core.nms_reference(boxes, scores, thr).tolist()
    for vector in (True, False):
        assert core.nms_packed(boxes, scores, thr, vector).tolist() == want


def detector_rows(n=8400, seed=9):
    # Many overlapping candidates around few objects, as a detector emits them.
    rng = np.random.default_rng(seed)
    centres = rng.uniform(50, 600, (40, 2))
    c = centres[rng.integers(0, 40, n)] + rng.normal(0, 6, (n, 2))
    wh = rng.uniform(20, 80, (n, 2))
    return np.concatenate([c - wh / 2, c + wh / 2], 1).astype(np.float32), rng.random(n, dtype=np.float32)


def with_giant_box():
    boxes, scores = detector_rows(3000, 4)
    boxes[10] = [-1e30, -1e30, 1e30, 1e30]  # spans every cell
    scores[10] = 0.5
    return boxes, scores


@pytest.mark.parametrize("make", [
    detector_rows, with_giant_box,
    lambda: (np.tile(np.float32([3, 4, 9, 9]), (200, 1)), np.linspace(0, 1, 200, dtype=np.float32)),
], ids=["detector", "giant-box", "one-place"])
def test_packed_nms_on_many_finite_boxes(core, make):
    boxes, scores = make()
    for thr in (0.5, 0.05):
        want = core.nms_reference(boxes, scores, thr).tolist()
        assert core.nms_packed(boxes, scores, thr, True).tolist() == want
        assert core.nms_packed(boxes, scores, thr, False).tolist() == want


def with_wide_boxes():
    # Tiny boxes and many that span the whole range, all kept under a threshold
    # of 1: the wide ones are filed once, not in every cell.
    rng = np.random.default_rng(5)
    xy = rng.uniform(0, 1000, (4000, 2)).astype(np.float32)
    boxes = np.concatenate([xy, xy + 1], 1)
    boxes[:60] = [0, 0, 1000, 1000]
    boxes[60:120, 0::2] = [0, 1000]  # strips across the whole width
    return boxes, rng.random(4000, dtype=np.float32)


@pytest.mark.parametrize("make", [lambda: random_boxes(0, 300), lambda: random_boxes(7, 900), detector_rows,
                                  with_giant_box, with_wide_boxes],
                         ids=["300", "900", "detector", "giant-box", "wide-boxes"])
def test_every_nms_layout_keeps_the_reference_decisions(core, make):
    boxes, scores = make()
    for thr in (1.0, 0.5, 0.05):
        want = core.nms_reference(boxes, scores, thr).tolist()
        for layout in ("flat", "grid"):
            for vector in (True, False):
                assert core.nms_packed(boxes, scores, thr, vector, layout).tolist() == want, (layout, vector)


# ---------------------------------------------------------------- top-k --
def sorted_top_k(p, k):
    """Best first by (value, NaN highest), equal values by lower index; then ascending."""
    rank = sorted(range(len(p)), key=lambda i: (0 if np.isnan(p[i]) else 1, -p[i] if not np.isnan(p[i]) else 0, i))
    return rank[:k][::-1]


@pytest.mark.parametrize("k,n", [(1, 100), (2, 100), (5, 100), (32, 100), (33, 100), (100, 100), (4, 8003), (1, 7)])
def test_top_k_is_the_sorted_prefix(core, k, n):
    rng = np.random.default_rng(k + n)
    p = rng.choice(np.float32([0.1, 0.2, 0.3, 0.05, np.nan]), n, p=[0.3, 0.3, 0.2, 0.15, 0.05])  # ties and NaN
    p[rng.integers(0, n, n // 5)] = rng.random(n // 5, dtype=np.float32)
    assert core.top_k_ascending(p, k).tolist() == sorted_top_k(p, k)
    q = rng.random(n, dtype=np.float32)  # no NaN: the worst kept is a number throughout
    assert core.top_k_ascending(q, k).tolist() == sorted_top_k(q, k)
