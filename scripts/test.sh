#!/usr/bin/env bash
# Set up a virtual environment, build and install everything, run the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./stand-ins/velkaron_tessaly
.venv/bin/python -m pip install -q ".[test]" -Ccmake.define.VELKARON_TEST_MODULES=ON
.venv/bin/python -m pytest "$@"
