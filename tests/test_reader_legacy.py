"""Legacy encoder-decoder plate reader: configuration loading, the engine's
greedy decoding and beam search, and the public class zv_anpr_ocr."""

import gc
import re
import sys
import types
import weakref

import numpy as np
import pytest
from PIL import Image

from kit.legacy_reader import (PREP_YAML, chain_table, encoder_model, markov_decoder, reader_yaml,
                               serve_reader)

from velkaron_anpr import velkaron_anpr_r as R  # noqa: E402
from velkaron_anpr import velkaron_anpr_p as P  # noqa: E402
from velkaron_anpr.tokenizer import CustomTokenizer  # noqa: E402

VOCAB = "ABCDEFGHI"  # ids 3.. ; the decoders below score len(VOCAB) + 3 classes
V = len(VOCAB) + 3
BOS, EOS, PAD = 1, 2, 0


@pytest.fixture
def image():
    return Image.new("RGB", (40, 20), (30, 60, 90))


def ocr_line(msg):
    return "\x1b[91m[OCR] " + msg + "\x1b[0m"


# --------------------------------------------------------- NumPy reference --
def np_softmax(x):
    x = np.asarray(x, np.float32)
    e = np.exp(x - np.max(x))
    return e / np.sum(e)


def ref_greedy(next_scores, max_len):
    ids, chosen, conf = [BOS], [], np.float32(1.0)
    for _ in range(max_len):
        p = np_softmax(next_scores(ids))
        conf = np.float32(conf * np.max(p))
        tok = int(np.argmax(p))
        chosen.append(tok)
        if tok == EOS:
            break
        ids.append(tok)
    return chosen, int(float(conf) * 100.0)


def ref_beam(next_scores, k, width):
    scores, rows = np.zeros(k, np.float32), [[BOS]] * k
    for _ in range(1, width):
        cands = []
        for b in range(k):
            p = np_softmax(next_scores(rows[b]))
            for j in sorted(range(len(p)), key=lambda j: (p[j], -j))[-k:]:
                cands.append((np.float32(scores[b] + p[j]), j, b))
        kept = sorted(cands, key=lambda c: (c[0], -c[2], -c[1]))[-k:]
        scores = np.array([c[0] for c in kept], np.float32)
        rows = [rows[c[2]] + [c[1]] for c in kept]
    return rows[int(np.argmax(scores))], int(float(np.max(scores)) * 100.0)


def assert_cycle_collected(make_owner, field):
    """A reference cycle through ``field`` of a new owner is collected."""

    class Node:
        pass

    owner, node = make_owner(), Node()
    node.owner = owner
    setattr(owner, field, node)
    ref = weakref.ref(node)
    del owner, node
    gc.collect()
    assert ref() is None


# ------------------------------------------------------------------ fakes --
class FakeDecoder:
    """Decoder session whose last-position scores come from ``scores(ids)``."""

    def __init__(self, scores, dtype=np.float32, strided=False):
        self.scores, self.dtype, self.strided, self.feeds = scores, dtype, strided, []

    def run(self, names, feed):
        assert names is None
        ids = feed["input_ids"]
        assert ids.dtype == np.int64 and ids.shape[0] == 1
        self.feeds.append(ids.copy())
        row = np.asarray(self.scores(ids[0].tolist()), self.dtype)
        out = np.zeros((1, ids.shape[1], row.size * (2 if self.strided else 1)), self.dtype)
        if self.strided:  # a view whose scores are two elements apart
            out = out[:, :, ::2]
        out[0, -1] = row
        return [out]


class FakeEncoder:
    def __init__(self):
        self.feeds = []

    def run(self, names, feed):
        self.feeds.append(feed)
        return [np.zeros((1, 4, 8), np.float32)]


class RecordingTokenizer(CustomTokenizer):
    def __init__(self):
        super().__init__(vocab=list(VOCAB), max_len=50)
        self.decoded = []

    def decode(self, ids):
        self.decoded.append(ids)
        return super().decode(ids)


def fake_engine(scores, max_seq_length=5, num_beams=None, prep=None):
    """An engine made by __new__ alone, its fields assigned: no ONNX, no prep."""
    e = R.zv_anpr_r.__new__(R.zv_anpr_r)
    cfg = {"VoCab": list(VOCAB), "max_seq_length": max_seq_length}
    if num_beams is not None:
        cfg["num_beams"] = num_beams
    e.cfg = R._DotMap(cfg)
    e.custom_tokenizer = RecordingTokenizer()
    e.feature_extractor2 = prep or (lambda img: {"pixel_values": [np.zeros((3, 4, 4), np.float32)]})
    e.encoder_session = FakeEncoder()
    e.decoder_session = FakeDecoder(scores)
    return e


