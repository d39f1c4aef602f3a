#!/usr/bin/env bash
# Set up a virtual environment, build and install everything, run the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./stand-ins/velkaron_tessaly
bash scripts/check_format.sh
# The test build embeds a model server URL on a port of this checkout's own,
# so test runs of two checkouts on one machine don't collide.
if [ -z "${VELKARON_SETTINGS:-}" ]; then
  export VELKARON_SETTINGS="$PWD/build/test-settings.json"
  .venv/bin/python tests/kit/port_settings.py "$VELKARON_SETTINGS"
fi
.venv/bin/python -m pip install -q ".[test]" -Ccmake.define.VELKARON_TEST_MODULES=ON
.venv/bin/python -m pytest "$@"
