#!/usr/bin/env bash
# Set up a virtual environment, build and install the package, run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
.venv/bin/python -m pip install -q ".[test]"
.venv/bin/python examples/quickstart.py
