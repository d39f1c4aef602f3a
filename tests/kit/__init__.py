"""Test kit: small real ONNX models, encrypted model files and a model server.

What the quickstart and the benchmarks share with the tests lives in tools/
(put on sys.path here), and the kit's modules import it from there."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
