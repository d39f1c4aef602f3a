"""Python code that a caller may run during a call (a replaced module
attribute, a dict subclass's get, a download or decryption hook, an nms
stand-in, another thread) never makes an engine read freed or foreign memory.

Each case runs in a child interpreter: a crash there fails its test instead of
ending the run. Under the sanitized build (scripts/test.sh) the children
inherit the sanitizers, so a memory error there is reported as well."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import sys
sys.path.insert(0, {HERE!r})
"""


def run_child(*parts, timeout=600):
    code = "\n".join(textwrap.dedent(p) for p in (PRELUDE,) + parts)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, timeout=timeout, cwd=HERE)
    assert out.returncode == 0 and out.stdout.rstrip().endswith("ok"), (
        f"exit {out.returncode}\n{out.stdout[-3000:]}\n{out.stderr[-6000:]}")
    return out.stdout


# ------------------------------------------------------ region-aware readers --
READER = """
import json
import numpy as np
from kit import models
from velkaron_anpr import velkaron_anpr_r_{v} as mod

FACTORY, CLS = mod.zv_anpr_ocr_{v}, mod.zv_anpr_ocr_{v}_base
MODEL = "small_int8" if "{v}" == "v15" else "small_fp32"
VOCAB = ["<p>", "<s>", "<u>", "</s>", "K", "E", "N", "C"]
CFG = dict(vocab=VOCAB, national_mappings={{"kor": [4], "euplus": [5], "na": [6], "china": [7]}},
           mean=[0.5, 0.4, 0.3], std=[0.25, 0.2, 0.1], input_size=[8, 16], max_seq_length=4)
FILES = {{"model.dat": models.reader_model(np.zeros((2, len(VOCAB)), np.float32), 8, 16),
         "config.dat": json.dumps(CFG).encode()}}
DOWNLOAD = "download_anpr_ocr_{v}_model"
setattr(mod, DOWNLOAD, lambda name: ["model.dat", "config.dat"])
mod.decrypt_file = lambda path: FILES[path]
IMAGE = np.random.default_rng(0).integers(0, 256, (5, 7, 3), dtype=np.uint8)
"""


@pytest.mark.parametrize("v", ["v15", "v14"])
def test_region_lookup_that_empties_the_configuration_mappings(v):
    # REGION_MAPPING.get runs while the load walks the configuration's
    # national_mappings; emptying that dict must not free what the loop stores.
    run_child(READER.format(v=v), """
        parsed = {}
        real_loads = json.loads
        class Json:
            @staticmethod
            def loads(text):
                parsed["cfg"] = real_loads(text)
                return parsed["cfg"]
        mod.json = Json
        class Emptying(dict):
            def get(self, key, default=None):
                if "cfg" in parsed:
                    parsed["cfg"]["national_mappings"].clear()
                return dict.get(self, key, default)
        mod.REGION_MAPPING = Emptying(mod.REGION_MAPPING)
        reader = FACTORY(MODEL, "kr", "cpu")
        assert reader.predict(IMAGE) == ("KK", 100), reader.predict(IMAGE)
        reader.set_region("cn")
        assert reader.predict(IMAGE) == ("CC", 100)
        print("ok")
    """)


@pytest.mark.parametrize("v", ["v15", "v14"])
@pytest.mark.parametrize("seam", ["download", "decrypt"])
def test_init_reentered_by_a_hook_during_the_load(v, seam):
    # The hook calls __init__ again on the object being loaded, once with a
    # name that fails and once with valid arguments: the outer load either
    # completes with its own fields or fails cleanly.
    run_child(READER.format(v=v), f"""
        seam = {seam!r}
        real = getattr(mod, DOWNLOAD) if seam == "download" else mod.decrypt_file
        state = dict(reader=None, inner=[], swallow=True, active=False)
        def hook(arg):
            if state["reader"] is not None and not state["inner"] and not state["active"]:
                state["active"] = True
                try:
                    for args in (("no_such_model", "kr", "cpu"), (MODEL, "cn", "cpu")):
                        try:
                            state["reader"].__init__(*args)
                            state["inner"].append("loaded")
                        except Exception as e:
                            state["inner"].append(type(e).__name__)
                            if not state["swallow"]:
                                raise
                finally:
                    state["active"] = False
            return real(arg)
        setattr(mod, DOWNLOAD if seam == "download" else "decrypt_file", hook)

        reader = state["reader"] = CLS.__new__(CLS)
        reader.__init__(MODEL, "kr", "cpu")
        assert state["inner"] == ["RuntimeError", "RuntimeError"], state["inner"]
        assert reader.predict(IMAGE) == ("KK", 100)

        state.update(reader=CLS.__new__(CLS), inner=[], swallow=False)
        try:
            state["reader"].__init__(MODEL, "kr", "cpu")
        except RuntimeError as e:
            assert isinstance(e.__context__, RuntimeError), repr(e.__context__)
        else:
            raise AssertionError("the refused inner call must fail the outer load")
        try:
            state["reader"].predict(IMAGE)
        except RuntimeError as e:
            assert str(e) == "Not initialized"
        del state["reader"]
        import gc; gc.collect()
        print("ok")
    """)


