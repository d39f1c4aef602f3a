#!/usr/bin/env bash
# Set up a virtual environment, build and install the package, run the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
# A taken port stops the demo here, before the build, not after it.
.venv/bin/python tools/serve_models.py --check-port
step "building and installing the package and its dependencies"
show_build build/install.log .venv/bin/python -m pip install ".[test]"
step "the demo"
.venv/bin/python examples/quickstart.py
