"""Rules of the core kernels that no engine test pins down on its own."""
import numpy as np

from velkaron_anpr import _core_test as core


def test_half_to_float_is_numpys_conversion_for_every_half():
    # NaN payloads and signs included: the fp16 box rows and the generic
    # per-element route (NumPy's own float()) must see the same values.
    halves = np.arange(65536, dtype=np.uint16).view(np.float16)
    want = halves.astype(np.float32).view(np.uint32)
    got = core.half_to_float_bits()
    assert got.dtype == np.uint32 and np.array_equal(got, want)