# --------------------------------------------------------------- picture_prep --
PREP = """
import numpy as np
from velkaron_anpr import picture_prep as pp

CFG = dict(crop_size=4, do_center_crop=False, do_normalize=True, do_rescale=True, do_resize=False,
           image_mean=[0.5, 0.4, 0.3], image_std=[0.25, 0.2, 0.1], resample=2, rescale_factor=0.5,
           size=dict(height=4, width=4))
prep = pp.CustomPicturePrep(CFG)

class Liar(np.ndarray):
    # a buffer of one axis that claims three
    ndim = property(lambda self: 3)
    size = property(lambda self: 6)

class ShortLiar(np.ndarray):
    # one value that claims to be three
    size = property(lambda self: 3)

class FakeNumpy:
    # the module's np: every name as NumPy's, but with Liar as its ndarray for
    # a lying image, or with array() handing out Liars for the configuration
    def __init__(self, liar_config):
        self.liar_config = liar_config
        self.ndarray = np.ndarray if liar_config else Liar
    def __getattr__(self, name):
        return getattr(np, name)
    def array(self, value, *args, **kw):
        a = np.array(value, *args, **kw)
        return a[:1].view(ShortLiar) if self.liar_config else a
"""


@pytest.mark.parametrize("case", ["image", "mean and std"])
def test_normalize_takes_dimensions_from_the_buffer(case):
    # An array class whose ndim and size disagree with its buffer must be
    # refused, not read past the buffer's shape array or the channel values.
    run_child(PREP, f"""
        pp.np = FakeNumpy(liar_config={case == "mean and std"})
        image = np.arange(6, dtype=np.uint8).view(Liar) if {case == "image"} else np.ones((2, 3, 3), np.uint8)
        try:
            got = prep.normalize(image)
        except ValueError as e:
            assert str(e).startswith("Image normalization failed: ") and "buffer" in str(e), e
        else:
            raise AssertionError("normalize answered " + repr(got))
        # rescale reads its buffer as it is
        out = prep.rescale(np.arange(6, dtype=np.uint8).view(Liar))
        assert np.asarray(out).shape == (6,) and np.asarray(out).tolist() == [0, 0.5, 1, 1.5, 2, 2.5]
        print("ok")
    """)


# ---------------------------------------------------------- legacy detector --
LEGACY_DETECTOR = """
import numpy as np
from kit import models
from velkaron_anpr import utils, velkaron_anpr_d as d

LOW = [0, 0, 1, 1, 0.01, 0]
ROWS = np.asarray([[320, 320, 640, 640, 0.9, 1], [10, 20, 30, 40, 0.8, 2], [100, 100, 300, 200, 0.75, 0], LOW],
                  np.float32)
"""


def test_nms_that_shrinks_its_arrays_cannot_change_the_selection():
    run_child(LEGACY_DETECTOR, """
        engine = d.zv_anpr_d(models.legacy_detector_model("v10", ROWS), version="v10_small")
        image = np.zeros((720, 1280, 3), np.uint8)
        expected = engine.detect_objects(image)
        assert len(expected) == 3
        one = np.zeros((1, 4), np.float32).__reduce__()[2]
        def shrinking(boxes, scores, iou):
            keep = utils.nms(boxes, scores, iou)
            boxes.__setstate__(one)
            return keep
        d.nms = shrinking
        assert engine.detect_objects(image) == expected
        print("ok")
    """)


