"""Legacy reader fixtures: configurations and a decoder whose scores depend on
the last token id, so each step (and each beam) can see its own distribution."""

import numpy as np
from onnx import helper, numpy_helper

from kit.models import _finish, _vinfo, legacy_reader_models, serve_model_set

HEIGHT = WIDTH = 16

PREP_YAML = b"""\
crop_size: 16
do_center_crop: false
do_normalize: true
do_rescale: true
do_resize: true
image_mean: [0.5, 0.5, 0.5]
image_std: [0.5, 0.5, 0.5]
resample: 2
rescale_factor: 0.00392156862745098
size: {height: 16, width: 16}
"""


def reader_yaml(vocab, max_seq_length, num_beams=None, extra=""):
    text = "VoCab: [%s]\nmax_seq_length: %s\n" % (", ".join("'%s'" % v for v in vocab), max_seq_length)
    if num_beams is not None:
        text += "num_beams: %s\n" % num_beams
    return (text + extra).encode()


def encoder_model():
    return legacy_reader_models([0.0], height=HEIGHT, width=WIDTH)[0]


def markov_decoder(table, hidden=8):
    """Decoder (input_ids, encoder_hidden_states) -> logits (B, T, V) where the
    scores at each position are ``table[id at that position]``: the next
    token's scores depend on the last id of the prefix."""
    table = np.asarray(table, np.float32)
    nodes = [
        helper.make_node("Constant", [], ["table"], value=numpy_helper.from_array(table, "table_v")),
        helper.make_node("Gather", ["table", "input_ids"], ["logits"], axis=0),
    ]
    graph = helper.make_graph(
        nodes, "markov",
        [_vinfo("input_ids", np.int64, ("B", "T")), _vinfo("encoder_hidden_states", np.float32, ("B", "S", hidden))],
        [_vinfo("logits", np.float32, ("B", "T", table.shape[1]))])
    return _finish(graph)


def chain_table(v, steps, filler=-20.0):
    """A table whose row for id i prefers ``steps[i]`` = (token, logit) over the
    rest at ``filler``; rows not listed prefer nothing."""
    table = np.full((v, v), filler, np.float32)
    for src, (tok, logit) in steps.items():
        table[src, tok] = logit
    return table


def serve_reader(server, name, cfg_yaml, decoder, encoder=None, prep_yaml=PREP_YAML):
    encoder = encoder_model() if encoder is None else encoder
    return serve_model_set(server, "reader", name, [cfg_yaml, decoder, encoder, prep_yaml])