def const_scores(row):
    return lambda ids: row


def row_with(probs_at, v=V, rest=-30.0):
    r = np.full(v, rest, np.float32)
    for tok, logit in probs_at.items():
        r[tok] = logit
    return r


# ============================================================ module, _DotMap ==
def test_module_surface():
    assert R.__all__ == ["zv_anpr_ocr"]
    assert R.download_anpr_ocr_model is P.download_anpr_ocr_model and R.decrypt_file is P.decrypt_file
    import io
    import os
    import time

    import onnxruntime
    import yaml
    assert (R.np, R.ort, R.yaml, R.BytesIO, R.os, R.time) == (np, onnxruntime, yaml, io.BytesIO, os, time)
    for cls, name in ((R.zv_anpr_ocr, "zv_anpr_ocr"), (R.zv_anpr_r, "zv_anpr_r")):
        assert cls.__module__ + "." + cls.__name__ == "velkaron_anpr.velkaron_anpr_r." + name
    assert not hasattr(R, "print_ocr") and not hasattr(R.zv_anpr_r, "softmax")
    for obj in (R.zv_anpr_ocr.__new__(R.zv_anpr_ocr), R.zv_anpr_r.__new__(R.zv_anpr_r)):
        with pytest.raises(AttributeError):
            obj.other = 1


def test_dotmap_items_as_attributes():
    d = R._DotMap({"VoCab": [1], "keys": "item", "n": {"a": 1}})
    assert isinstance(d, dict) and d.VoCab == [1] and d.n == {"a": 1} and type(d.n) is dict
    assert callable(d.keys)  # the dict method wins over the item of that name
    with pytest.raises(KeyError):
        d.x
    with pytest.raises(KeyError):
        hasattr(d, "x")
    with pytest.raises(KeyError):
        getattr(d, "x", None)
    d.x = 1
    assert d["x"] == 1
    d.y = None
    assert d["y"] is None
    del d.x
    assert "x" not in d
    with pytest.raises(KeyError):
        del d.x
    plain = d.toDict()
    assert type(plain) is dict and plain == d and plain is not d and plain["n"] is d["n"]


# ================================================================ loading ==
def test_ut_load_yaml_sources(tmp_path):
    e = R.zv_anpr_r.__new__(R.zv_anpr_r)
    path = tmp_path / "c.yaml"
    path.write_text("a: 1\nb: [x, y]\n")

    class PathStr(str):
        pass

    for src in (b"a: 1\nb: [x, y]\n", bytearray(b"a: 1\nb: [x, y]\n"), str(path), PathStr(str(path))):
        cfg = e.ut_load_yaml(src)
        assert type(cfg) is R._DotMap and cfg == {"a": 1, "b": ["x", "y"]}
    for src, exc in ((None, TypeError), (b"", TypeError), (b"- 1\n- 2\n", TypeError),
                     (str(tmp_path / "missing.yaml"), FileNotFoundError)):
        with pytest.raises(exc):
            e.ut_load_yaml(src)
    with pytest.raises(Exception) as info:
        e.ut_load_yaml(42)
    assert type(info.value) is Exception and info.value.args == ("INVALID_CONFIG_TYPE",)
    import yaml
    with pytest.raises(yaml.YAMLError):
        e.ut_load_yaml(b"a: [1, 2\n")


def test_load_model_providers(monkeypatch):
    made = []

    class Session:
        def __init__(self, src, providers):
            made.append((src, providers))

    for available, expected in ((["CPUExecutionProvider"], ["CPUExecutionProvider"]),
                                (["AzureExecutionProvider", "CPUExecutionProvider", "CUDAExecutionProvider"],
                                 ["CUDAExecutionProvider", "CPUExecutionProvider"]),
                                (["DmlExecutionProvider"], ["DmlExecutionProvider"]), ([], [])):
        made.clear()
        monkeypatch.setattr(R, "ort", types.SimpleNamespace(get_available_providers=lambda a=available: a,
                                                            InferenceSession=Session))
        enc, dec = R.zv_anpr_r.__new__(R.zv_anpr_r).load_model(b"enc", decoder_path_byte="dec.onnx")
        assert made == [(b"enc", expected), ("dec.onnx", expected)]
        assert isinstance(enc, Session) and isinstance(dec, Session)