def test_one_engine_shared_by_threads_scales_each_call_to_its_image():
    run_child(LEGACY_DETECTOR, """
        import threading
        engine = d.zv_anpr_d(models.legacy_detector_model("v10", ROWS), version="v10_small")
        sizes = [(720, 1280), (480, 640), (100, 200), (640, 640), (300, 900), (1000, 500), (64, 64), (50, 350)]
        wrong = []
        def work(h, w):
            image = np.zeros((h, w, 3), np.uint8)
            for _ in range(10):
                box = engine.detect_objects(image)[0]["box"]
                if box != [w / 2, h / 2, float(w), float(h)]:
                    wrong.append(((h, w), box))
        threads = [threading.Thread(target=work, args=s) for s in sizes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not wrong, wrong[:5]
        print("ok")
    """)


BYTE_SWAPPED = """
import numpy as np

class Swapping:
    # a session whose outputs arrive in the other byte order
    def __init__(self, real):
        self.real = real
    def __getattr__(self, name):
        return getattr(self.real, name)
    def run(self, *args):
        return [np.asarray(a).astype(np.asarray(a).dtype.newbyteorder()) for a in self.real.run(*args)]
"""


def test_byte_swapped_detector_outputs_read_as_native():
    run_child(LEGACY_DETECTOR, BYTE_SWAPPED, """
        image = np.zeros((720, 1280, 3), np.uint8)
        v13_rows = [[320, 320, 64, 64, 0.9], [30, 30, 10, 10, 0.8]] + [[5, 5, 2, 2, 0.1]] * 4
        for version, rows in (("v10", ROWS), ("v13", v13_rows)):
            engine = d.zv_anpr_d(models.legacy_detector_model(version, rows), version=version)
            native = engine.detect_objects(image)
            real_rt = d.onnxruntime
            class Runtime:
                def __getattr__(self, name):
                    return getattr(real_rt, name)
                def InferenceSession(self, *args, **kw):
                    return Swapping(real_rt.InferenceSession(*args, **kw))
            d.onnxruntime = Runtime()
            swapped = d.zv_anpr_d(models.legacy_detector_model(version, rows), version=version)
            d.onnxruntime = real_rt
            assert native and swapped.detect_objects(image) == native, version
        print("ok")
    """)


# ------------------------------------------------------------- legacy reader --
LEGACY_READER = """
import numpy as np
from PIL import Image
from kit.legacy_reader import PREP_YAML, chain_table, encoder_model, markov_decoder, reader_yaml
from velkaron_anpr import picture_prep as pp, velkaron_anpr_r as r

VOCAB = "ABCDEFGHI"
TABLE = chain_table(len(VOCAB) + 3, {1: (3, 5.0), 3: (4, 4.0), 4: (2, 6.0)})
engine = r.zv_anpr_r(reader_yaml(VOCAB, 6, 2), PREP_YAML, encoder_model(), markov_decoder(TABLE))
plate = Image.new("RGB", (40, 20), (30, 60, 90))
"""


def test_byte_swapped_reader_outputs_read_as_native():
    run_child(LEGACY_READER, BYTE_SWAPPED, """
        native = engine.predict(plate), engine.predict_beam(plate)
        engine.decoder_session = Swapping(engine.decoder_session)
        assert (engine.predict(plate), engine.predict_beam(plate)) == native, native
        print("ok")
    """)


def test_preprocessor_dropped_by_its_own_call_stays_alive_for_it():
    # The engine calls its preprocessor field; code that the call runs (here
    # the preprocessing module's np) may replace that field, which must not
    # free the preprocessor while it runs.
    run_child(LEGACY_READER, """
        expected = engine.predict(plate)
        real_np = pp.np
        class Dropping:
            def __getattr__(self, name):
                engine.feature_extractor2 = None
                return getattr(real_np, name)
        pp.np = Dropping()
        assert engine.predict(plate) == expected
        print("ok")
    """)


