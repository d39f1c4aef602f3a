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