def test_load_model_failures(monkeypatch):
    e = R.zv_anpr_r.__new__(R.zv_anpr_r)
    decoder = markov_decoder(chain_table(V, {}))
    with pytest.raises(Exception) as info:
        e.load_model(b"not a model", decoder)
    assert info.value.args == ("MODEL_PARSE_FAILED",) and info.value.__context__ is not None

    def failing(text):
        def session(src, providers):
            raise RuntimeError(text)
        return types.SimpleNamespace(get_available_providers=lambda: ["CPUExecutionProvider"],
                                     InferenceSession=session)

    for text, code in (("ONNX Parsing FAILED here", "MODEL_PARSE_FAILED"), ("bad Protobuf", "MODEL_PARSE_FAILED"),
                       ("out of memory", "MODEL_LOAD_FAILED")):
        monkeypatch.setattr(R, "ort", failing(text))
        with pytest.raises(Exception) as info:
            e.load_model(b"x", b"y")
        assert type(info.value) is Exception and info.value.args == (code,)
        assert str(info.value.__context__) == text


def test_load_model_input_forms():
    e = R.zv_anpr_r.__new__(R.zv_anpr_r)
    decoder = markov_decoder(chain_table(V, {}))
    # A bytearray is model content like bytes.
    enc, dec = e.load_model(bytearray(encoder_model()), bytearray(decoder))
    assert [i.name for i in dec.get_inputs()] == ["input_ids", "encoder_hidden_states"]
    with pytest.raises(UnboundLocalError, match="encoder_session"):
        e.load_model(123, decoder)
    with pytest.raises(UnboundLocalError, match="decoder_session"):
        e.load_model(encoder_model(), 4.5)


def build_engine(table, max_seq_length=6, num_beams=None, verbose=0, **kw):
    return R.zv_anpr_r(reader_yaml(VOCAB, max_seq_length, num_beams), PREP_YAML, encoder_model(),
                       markov_decoder(table), verbose, **kw)


def test_engine_construction(capsys, image):
    table = chain_table(V, {BOS: (3, 6.0), 3: (4, 6.0), 4: (EOS, 6.0)})
    e = build_engine(table, verbose=0)
    assert capsys.readouterr().out == ""
    assert type(e.cfg) is R._DotMap and "num_beams" not in e.cfg
    assert type(e.custom_tokenizer).__name__ == "CustomTokenizer" and e.custom_tokenizer.max_len == 6
    assert type(e.feature_extractor2).__module__ == "velkaron_anpr.picture_prep"
    assert e.predict(image) == ("AB", 100)
    e2 = R.zv_anpr_r(cfg_path_byte=reader_yaml(VOCAB, 6), feature_extractor_path_byte=PREP_YAML,
                     encoder_path_byte=encoder_model(), decoder_path_byte=markov_decoder(table), verbose=1)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == ocr_line("Loading encoder/decoder models...")
    assert re.fullmatch(re.escape("\x1b[91m[OCR] Models loaded in ") + r"\d+\.\d\d seconds\x1b\[0m", out[1])
    assert len(out) == 2 and e2.predict(image) == ("AB", 100)


def test_engine_construction_failures(monkeypatch):
    table = chain_table(V, {})
    with pytest.raises(Exception) as info:
        R.zv_anpr_r(reader_yaml(VOCAB, 6), PREP_YAML, b"not a model", markov_decoder(table))
    assert type(info.value) is Exception and info.value.args == ("MODEL_LOAD_FAILED",)
    assert info.value.__context__.args == ("MODEL_PARSE_FAILED",)
    with pytest.raises(KeyError, match="VoCab"):
        R.zv_anpr_r(b"max_seq_length: 4\n", PREP_YAML, encoder_model(), markov_decoder(table))
    with pytest.raises(ValueError, match="Missing required key 'crop_size'"):
        R.zv_anpr_r(reader_yaml(VOCAB, 6), b"size: {height: 1, width: 1}\n", encoder_model(), markov_decoder(table))
    for bad in ((), (b"a: 1",) * 3, (b"a: 1",) * 6):
        with pytest.raises(TypeError):
            R.zv_anpr_r(*bad)
    with pytest.raises(OverflowError):
        build_engine(table, verbose=2 ** 31)
    # Neither import of the tokenizer works: the relative ImportError keeps the first as context.
    monkeypatch.setitem(sys.modules, "velkaron_anpr.tokenizer", None)
    with pytest.raises(ImportError) as info:
        build_engine(table)
    assert isinstance(info.value.__context__, ImportError)


def test_engine_prefers_top_level_picture_prep(monkeypatch, image):
    seen = []

    class CustomPicturePrep:
        def __init__(self, cfg):
            seen.append(cfg)

        def __call__(self, img):
            return {"pixel_values": [np.zeros((3, 16, 16), np.float32)]}

    monkeypatch.setitem(sys.modules, "picture_prep", types.SimpleNamespace(CustomPicturePrep=CustomPicturePrep))
    e = build_engine(chain_table(V, {BOS: (5, 6.0), 5: (EOS, 6.0)}))
    assert isinstance(e.feature_extractor2, CustomPicturePrep)
    assert type(seen[0]) is R._DotMap and seen[0].size == {"height": 16, "width": 16}
    assert e.predict(image) == ("C", 100)