# ---------------------------------------- every public call, re-entered --
# Each module attribute that a call looks up (modules, functions, classes,
# the alias dict, the seed lists) is replaced in turn by a stand-in that,
# before it answers, runs the same public call again on the same object, or
# __init__ again on it with valid or with failing arguments. The outer call
# may answer or raise an Exception; nothing may crash, and after the whole
# table fresh objects of every class still work.
HARNESS = """
import gc
import types

import numpy as np
from PIL import Image

class Reentrant:
    def __init__(self, real, action, budget):
        self._real, self._action, self._state = real, action, dict(active=False, left=budget)
    def _reenter(self):
        st = self._state
        if st["active"] or st["left"] <= 0:
            return
        st["active"], st["left"] = True, st["left"] - 1
        try:
            self._action()
        except Exception:
            pass
        finally:
            st["active"] = False
    def __getattr__(self, name):
        self._reenter()
        return getattr(self._real, name)
    def __call__(self, *args, **kwargs):
        self._reenter()
        return self._real(*args, **kwargs)
    def __iter__(self):
        self._reenter()
        return iter(self._real)

def seams(mod):
    for name, value in sorted(vars(mod).items()):
        if not name.startswith("__") and (callable(value) or isinstance(value, (types.ModuleType, dict, list))):
            yield name

def exercise(mod, calls, budget=3):
    for label, make, call, inits in calls:
        for name in seams(mod):
            real = getattr(mod, name)
            for how in [None] + list(inits):
                obj = make()
                action = (lambda obj=obj: call(obj)) if how is None else (lambda obj=obj, how=how: obj.__init__(*how))
                setattr(mod, name, Reentrant(real, action, budget))
                try:
                    call(obj)
                except Exception:
                    pass
                finally:
                    setattr(mod, name, real)
                del obj
        gc.collect()
    for label, make, call, inits in calls:
        call(make())

IMAGE = np.random.default_rng(0).integers(0, 256, (24, 40, 3), dtype=np.uint8)
PLATE = Image.fromarray(IMAGE)
"""

READER_TABLE = """
    from velkaron_anpr import velkaron_anpr_r_{v} as mod
    CLS = mod.zv_anpr_ocr_{v}_base
    GOOD, BAD = ("{model}", "kr", "cpu"), ("no_such_model", "kr", "cpu")
    CALLS = [
        ("factory", lambda: None, lambda _: mod.zv_anpr_ocr_{v}(*GOOD), []),
        ("__init__", lambda: CLS.__new__(CLS), lambda o: o.__init__(*GOOD), [GOOD, BAD]),
        ("predict", lambda: CLS(*GOOD), lambda o: o.predict([IMAGE, IMAGE]), [GOOD, BAD]),
        ("set_region", lambda: CLS(*GOOD), lambda o: o.set_region("eu"), [GOOD, BAD]),
    ]
"""

