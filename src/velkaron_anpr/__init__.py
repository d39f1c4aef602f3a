"""Licence plate detection and reading.

The working modules are native extension modules of this package (C++, built
on one internal core library):

- ``velkaron_anpr_p``: model provisioning (download into the per-user cache,
  in-memory decryption)
- ``velkaron_anpr_d_v14``: the v14 plate detector
- ``velkaron_anpr_r_v15`` / ``velkaron_anpr_r_v14``: the region-aware plate
  readers; ``velkaron_anpr_r_wrapper`` picks one by version
- ``velkaron_anpr_d``: the legacy plate detector (v10, v11, v13 models)
- ``velkaron_anpr_r``: the legacy encoder-decoder plate reader
- ``picture_prep``: image preprocessing for the legacy reader
- ``secret``: security utilities
- ``utils``: non-maximum suppression for the detectors

``tokenizer`` (plain Python) is the legacy reader's character tokenizer.
Import the one you need, e.g.
``from velkaron_anpr.velkaron_anpr_d_v14 import zv_anpr_detector_v14``.
"""

__version__ = "0.1.0"
