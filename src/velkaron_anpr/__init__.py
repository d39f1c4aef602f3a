"""Licence plate detection and reading.

The working modules are native extension modules of this package:
``velkaron_anpr_p`` (model provisioning), ``velkaron_anpr_d_v14`` (v14 detector),
``velkaron_anpr_r_v14`` / ``velkaron_anpr_r_v15`` / ``velkaron_anpr_r_wrapper``
(region-aware readers), ``picture_prep`` (image preprocessing) and ``secret``
(security utilities). Import the one you need, e.g.
``from velkaron_anpr.velkaron_anpr_d_v14 import zv_anpr_detector_v14``.
"""

__version__ = "0.1.0"
