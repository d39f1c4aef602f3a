"""Fake ``tensorrt``, ``pycuda.driver`` and ``pycuda.autoinit`` for the v14
detector's TensorRT backend, installed in ``sys.modules`` before the detector
module is first imported (so only in a fresh interpreter: see ``run``).

Device memory is a bytearray per allocation, keyed by its address; every call
is appended to ``LOG``. A fake engine is the model bytes b"FAKEENGINE:" + JSON:
  tensors  [[name, "in" | "out"], ...]; absent: the engine has no tensor API
  rows     raw detection rows written to the output buffer by an execute call
  row_at   index of the first written row (default 0)
  api      the execute calls the context offers, of "v3", "v2", "v1"
  raise_v3 name of an exception class execute_async_v3 raises
"""

import builtins
import importlib.abc
import importlib.machinery
import json
import os
import subprocess
import sys
import types

import numpy as np

LOG = []
MEMORY = {}
ENGINE_MAGIC = b"FAKEENGINE:"


def engine_bytes(**config):
    config.setdefault("tensors", [["images", "in"], ["output", "out"]])
    config.setdefault("api", ["v3", "v2", "v1"])
    return ENGINE_MAGIC + json.dumps(config).encode()


# ---------------------------------------------------------------- pycuda --
class DeviceAllocation:
    _next = 0x10000

    def __init__(self, nbytes):
        self.nbytes = int(nbytes)
        self.address = DeviceAllocation._next
        DeviceAllocation._next += 0x1000000
        self.mem = bytearray(self.nbytes)
        MEMORY[self.address] = self
        LOG.append(["mem_alloc", self.nbytes])

    def __int__(self):
        return self.address

    def free(self):
        LOG.append(["free", self.nbytes])
        if os.environ.get("FAKE_FREE_FAILS"):
            raise RuntimeError("device gone")


class Stream:
    handle = 4242

    def synchronize(self):
        LOG.append(["synchronize"])


def memcpy_htod_async(dev, host, stream):
    data = host.tobytes()
    assert host.flags.c_contiguous and len(data) == dev.nbytes and isinstance(stream, Stream)
    dev.mem[:] = data
    LOG.append(["htod", len(data)])


def memcpy_dtoh_async(host, dev, stream):
    assert host.nbytes == dev.nbytes and isinstance(stream, Stream)
    host[...] = np.frombuffer(bytes(dev.mem), dtype=host.dtype).reshape(host.shape)
    LOG.append(["dtoh", host.nbytes])


# -------------------------------------------------------------- tensorrt --
class TensorIOMode:
    INPUT = "mode-input"
    OUTPUT = "mode-output"


class Logger:
    WARNING = "level-warning"

    def __init__(self, level):
        LOG.append(["Logger", level])


class Runtime:
    def __init__(self, logger):
        assert isinstance(logger, Logger)
        LOG.append(["Runtime"])

    def deserialize_cuda_engine(self, data):
        LOG.append(["deserialize", type(data).__name__])
        if not data.startswith(ENGINE_MAGIC):
            return None
        return make_engine(json.loads(data[len(ENGINE_MAGIC):]))


