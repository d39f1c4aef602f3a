"""Small real ONNX models for every engine family, and their model files.

Each builder returns the serialised model (bytes). Outputs are chosen by the
caller: constant tables, or a constant tiled along the input's batch axis.
``pack`` and ``serve_model_set`` turn plain files into encrypted model files
named as the download functions name them. The quickstart builds its demo
models here, and the tests (tests/kit/models.py) theirs.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pack_model import pack_bytes  # noqa: E402

OPSET = 17
_NP_TO_ONNX = {
    np.dtype(np.float32): TensorProto.FLOAT,
    np.dtype(np.float16): TensorProto.FLOAT16,
    np.dtype(np.float64): TensorProto.DOUBLE,
    np.dtype(np.int64): TensorProto.INT64,
    np.dtype(np.int32): TensorProto.INT32,
    np.dtype(np.uint8): TensorProto.UINT8,
}


def _finish(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def _vinfo(name, dtype, shape):
    return helper.make_tensor_value_info(name, _NP_TO_ONNX[np.dtype(dtype)], list(shape))


def const_model(inputs, outputs):
    """A model whose outputs are fixed arrays, whatever its inputs.

    inputs:  [(name, dtype, shape)]; a shape entry may be a str (dynamic axis)
    outputs: [(name, array)] in output order
    """
    nodes, out_infos = [], []
    for name, arr in outputs:
        arr = np.asarray(arr)
        nodes.append(helper.make_node("Constant", [], [name], value=numpy_helper.from_array(arr, name + "_v")))
        out_infos.append(_vinfo(name, arr.dtype, arr.shape))
    graph = helper.make_graph(nodes, "const", [_vinfo(*i) for i in inputs], out_infos)
    return _finish(graph)


def batch_tiled_model(input_name, input_shape, output_name, per_item, dtype=np.float32):
    """Output = ``per_item`` repeated along the input's first (batch) axis.

    input_shape e.g. ("N", 3, 32, 128); per_item e.g. logits of shape (T, V):
    the output has shape (N, T, V) whatever N is.
    """
    per_item = np.asarray(per_item)
    table = per_item[None, ...]
    nodes = [
        helper.make_node("Shape", [input_name], ["in_shape"]),
        helper.make_node("Constant", [], ["zero"], value=numpy_helper.from_array(np.array([0], np.int64), "zero_v")),
        helper.make_node("Constant", [], ["one"], value=numpy_helper.from_array(np.array([1], np.int64), "one_v")),
        helper.make_node("Slice", ["in_shape", "zero", "one"], ["n"]),
        helper.make_node("Constant", [], ["rest"],
                         value=numpy_helper.from_array(np.array(per_item.shape, np.int64), "rest_v")),
        helper.make_node("Concat", ["n", "rest"], ["out_shape"], axis=0),
        helper.make_node("Constant", [], ["table"], value=numpy_helper.from_array(table, "table_v")),
        helper.make_node("Expand", ["table", "out_shape"], [output_name]),
    ]
    graph = helper.make_graph(
        nodes, "tiled", [_vinfo(input_name, dtype, input_shape)],
        [_vinfo(output_name, per_item.dtype, ("N",) + per_item.shape)])
    return _finish(graph)


def detector_v14_model(rows, size=640, input_name="images", output_name="output", dtype=np.float32):
    """v14 detector: input 1 x 3 x size x size, output 1 x N x 5 (cx, cy, w, h, score)."""
    rows = np.asarray(rows, dtype=dtype).reshape(1, -1, 5)
    return const_model([(input_name, np.float32, (1, 3, size, size))], [(output_name, rows)])


def reader_model(logits, height=32, width=128, input_name="input", output_name="output"):
    """v14/v15 reader: input N x 3 x H x W, output N x T x V (the same logits per item)."""
    return batch_tiled_model(input_name, ("N", 3, height, width), output_name, np.asarray(logits, np.float32))


def legacy_detector_model(version, detections, size=640, input_name="images", output_name="output0"):
    """Legacy detector: v10/v11 output 1 x N x 6 rows; v13 output 1 x 5 x N (give N x 5 rows)."""
    det = np.asarray(detections, np.float32)
    out = det.reshape(1, -1, 6) if version in ("v10", "v11") else det.reshape(-1, 5).T[None, ...].copy()
    return const_model([(input_name, np.float32, (1, 3, size, size))], [(output_name, out)])


def legacy_reader_models(decoder_logits, enc_len=4, hidden=8, height=384, width=384):
    """Legacy reader: encoder pixel_values -> last_hidden_state; decoder
    (input_ids, encoder_hidden_states) -> logits of shape 1 x t x V, the same
    ``decoder_logits`` row (V,) at every position. Returns (encoder, decoder)."""
    enc = batch_tiled_model("pixel_values", ("N", 3, height, width), "last_hidden_state",
                            np.zeros((enc_len, hidden), np.float32))
    row = np.asarray(decoder_logits, np.float32).reshape(1, -1)
    # logits = row tiled along the id sequence's length
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Constant", [], ["one"], value=numpy_helper.from_array(np.array([1], np.int64), "one_v")),
        helper.make_node("Constant", [], ["two"], value=numpy_helper.from_array(np.array([2], np.int64), "two_v")),
        helper.make_node("Slice", ["ids_shape", "one", "two"], ["t"]),
        helper.make_node("Constant", [], ["lead"], value=numpy_helper.from_array(np.array([1], np.int64), "lead_v")),
        helper.make_node("Constant", [], ["v"], value=numpy_helper.from_array(np.array([row.shape[1]], np.int64), "v_v")),
        helper.make_node("Concat", ["lead", "t", "v"], ["out_shape"], axis=0),
        helper.make_node("Constant", [], ["row"], value=numpy_helper.from_array(row[None, ...], "row_v")),
        helper.make_node("Expand", ["row", "out_shape"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [_vinfo("input_ids", np.int64, ("B", "T")), _vinfo("encoder_hidden_states", np.float32, ("B", "S", hidden))],
        [_vinfo("logits", np.float32, (1, "T", row.shape[1]))])
    return enc, _finish(graph)


# ------------------------------------------------------------- model files --
def pack(plain, file_name, version=1):
    """Encrypted content of the server-relative ``file_name``."""
    return pack_bytes(plain, os.path.basename(file_name), version)


DETECTOR_V14_FILE = "velkaron_anpr_d_v14_{}.dat"
READER_V14_FILES = ("velkaron_anpr_r_v14_{}.dat", "velkaron_anpr_r_v14_{}_config.dat")
READER_V15_FILES = ("v15/velkaron_anpr_r_v15_{}.dat", "v15/velkaron_anpr_r_v15_{}_config.dat")
LEGACY_DETECTOR_FILE = "velkaron_anpr_d_{}.dat"
LEGACY_READER_SUFFIXES = ("_configure.dat", "_decoder_model.dat", "_encoder_model.dat", "_preprocessor_config.dat")


def model_set_names(family, name):
    """The server-relative files of a model, in the download functions' order."""
    if family == "detector_v14":
        return [DETECTOR_V14_FILE.format(name)]
    if family == "reader_v14":
        return [f.format(name) for f in READER_V14_FILES]
    if family == "reader_v15":
        return [f.format(name) for f in READER_V15_FILES]
    if family == "detector":
        return [LEGACY_DETECTOR_FILE.format(name)]
    if family == "reader":
        return ["velkaron_anpr_r_" + name + s for s in LEGACY_READER_SUFFIXES]
    raise ValueError(family)


def serve_model_set(server, family, name, plains, version=1):
    """Put the encrypted files of one model on ``server``; ``plains`` in file order."""
    names = model_set_names(family, name)
    if len(plains) != len(names):
        raise ValueError("%s needs %d files" % (family, len(names)))
    return [server.put(n, pack(p, n, version)) for n, p in zip(names, plains)]
