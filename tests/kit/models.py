"""The model builders of tools/demo_models.py, which the quickstart shares."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))

from demo_models import *  # noqa: E402,F401,F403
from demo_models import _finish, _vinfo  # noqa: E402,F401
