"""The model builders of tools/demo_models.py, which the quickstart shares."""

from demo_models import *  # noqa: F401,F403
from demo_models import _finish, _vinfo  # noqa: F401
