"""The region-aware reader's NumPy reference of tools/numpy_references.py,
which the reader benchmark shares."""

from numpy_references import ref_decode, ref_greedy, ref_preprocess, ref_softmax  # noqa: F401