TABLES = {
    "utils": """
        from velkaron_anpr import utils as mod
        BOXES = np.array([[0, 0, 10, 10], [1, 1, 11, 11], [50, 50, 60, 60]], np.float32)
        SCORES = np.array([0.9, 0.8, 0.7], np.float32)
        class Hooked:
            # an array argument whose conversion re-enters nms
            def __init__(self, real):
                self.real, self.depth = real, 0
            def __array__(self, dtype=None, copy=None):
                if self.depth == 0:
                    self.depth += 1
                    try:
                        mod.nms(self, SCORES, 0.5)
                    finally:
                        self.depth -= 1
                return self.real if dtype is None else self.real.astype(dtype)
        assert mod.nms(Hooked(BOXES), SCORES, 0.5).tolist() == [0, 2]
        CALLS = [("nms", lambda: None, lambda _: mod.nms(BOXES, SCORES, 0.5), [])]
    """,
    "velkaron_anpr_p": """
        from velkaron_anpr import velkaron_anpr_p as mod
        CALLS = [(f, lambda: None, lambda _, f=f, a=a: mod.decrypt_file(getattr(mod, f)(a)) if isinstance(
                     getattr(mod, f)(a), str) else [mod.decrypt_file(p) for p in getattr(mod, f)(a)], [])
                 for f, a in (("download_anpr_detector_model", "v10_small"),
                              ("download_anpr_detector_v14_model", "small_640p_fp32"),
                              ("download_anpr_ocr_model", "eu"), ("download_anpr_ocr_v14_model", "small_fp32"),
                              ("download_anpr_ocr_v15_model", "small_int8"))]
    """,
    "velkaron_anpr_d_v14": """
        from velkaron_anpr import velkaron_anpr_d_v14 as mod
        CPU = mod.zv_anpr_detector_v14_cpu
        GOOD, BAD = ("small", "640p", "cpu", "fp32"), ("nothing", "1p", "cpu", "fp99")
        CALLS = [
            ("factory", lambda: None, lambda _: mod.zv_anpr_detector_v14("small_640p_fp32", "cpu"), []),
            ("__init__", lambda: CPU.__new__(CPU), lambda o: o.__init__(*GOOD), [GOOD, BAD]),
            ("detector", lambda: CPU(*GOOD), lambda o: o.detector(IMAGE), [GOOD, BAD]),
        ]
    """,
    "velkaron_anpr_r_v15": READER_TABLE.format(v="v15", model="small_int8"),
    "velkaron_anpr_r_v14": READER_TABLE.format(v="v14", model="small_fp32"),
    "velkaron_anpr_r_wrapper": """
        from velkaron_anpr import velkaron_anpr_r_wrapper as mod
        CALLS = [("zv_anpr_ocr", lambda: None, lambda _: mod.zv_anpr_ocr("small_fp32", "kr", "v14", "cpu"), []),
                 ("zv_anpr_ocr v15", lambda: None, lambda _: mod.zv_anpr_ocr("small_int8", "kr"), [])]
    """,
    "velkaron_anpr_d": """
        from velkaron_anpr import velkaron_anpr_d as mod
        from velkaron_anpr import velkaron_anpr_p
        FRONT, ENGINE = mod.zv_anpr_detector, mod.zv_anpr_d
        MODEL = velkaron_anpr_p.decrypt_file(velkaron_anpr_p.download_anpr_detector_model("v10_small"))
        GOOD_E, BAD_E = (MODEL, 0.5, 0.5, "v10_small"), (b"not a model",)
        def set_threshold(o):
            o.conf_threshold = 0.6
            return o.conf_threshold
        CALLS = [
            ("front __init__", lambda: FRONT.__new__(FRONT), lambda o: o.__init__("v10_small"), [("v10_small",), ("",)]),
            ("front detector", lambda: FRONT("v10_small"), lambda o: o.detector(IMAGE), [("v10_small",), ("",)]),
            ("engine __init__", lambda: ENGINE.__new__(ENGINE), lambda o: o.__init__(*GOOD_E), [GOOD_E, BAD_E]),
            ("detect_objects", lambda: ENGINE(*GOOD_E), lambda o: o.detect_objects(IMAGE), [GOOD_E, BAD_E]),
            ("conf_threshold", lambda: ENGINE(*GOOD_E), set_threshold, [GOOD_E, BAD_E]),
        ]
    """,
    "picture_prep": """
        from velkaron_anpr import picture_prep as mod
        CLS = mod.CustomPicturePrep
        GOOD = (dict(crop_size=16, do_center_crop=True, do_normalize=True, do_rescale=True, do_resize=True,
                     image_mean=[0.5, 0.5, 0.5], image_std=[0.5, 0.5, 0.5], resample=2, rescale_factor=0.5,
                     size=dict(height=16, width=16)),)
        BAD = (dict(size=3),)
        FLOATS = IMAGE.astype(np.float32)
        CALLS = [("__init__", lambda: CLS.__new__(CLS), lambda o: o.__init__(*GOOD), [GOOD, BAD])] + [
            (name, lambda: CLS(*GOOD), call, [GOOD, BAD]) for name, call in (
                ("__call__", lambda o: o(PLATE)), ("center_crop", lambda o: o.center_crop(PLATE)),
                ("resize", lambda o: o.resize(PLATE)), ("normalize", lambda o: o.normalize(FLOATS)),
                ("rescale", lambda o: o.rescale(FLOATS)), ("cfg", lambda o: setattr(o, "cfg", o.cfg)))]
    """,
    "velkaron_anpr_r": """
        from velkaron_anpr import velkaron_anpr_r as mod
        from velkaron_anpr import velkaron_anpr_p
        FRONT, ENGINE = mod.zv_anpr_ocr, mod.zv_anpr_r
        FILES = [velkaron_anpr_p.decrypt_file(p) for p in velkaron_anpr_p.download_anpr_ocr_model("eu")]
        GOOD_E = (FILES[0], FILES[3], FILES[2], FILES[1])
        BAD_E = (FILES[0], FILES[3], b"not a model", FILES[1])
        CALLS = [
            ("front __init__", lambda: FRONT.__new__(FRONT), lambda o: o.__init__("eu"), [("eu",), ("",)]),
            ("front predict", lambda: FRONT("eu"), lambda o: o.predict(PLATE), [("eu",), ("",)]),
            ("engine __init__", lambda: ENGINE.__new__(ENGINE), lambda o: o.__init__(*GOOD_E), [GOOD_E, BAD_E]),
        ] + [(name, lambda: ENGINE(*GOOD_E), call, [GOOD_E, BAD_E]) for name, call in (
            ("predict", lambda o: o.predict(PLATE)), ("predict_beam", lambda o: o.predict_beam(PLATE)),
            ("infer_image_to_text", lambda o: o.infer_image_to_text(PLATE)),
            ("ut_load_yaml", lambda o: o.ut_load_yaml(FILES[0])),
            ("load_model", lambda o: o.load_model(FILES[2], FILES[1])))]
    """,
    "secret": """
        from velkaron_anpr import secret as mod
        SE, KV, TE = mod.SecurityEngine, mod.KeyVault, mod.TokenEngine
        PASSWORD = mod.vault_password.decode()
        def vault():
            v = KV()
            v.unlock_vault(PASSWORD)
            return v
        def stored(v):
            v.store_secret("k", "value")
            return v.retrieve_secret("k")
        CALLS = [(cls.__name__ + " __init__", lambda cls=cls: cls.__new__(cls), lambda o: o.__init__(), [()])
                 for cls in (SE, KV, TE)] + [
            ("encrypt", SE, lambda o: o.decrypt_sensitive_data(o.encrypt_sensitive_data("text")), [()]),
            ("unlock", KV, lambda o: o.unlock_vault(PASSWORD), [()]),
            ("store and retrieve", vault, stored, [()]),
            ("tokens", TE, lambda o: o.validate_auth_token(o.generate_auth_token("user", "pw")), [()]),
        ]
    """,
}


