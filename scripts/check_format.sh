#!/usr/bin/env bash
# Fails unless every C++ source under core/ and modules/ is exactly as
# clang-format writes it under .clang-format. The formatter is the release
# pinned in scripts/format-requirements.txt, installed into .venv from PyPI, so
# every machine formats alike; `.venv/bin/clang-format -i FILE` fixes a file.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q -r scripts/format-requirements.txt
mapfile -t sources < <(find core modules -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
.venv/bin/clang-format --dry-run -Werror "${sources[@]}"