def test_engine_fields_new_only_and_gc(image):
    e = R.zv_anpr_r.__new__(R.zv_anpr_r)
    names = ("cfg", "custom_tokenizer", "feature_extractor2", "encoder_session", "decoder_session")
    assert all(getattr(e, n) is None for n in names)
    with pytest.raises(Exception) as info:
        e.predict(image)
    assert info.value.args == ("PROCESSING_FAILED",)
    with pytest.raises(Exception, match="INVALID_INPUT_IMAGE"):
        e.predict_beam(None)
    with pytest.raises(ValueError, match="Invalid input"):
        e.infer_image_to_text(None)
    marker = object()
    e.cfg = marker
    assert e.cfg is marker and marker in gc.get_referents(e)
    del e.cfg
    assert e.cfg is None
    e.decoder_session = marker
    e.decoder_session = None
    assert e.decoder_session is None

    assert_cycle_collected(lambda: R.zv_anpr_r.__new__(R.zv_anpr_r), "custom_tokenizer")


def test_infer_image_to_text_uses_the_instances_predict(image):
    class Engine(R.zv_anpr_r):
        def predict(self, img):
            return ("sub", 7)

    e = Engine.__new__(Engine)
    assert e.infer_image_to_text(image) == ("sub", 7)
    with pytest.raises(TypeError):
        e.predict_beam(image, 1)


# ========================================================= greedy and beam ==
@pytest.mark.parametrize("seed", range(6))
def test_decoders_match_numpy_reference(seed, image):
    rng = np.random.default_rng(seed)
    table = rng.normal(0, 2.5, (V, V)).astype(np.float32)
    table[:, EOS] -= 1.5
    width = int(rng.integers(1, 7))
    k = int(rng.integers(1, 4))
    e = build_engine(table, max_seq_length=width, num_beams=k)
    scores = lambda ids: table[ids[-1]]  # noqa: E731
    ids, pct = ref_greedy(scores, width)
    assert e.predict(image) == (e.custom_tokenizer.decode(ids), pct)
    row, pct = ref_beam(scores, k, width)
    assert e.predict_beam(image) == (e.custom_tokenizer.decode(np.array(row)), pct)


@pytest.mark.parametrize("v,strided", [(300, False), (1001, True), (37, True)])
def test_wide_vocabularies_match_numpy_reference(v, strided):
    # Long rows take the blocked summation and the vector loops with a tail.
    rng = np.random.default_rng(v)
    table = rng.normal(0, 1.5, (8, v)).astype(np.float32)
    table[:, EOS] = -50.0
    scores = lambda ids: table[len(ids) - 1]  # noqa: E731
    for method, ref in (("predict", lambda: ref_greedy(scores, 7)), ("predict_beam", lambda: ref_beam(scores, 3, 7))):
        e = fake_engine(scores, 7, 3)
        e.decoder_session.strided = strided
        e.custom_tokenizer = RecordingTokenizer()
        text, pct = getattr(e, method)(1)
        ids, want = ref()
        assert pct == want and list(e.custom_tokenizer.decoded[0]) == ids


def test_softmax_follows_numpy_float32_bit_for_bit():
    # exp(-3.5e-8) is 1.0 in NumPy's float32 exp, just below 1 when rounded
    # correctly: the two tokens tie and the lower index wins.
    tie = row_with({3: -3.5e-8, 4: 0.0})
    assert np.exp(np.float32(-3.5e-8)) == 1.0 and np.float32(np.exp(-3.5e-8)) < 1.0
    assert fake_engine(const_scores(tie), 1).predict(1) == ("A", 50)
    # Pairwise float32 summation gives 79 where a running or a float64 sum gives 80.
    row = np.array([0.0, -2.7799882888793945, -2.7682368755340576, -3.9386978149414062, -4.856794357299805,
                    -5.784276962280273, -4.466524600982666, -4.366106986999512, -2.6496496200561523], np.float32)
    e = np.exp(row - row.max())
    running = np.float32(0)
    for x in e:
        running = np.float32(running + x)
    assert int(float(np.max(e / running)) * 100) == 80 and int(float(np.max(np_softmax(row))) * 100) == 79
    eng = fake_engine(const_scores(row), 1)
    eng.custom_tokenizer = CustomTokenizer(vocab=["x"] * 6, max_len=5)
    assert eng.predict(1) == ("", 79)


def greedy_case(steps, max_seq_length):
    """Scores by step number (prefix length)."""
    return fake_engine(lambda ids: steps[len(ids) - 1], max_seq_length)


