#!/usr/bin/env bash
# Set up a virtual environment, build and install the package, run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./stand-ins/velkaron_tessaly
.venv/bin/python -m pip install -q ".[test]"
.venv/bin/python examples/quickstart.py