@pytest.fixture
def served(server, home):
    """Every model family on the test server, for the real provisioning path."""
    import json

    import numpy as np

    from kit import legacy_reader, models

    v10 = [[320, 320, 640, 640, 0.9, 1], [10, 20, 30, 40, 0.8, 2], [0, 0, 1, 1, 0.01, 0]]
    models.serve_model_set(server, "detector", "v10_small", [models.legacy_detector_model("v10", v10)])
    models.serve_model_set(server, "detector_v14", "small_640p_fp32",
                           [models.detector_v14_model([[0.5, 0.5, 0.2, 0.1, 0.8], [0.1, 0.1, 0.1, 0.1, 0.05]])])
    vocab = ["<p>", "<s>", "<u>", "</s>", "K", "E", "N", "C"]
    cfg = dict(vocab=vocab, national_mappings={"kor": [4], "euplus": [5], "na": [6], "china": [7]},
               mean=[0.5, 0.4, 0.3], std=[0.25, 0.2, 0.1], input_size=[8, 16], max_seq_length=4)
    reader = models.reader_model(np.zeros((2, len(vocab)), np.float32), 8, 16)
    for family, name in (("reader_v14", "small_fp32"), ("reader_v15", "small_int8")):
        models.serve_model_set(server, family, name, [reader, json.dumps(cfg).encode()])
    table = legacy_reader.chain_table(12, {1: (3, 5.0), 3: (4, 4.0), 4: (2, 6.0)})
    legacy_reader.serve_reader(server, "eu", legacy_reader.reader_yaml("ABCDEFGHI", 4, 2),
                               legacy_reader.markov_decoder(table))
    return server


@pytest.mark.parametrize("module", list(TABLES))
def test_every_public_call_survives_a_hook_that_reenters_it(served, module):
    run_child(HARNESS, TABLES[module], """
        exercise(mod, CALLS)
        print("ok")
    """)