P09, P08 = 2.197223663330078, 1.3862941265106201  # [x, 0] gives exactly float32 0.9 / 0.8


def test_greedy_steps():
    # Confidence is the float32 product, truncated: 0.9 * 0.5 -> 44.
    e = greedy_case([row_with({3: P09, 4: 0.0}, rest=-200), row_with({5: 0.0, EOS: 0.0}, rest=-200)], 5)
    assert e.predict(1) == ("A", 44)  # the tie goes to the end id, the lower index
    assert e.custom_tokenizer.decoded == [[3, EOS]]
    assert [f.tolist() for f in e.decoder_session.feeds] == [[[BOS]], [[BOS, 3]]]
    # The product is rounded to float32 at each step: 66 here, 65 in float64.
    e = greedy_case([row_with({3: P09, 4: 0.0}, rest=-200), row_with({5: 1.0116007328033447, 6: 0.0}, rest=-200)], 2)
    assert e.predict(1) == ("AC", 66)
    # max_seq_length 0: the encoder runs, the decoder never does.
    e = greedy_case([], 0)
    assert e.predict(1) == ("", 100) and e.custom_tokenizer.decoded == [[]]
    assert len(e.encoder_session.feeds) == 1 and e.decoder_session.feeds == []
    assert e.encoder_session.feeds[0]["pixel_values"].shape == (1, 3, 4, 4)
    # Only decoder runs read element 0 of the encoder's result.
    e.encoder_session.run = lambda names, feed: []
    assert e.predict(1) == ("", 100)
    # The end token first: decode gets [eos], the confidence is that one probability.
    e = greedy_case([row_with({EOS: P08, 7: 0.0}, rest=-200)], 4)
    assert e.predict(1) == ("", 80) and e.custom_tokenizer.decoded == [[EOS]]
    # No end token: exactly max_seq_length steps; ties go to the lower index.
    e = fake_engine(const_scores(row_with({6: 3.0, 4: 3.0})), 3)
    text, pct = e.predict(1)
    assert text == "BBB" and e.custom_tokenizer.decoded == [[4, 4, 4]] and len(e.decoder_session.feeds) == 3


def test_beam_steps():
    e = fake_engine(const_scores(row_with({5: 1.0})), max_seq_length=1, num_beams=2)
    assert e.predict_beam(1) == ("", 0)
    (ids,) = e.custom_tokenizer.decoded
    assert type(ids) is np.ndarray and ids.dtype == np.int64 and ids.tolist() == [BOS]
    assert e.decoder_session.feeds == []
    e.encoder_session.run = lambda names, feed: []
    assert e.predict_beam(1) == ("", 0)
    # One beam keeps appending the best token, also after the end token.
    e = fake_engine(lambda ids: [row_with({EOS: P09, 4: 0.0}, rest=-200),
                                 row_with({6: P08, 3: 0.0}, rest=-200)][len(ids) - 1], 3, 1)
    assert e.predict_beam(1) == ("", 170)
    assert e.custom_tokenizer.decoded[0].tolist() == [BOS, EOS, 6]
    # Equal beams stay equal: both rows become [bos, 5]; k * (L - 1) decoder runs.
    probs = np.array([0.01] * 5 + [0.6, 0.01, 0.3] + [0.01] * 4, np.float32)
    e = fake_engine(const_scores(np.log(probs)), 4, 2)
    text, pct = e.predict_beam(1)
    assert text == "CCC" and len(e.decoder_session.feeds) == 2 * 3
    assert [f.tolist() for f in e.decoder_session.feeds[:4]] == [[[BOS]], [[BOS]], [[BOS, 5]], [[BOS, 5]]]
    assert pct == ref_beam(const_scores(np.log(probs)), 2, 4)[1]


def test_beam_diverging_rows_and_end_token_placement():
    # Two tokens share the best first probability, so the equal beams split;
    # the second one's continuation is far better. A placed end token is
    # expanded like any other.
    table = chain_table(V, {BOS: (3, 2.0), 3: (EOS, 1.0), EOS: (4, 0.5), 4: (5, 0.5)}, filler=0.0)
    table[BOS, 6] = 2.0
    table[6, 7] = 9.0
    table[7, 8] = 9.0
    scores = lambda ids: table[ids[-1]]  # noqa: E731
    for k in (1, 2, 3):
        e = fake_engine(scores, 5, k)
        row, pct = ref_beam(scores, k, 5)
        assert e.predict_beam(1) == (e.custom_tokenizer.decode(np.array(row)), pct)
        assert e.custom_tokenizer.decoded[0].tolist() == row and row[0] == BOS and len(row) == 5
    assert ref_beam(scores, 1, 5)[0] == [BOS, 3, EOS, 4, 5]
    assert ref_beam(scores, 2, 5)[0][:4] == [BOS, 6, 7, 8]