def make_engine(config):
    rows = np.zeros((50, 5), np.float32)
    given = np.asarray(config.get("rows", []), np.float32).reshape(-1, 5)
    at = config.get("row_at", 0)
    rows[at:at + len(given)] = given
    api = config["api"]

    def write_output(address):
        MEMORY[address].mem[:] = rows.tobytes()

    ctx_attrs = {"addresses": None}

    def set_tensor_address(self, name, address):
        LOG.append(["set_tensor_address", name, "d_input" if MEMORY[address].nbytes != 1000 else "d_output"])
        self.addresses[name] = address

    ctx_attrs["set_tensor_address"] = set_tensor_address
    if "v3" in api:
        def execute_async_v3(self, stream_handle):
            LOG.append(["execute_async_v3", stream_handle])
            if config.get("raise_v3"):
                raise getattr(builtins, config["raise_v3"])("v3 refused")
            outputs = [n for n, mode in config["tensors"] if mode == "out"]
            write_output(self.addresses[outputs[0]])
            return True

        ctx_attrs["execute_async_v3"] = execute_async_v3
    if "v2" in api:
        def execute_async_v2(self, *, bindings, stream_handle):
            LOG.append(["execute_async_v2", bindings_names(bindings), stream_handle])
            write_output(bindings[1])
            return True

        ctx_attrs["execute_async_v2"] = execute_async_v2
    if "v1" in api:
        def execute_async(self, *, batch_size, bindings, stream_handle):
            LOG.append(["execute_async", batch_size, bindings_names(bindings), stream_handle])
            write_output(bindings[1])
            return True

        ctx_attrs["execute_async"] = execute_async
    Context = type("Context", (), ctx_attrs)

    engine_attrs = {}
    if "tensors" in config and config["tensors"] is not None:
        tensors = config["tensors"]
        engine_attrs["num_io_tensors"] = len(tensors)
        engine_attrs["get_tensor_name"] = lambda self, i: tensors[i][0]
        engine_attrs["get_tensor_mode"] = lambda self, name: (
            TensorIOMode.INPUT if dict(tensors)[name] == "in" else TensorIOMode.OUTPUT)

    def create_execution_context(self):
        LOG.append(["create_execution_context"])
        ctx = Context()
        ctx.addresses = {}
        return ctx

    engine_attrs["create_execution_context"] = create_execution_context
    return type("Engine", (), engine_attrs)()


def bindings_names(bindings):
    return ["d_input" if MEMORY[b].nbytes != 1000 else "d_output" for b in bindings]


# ---------------------------------------------------------------- install --
class _FailingInit(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        if name == "pycuda.autoinit":
            return importlib.machinery.ModuleSpec(name, self)
        return None

    def create_module(self, module_spec):
        return None

    def exec_module(self, module):
        raise RuntimeError("cuInit failed: no CUDA-capable device is detected")


def install(mode="ok"):
    """ok: all three import; no_tensorrt / no_pycuda: that import fails with
    ImportError; cuda_fails: pycuda.autoinit raises RuntimeError."""
    trt = types.ModuleType("tensorrt")
    trt.Logger, trt.Runtime, trt.TensorIOMode = Logger, Runtime, TensorIOMode
    pycuda = types.ModuleType("pycuda")
    pycuda.__path__ = []
    driver = types.ModuleType("pycuda.driver")
    driver.mem_alloc = DeviceAllocation
    driver.Stream = Stream
    driver.memcpy_htod_async = memcpy_htod_async
    driver.memcpy_dtoh_async = memcpy_dtoh_async
    autoinit = types.ModuleType("pycuda.autoinit")
    pycuda.driver, pycuda.autoinit = driver, autoinit
    sys.modules["tensorrt"] = None if mode == "no_tensorrt" else trt
    sys.modules["pycuda"] = pycuda
    sys.modules["pycuda.driver"] = None if mode == "no_pycuda" else driver
    if mode == "cuda_fails":
        del pycuda.autoinit
        sys.meta_path.insert(0, _FailingInit())
    else:
        sys.modules["pycuda.autoinit"] = autoinit


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(body, mode="ok", env=None):
    """Run ``body`` (Python text) in a fresh interpreter after ``install(mode)``
    and a first import of the detector as ``mod``; ``body`` sets ``result``.
    Answers (returncode, result or None, stderr)."""
    prelude = (
        "import json, sys\n"
        "from kit import fake_trt\n"
        "fake_trt.install(%r)\n"
        "import velkaron_anpr.velkaron_anpr_d_v14 as mod\n"
        "result = None\n" % mode)
    epilogue = "\nprint('RESULT ' + json.dumps(result))\n"
    child_env = dict(os.environ)
    import velkaron_anpr  # the child imports the same package as this process

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(velkaron_anpr.__file__)))
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    child_env["PYTHONPATH"] = os.pathsep.join([package_root, os.path.join(ROOT, "tests")] + inherited)
    child_env.pop("VELKARON_VERBOSE", None)
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", prelude + body + epilogue], capture_output=True, text=True,
                          env=child_env, timeout=120)
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    return proc.returncode, result, proc.stderr