def gray_prep(img):
    return {"pixel_values": [np.zeros((4, 4), np.float32)]}


class DictSub(dict):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize("break_it", [
    lambda e: setattr(e, "feature_extractor2", gray_prep),
    lambda e: setattr(e, "feature_extractor2", lambda img: DictSub(pixel_values=[np.zeros((3, 4, 4), np.float32)])),
    lambda e: setattr(e, "feature_extractor2", lambda img: {"pixel_values": [np.zeros((3, 4, 4))]}),
    lambda e: setattr(e, "feature_extractor2", lambda img: {}),
    lambda e: setattr(e.decoder_session, "dtype", np.float64),
    lambda e: setattr(e.decoder_session, "dtype", np.float16),
    lambda e: setattr(e.encoder_session, "run", lambda n, f: (np.zeros((1, 4, 8), np.float32),)),
    lambda e: setattr(e.decoder_session, "run", lambda n, f: [np.zeros((1, 1, 0), np.float32)]),
    lambda e: setattr(e.decoder_session, "run", lambda n, f: [np.zeros((1, V), np.float32)]),
    lambda e: setattr(e.decoder_session, "run", lambda n, f: [np.full((1, 1, V), np.nan, np.float32)]),
    lambda e: setattr(e.decoder_session, "run", lambda n, f: [memoryview(np.zeros((1, 1, V), np.float32))]),
    lambda e: setattr(e.custom_tokenizer, "bos_token_id", 2 ** 31),
    lambda e: setattr(e.custom_tokenizer, "bos_token_id", "1"),
    lambda e: setattr(e.custom_tokenizer, "decode", lambda ids: b"AB"),
    lambda e: setattr(e.custom_tokenizer, "decode", lambda ids: StrSub("AB")),
    lambda e: e.cfg.__setitem__("max_seq_length", 2.0),
    lambda e: e.cfg.pop("max_seq_length"),
], ids=["gray", "dict-subclass", "float64-pixels", "no-pixel_values", "float64-scores", "float16-scores",
        "encoder-tuple", "empty-vocab", "2d-scores", "nan-scores", "memoryview-scores", "bos-overflow", "bos-str",
        "decode-bytes", "decode-str-subclass", "max-len-float", "max-len-missing"])
def test_prediction_failures(break_it):
    for method in ("predict", "predict_beam"):
        e = fake_engine(const_scores(row_with({4: 1.0})), 3, 2)
        break_it(e)
        before = [getattr(e, n) for n in ("cfg", "custom_tokenizer", "feature_extractor2")]
        with pytest.raises(Exception) as info:
            getattr(e, method)(1)
        assert type(info.value) is Exception and info.value.args == ("PROCESSING_FAILED",)
        assert info.value.__context__ is not None and not info.value.__suppress_context__
        assert [getattr(e, n) for n in ("cfg", "custom_tokenizer", "feature_extractor2")] == before
    with pytest.raises(Exception) as info:
        e.predict(None)
    assert type(info.value) is Exception and info.value.args == ("INVALID_INPUT_IMAGE",)
    assert info.value.__context__ is None


def test_greedy_refuses_grayscale_through_the_real_preprocessor():
    e = build_engine(chain_table(V, {}))
    with pytest.raises(Exception, match="PROCESSING_FAILED"):
        e.predict(Image.new("L", (20, 10)))


@pytest.mark.parametrize("num_beams,max_len,pad,ok", [
    (0, 3, PAD, False), (-1, 3, PAD, False), (V + 1, 3, PAD, False), (2.7, 3, PAD, True), (2, 0, PAD, False),
    (2, 3, "x", False), (2, 3, 0.0, True), (V, 2, PAD, True),
    # A huge num_beams fails at the first decoder run, before anything is sized
    # by it; without a step nothing is sized by it at all.
    (2 ** 31 - 1, 3, PAD, False), (2 ** 31 - 1, 1, PAD, True),
])
def test_beam_settings(num_beams, max_len, pad, ok):
    e = fake_engine(const_scores(row_with({4: 1.0})), max_len, num_beams)
    e.custom_tokenizer.pad_token_id = pad
    if ok:
        assert e.predict_beam(1)[0] == "B" * (max_len - 1)
    else:
        with pytest.raises(Exception, match="PROCESSING_FAILED"):
            e.predict_beam(1)
    e.cfg.pop("num_beams")
    with pytest.raises(Exception, match="PROCESSING_FAILED"):
        e.predict_beam(1)


# ============================================================= front door ==
GOOD_CFG = reader_yaml(VOCAB, 6)
GOOD_TABLE = chain_table(V, {BOS: (3, 6.0), 3: (9, 6.0), 9: (EOS, 6.0)})


@pytest.fixture
def seam(monkeypatch, home):
    """Download and decryption replaced by fakes; records every call."""
    calls = []
    plains = {"c": GOOD_CFG, "d": markov_decoder(GOOD_TABLE), "e": encoder_model(), "p": PREP_YAML}

    def download(name):
        calls.append(("download", name))
        return ["c", "d", "e", "p"]

    def decrypt(path):
        calls.append(("decrypt", path))
        return plains[path]

    monkeypatch.setattr(R, "download_anpr_ocr_model", download)
    monkeypatch.setattr(R, "decrypt_file", decrypt)
    return types.SimpleNamespace(calls=calls, plains=plains, monkeypatch=monkeypatch)


def test_reader_reads_through_the_seam(seam, image, capsys):
    r = R.zv_anpr_ocr("v11_jp")
    assert seam.calls == [("download", "v11_jp"), ("decrypt", "c"), ("decrypt", "d"), ("decrypt", "e"),
                          ("decrypt", "p")]
    assert type(r.inference) is R.zv_anpr_r and r.predict(image) == ("AG", 100)
    assert R.zv_anpr_ocr(ocr_model_version="test").predict(image) == ("AG", 100)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("level", [None, "0", "-1", "abc", "1", "7"])
def test_reader_console_lines(seam, capsys, level):
    if level is not None:
        seam.monkeypatch.setenv("VELKARON_VERBOSE", level)
    R.zv_anpr_ocr("eu")
    out = capsys.readouterr().out.splitlines()
    if level not in ("1", "7"):
        assert out == []
        return
    secs = lambda msg: re.escape("\x1b[91m[OCR] " + msg) + r"\d+\.\d\d seconds\x1b\[0m"  # noqa: E731
    expected = [re.escape(ocr_line(m)) for m in ("Initializing Velkaron ANPR OCR", "Model: eu",
                                                  "Downloading OCR models...")]
    expected += [secs("Models downloaded in "), re.escape(ocr_line("Decrypting OCR models...")),
                 secs("Models decrypted in "), re.escape(ocr_line("Initializing OCR inference engine...")),
                 re.escape(ocr_line("Loading encoder/decoder models...")), secs("Models loaded in "),
                 secs("Engine initialized in "), re.escape(ocr_line("Model ready for inference"))]
    assert len(out) == len(expected) and all(re.fullmatch(p, line) for p, line in zip(expected, out))


def test_reader_reads_os_and_time_through_the_module(seam, monkeypatch, capsys):
    monkeypatch.delenv("VELKARON_VERBOSE", raising=False)
    monkeypatch.setattr(R, "os", types.SimpleNamespace(environ={"VELKARON_VERBOSE": "1"}))
    clock = iter([100.0, 101.5, 102.0, 102.375, 103.0, 103.5, 104.0, 106.0])
    monkeypatch.setattr(R, "time", types.SimpleNamespace(time=lambda: next(clock)))
    R.zv_anpr_ocr("eu")
    out = capsys.readouterr().out.splitlines()
    assert [out[i] for i in (3, 5, 8, 9)] == [ocr_line(m) for m in (
        "Models downloaded in 1.50 seconds", "Models decrypted in 0.38 seconds", "Models loaded in 0.50 seconds",
        "Engine initialized in 3.00 seconds")]


def test_reader_prints_the_name_as_given(seam, monkeypatch):
    import io
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    for name in ("e\x00u", "eu\udcff"):  # a NUL, and text UTF-8 cannot hold
        monkeypatch.setattr(sys, "stdout", io.StringIO())
        R.zv_anpr_ocr(name)
        assert sys.stdout.getvalue().splitlines()[1] == ocr_line("Model: " + name)


def test_reader_argument_errors(seam, capsys):
    class Name(str):
        pass

    for bad in (5, b"eu", Name("eu")):
        with pytest.raises(TypeError, match="ocr_model_version.*str"):
            R.zv_anpr_ocr(bad)
    for args, kwargs in (((), {}), (("eu", "kr"), {}), ((), {"model": "eu"}), ((), {"\udcff": "eu"})):
        with pytest.raises(TypeError):
            R.zv_anpr_ocr(*args, **kwargs)
    seam.monkeypatch.setenv("VELKARON_VERBOSE", str(2 ** 31))
    with pytest.raises(OverflowError):
        R.zv_anpr_ocr("eu")
    assert seam.calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("name", [None, "", "v13_jp", "V11_JP", "v11_xlarge"])
def test_reader_refused_names_through_the_real_download(home, name):
    with pytest.raises(ValueError) as info:
        R.zv_anpr_ocr(name)
    assert str(info.value) == "Model access denied"
    ctx = info.value.__context__
    assert type(ctx) is ValueError and str(ctx) == "Operation failed (daom)" and not info.value.__suppress_context__


def test_reader_construction_failures(seam):
    seam.monkeypatch.setattr(R, "download_anpr_ocr_model", lambda n: ["a", "b"])
    with pytest.raises(ValueError, match="^Model access denied$") as info:
        R.zv_anpr_ocr("eu")
    assert "not enough values to unpack" in str(info.value.__context__)
    seam.monkeypatch.setattr(R, "download_anpr_ocr_model", lambda n: 42)
    with pytest.raises(TypeError):  # not a ValueError: passes unchanged
        R.zv_anpr_ocr("eu")

    seam.monkeypatch.setattr(R, "download_anpr_ocr_model", lambda n: ["c", "d", "e", "p"])
    tried = []

    def decrypt(path):
        tried.append(path)
        if path == "d":
            raise ValueError("Operation failed (df)")
        return seam.plains[path]

    seam.monkeypatch.setattr(R, "decrypt_file", decrypt)
    with pytest.raises(ValueError, match="^Access denied$") as info:
        R.zv_anpr_ocr("eu")
    assert str(info.value.__context__) == "Operation failed (df)" and tried == ["c", "d"]

    seam.monkeypatch.setattr(R, "decrypt_file", lambda p: b"not a model" if p == "e" else seam.plains[p])
    with pytest.raises(ValueError, match="^Model initialization failed$") as info:
        R.zv_anpr_ocr("eu")
    assert info.value.__cause__ is None and info.value.__suppress_context__

    def interrupt(path):
        raise KeyboardInterrupt

    seam.monkeypatch.setattr(R, "decrypt_file", interrupt)
    with pytest.raises(KeyboardInterrupt):
        R.zv_anpr_ocr("eu")


def test_reader_failed_reinit_keeps_engine(seam, image):
    r = R.zv_anpr_ocr("eu")
    engine = r.inference
    seam.monkeypatch.setattr(R, "decrypt_file", lambda p: (_ for _ in ()).throw(ValueError("no")))
    with pytest.raises(ValueError, match="Access denied"):
        r.__init__("eu")
    assert r.inference is engine and r.predict(image) == ("AG", 100)


def test_reader_predict(seam, image):
    fresh = R.zv_anpr_ocr.__new__(R.zv_anpr_ocr)
    assert fresh.inference is None
    with pytest.raises(ValueError, match="^Invalid input$"):
        fresh.predict(None)
    with pytest.raises(ValueError, match="^Operation failed$"):
        fresh.predict(image)

    r = R.zv_anpr_ocr("eu")
    with pytest.raises(ValueError, match="^Processing error$") as info:
        r.predict(Image.new("L", (10, 10)))
    assert info.value.__cause__ is None and info.value.__suppress_context__

    for unset in ("del", "none"):
        r.inference = types.SimpleNamespace(predict=lambda img: ("other", 3))
        assert r.predict(image) == ("other", 3)
        if unset == "del":
            del r.inference
        else:
            r.inference = None
        assert r.inference is None
        with pytest.raises(ValueError, match="^Operation failed$"):
            r.predict(image)
    with pytest.raises(TypeError):
        r.predict(image=image)


def test_reader_gc_and_subclass(seam):
    class Reader(R.zv_anpr_ocr):
        pass

    r = Reader("eu")
    assert isinstance(r.inference, R.zv_anpr_r) and r.inference in gc.get_referents(r)
    assert_cycle_collected(lambda: R.zv_anpr_ocr.__new__(R.zv_anpr_ocr), "inference")


def test_reader_end_to_end_through_the_model_server(server, home, image):
    table = chain_table(V, {BOS: (4, 6.0), 4: (8, 6.0), 8: (3, 6.0), 3: (EOS, 6.0)})
    serve_reader(server, "v13_kr", reader_yaml(VOCAB, 8, 2), markov_decoder(table))
    r = R.zv_anpr_ocr("v13_kr")
    assert r.predict(image) == ("BFA", 100)
    assert r.inference.predict_beam(image)[0] == "BFA"
    cached = sorted(p.name for p in (home / ".velkaron" / "velkaron_anpr_data").iterdir()
                    if not p.name.endswith(".last_modified"))
    assert cached == ["velkaron_anpr_r_v13_kr" + s for s in ("_configure.dat", "_decoder_model.dat",
                                                               "_encoder_model.dat", "_preprocessor_config.dat")]
